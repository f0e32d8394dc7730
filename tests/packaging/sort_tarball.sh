#!/usr/bin/env bash
# Runs packaging/sort-tarball.cmake, as cpack does after packing, on the same
# .tar.gz under two umasks: the bytes it writes must not depend on the
# builder's umask, and the modes the package was made with must stay. Run by
# root, it runs the script as nobody, as most builders are (tar keeps the
# archive's modes for root whatever the umask).
# usage: sort_tarball.sh CMAKE SORT_TARBALL_SCRIPT
set -eu
cmake=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
as_builder=()
if [ "$(id -u)" -eq 0 ]; then
    as_builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chmod 755 "$work"
fi

# A package as cpack leaves it: a program, a document, a folder.
mkdir -p "$work/tree/pkg/bin" "$work/tree/pkg/share/doc"
printf '#!/bin/sh\n' >"$work/tree/pkg/bin/program"
printf 'notes\n' >"$work/tree/pkg/share/doc/notes.md"
chmod 755 "$work/tree/pkg" "$work/tree/pkg/bin" "$work/tree/pkg/share" \
    "$work/tree/pkg/share/doc" "$work/tree/pkg/bin/program"
chmod 644 "$work/tree/pkg/share/doc/notes.md"
tar -czf "$work/package.tar.gz" -C "$work/tree" pkg

for mask in 022 077; do
    mkdir "$work/$mask"
    cp "$work/package.tar.gz" "$work/$mask/"
    chmod 777 "$work/$mask"
    chmod 666 "$work/$mask/package.tar.gz"
    (umask "$mask" && "${as_builder[@]}" "$cmake" \
        -DCPACK_PACKAGE_FILES="$work/$mask/package.tar.gz" \
        -DCPACK_SOURCE_DATE_EPOCH=1700000000 -P "$script")
done

failed=0
listing=$(tar -tvzf "$work/077/package.tar.gz" | awk '{print $1, $6}')
expected='drwxr-xr-x pkg/
drwxr-xr-x pkg/bin/
-rwxr-xr-x pkg/bin/program
drwxr-xr-x pkg/share/
drwxr-xr-x pkg/share/doc/
-rw-r--r-- pkg/share/doc/notes.md'
if [ "$listing" != "$expected" ]; then
    echo "FAIL under umask 077 the package holds:"
    echo "$listing"
    failed=1
fi
if ! cmp "$work/022/package.tar.gz" "$work/077/package.tar.gz"; then
    echo "FAIL the package's bytes differ between umask 022 and 077"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS the same bytes and modes under umask 022 and 077"
exit $failed
