#!/usr/bin/env python3
"""Runs kestrune-json-samples and parses every object it prints (the status
record, kestrune-pack inspect --json and its manifest) with Python's own JSON
parser: each must be UTF-8 (strictly: no surrogates, no overlong
forms), parse as JSON, and hold in its field the sample's bytes decoded with
every ill-formed part replaced by U+FFFD (Python replaces the same maximal
parts as the program's writer).

usage: check_json.py KESTRUNE_JSON_SAMPLES [COUNT [SEED]]
"""
import json
import subprocess
import sys


def main():
    output = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, check=True).stdout
    failures = 0
    samples = 0
    for line in output.split(b"\n"):
        if not line:
            continue
        samples += 1
        field, hex_bytes, hex_text = line.split(b" ")
        expected = bytes.fromhex("" if hex_bytes == b"-" else hex_bytes.decode())
        expected = expected.decode("utf-8", "replace")
        text = bytes.fromhex(hex_text.decode())
        try:
            parsed = json.loads(text.decode("utf-8"))
            got = parsed[field.decode()]
            if got != expected:
                raise ValueError(f"holds {got!r}, not {expected!r}")
        except (UnicodeDecodeError, ValueError, KeyError) as error:
            failures += 1
            if failures <= 10:
                print(f"FAIL {field.decode()} {hex_bytes.decode()}: {error}: {text!r}")
    print(f"{samples} samples, {failures} failed")
    return 1 if failures or samples == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
