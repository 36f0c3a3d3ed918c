#!/bin/sh
# The installed program finds its library through its relative run path, also
# after the whole tree moves, and its manual page is installed beside it.
set -eu
build=$1; work=$2
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
man=$(find "$work/prefix" -name kestrix.1 | head -n1)
[ -n "$man" ] || { echo "kestrix.1 not installed"; exit 1; }
case "$man" in */share/man/man1/kestrix.1) ;; *) echo "kestrix.1 at $man"; exit 1 ;; esac
env -u LD_LIBRARY_PATH "$work/prefix/bin/kestrix" --version | grep -q "^kestrix 3\.15\.3$"
mv "$work/prefix" "$work/moved"
env -u LD_LIBRARY_PATH "$work/moved/bin/kestrix" formats >/dev/null
