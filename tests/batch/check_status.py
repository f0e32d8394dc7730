#!/usr/bin/env python3
"""Reads a batch's status record strictly and checks what it says.

usage: check_status.py FILE [KEY=VALUE ...] [devices.N.KEY=VALUE ...]

The file must be exactly one JSON object on one line, UTF-8, with no
duplicate member, no NaN or Infinity and nothing after it. Each KEY=VALUE
compares a member (a path through objects and arrays, such as
devices.2.ending) with VALUE read as JSON, or as a string when it is not JSON.
Prints what differs and exits 1; exits 0 when all holds.
"""
import json
import sys


def reject_duplicates(pairs):
    names = [name for name, _ in pairs]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f"member {name!r} twice")
    return dict(pairs)


def reject_constant(name):
    raise ValueError(f"{name} is no JSON")


def member(record, path):
    value = record
    for part in path.split("."):
        value = value[int(part)] if isinstance(value, list) else value[part]
    return value


def main():
    with open(sys.argv[1], "rb") as file:
        data = file.read()
    problems = []
    try:
        text = data.decode("utf-8")
        if not text.endswith("\n") or text.count("\n") != 1:
            raise ValueError("not one line with its line end")
        record = json.loads(text, object_pairs_hook=reject_duplicates,
                            parse_constant=reject_constant)
        if not isinstance(record, dict):
            raise ValueError("not an object")
    except (UnicodeDecodeError, ValueError) as error:
        print(f"{sys.argv[1]}: {error}: {data[:200]!r}")
        return 1
    for check in sys.argv[2:]:
        path, _, expected_text = check.partition("=")
        try:
            expected = json.loads(expected_text)
        except ValueError:
            expected = expected_text
        try:
            got = member(record, path)
        except (KeyError, IndexError, TypeError):
            problems.append(f"{path}: missing")
            continue
        if got != expected:
            problems.append(f"{path}: {got!r}, expected {expected!r}")
    for problem in problems:
        print(f"{sys.argv[1]}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
