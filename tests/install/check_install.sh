#!/bin/sh
# Installs the build tree into a scratch prefix, then builds a C program through
# pkg-config and a CMake project through find_package(Kestrix), and runs both.
set -eu
build=$1; work=$2; src=$3
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libkestrixplus.so.3' | head -n1)
[ -n "$lib" ] || { echo "soname link libkestrixplus.so.3 not installed"; exit 1; }
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libkestrixplus.so")" = "libkestrixplus.so.3" ] || { echo "dev link missing"; exit 1; }
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -o "$work/pc_consumer" "$src/consumer.c" $(pkg-config --cflags --libs kestrix)
LD_LIBRARY_PATH="$libdir" "$work/pc_consumer"
cmake -S "$src/cmake_consumer" -B "$work/cmake_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake_build/consumer"
