#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds the consumer programs
# against it, once through the CMake package and once through pkg-config.
# Usage: check-install.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$root/examples/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_c"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_cpp"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
cc -std=c99 -Wall -Werror -o "$scratch/consumer_pc" "$root/examples/consumer/consumer.c" $(pkg-config --cflags --libs viro)
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer_pc" | sed 's/C consumer/C consumer (pkg-config)/'
