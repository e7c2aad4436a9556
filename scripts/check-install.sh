#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds the consumer programs
# against it, once through the CMake package (which alone must bring C++20
# along) and once through pkg-config, then the examples against the installed
# package only.
# Usage: check-install.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# Only the shared library is installed; see cmake/Install.cmake.
if [ -e "$scratch/prefix/lib/libviro.a" ]; then
    echo "check-install: the static library was installed" >&2
    exit 1
fi
test -f "$scratch/prefix/share/doc/viro/LICENSE"
cmake -S "$root/examples/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_c"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_cpp"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
cc -std=c99 -Wall -Werror -o "$scratch/consumer_pc" "$root/examples/consumer/consumer.c" $(pkg-config --cflags --libs viro)
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer_pc" | sed 's/C consumer/C consumer (pkg-config)/'
c++ -std=c++20 -Wall -Werror -o "$scratch/consumer_pc_cpp" "$root/examples/consumer/consumer.cpp" $(pkg-config --cflags --libs viro)
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer_pc_cpp" | sed 's/C++ consumer/C++ consumer (pkg-config)/'

# The examples see the installed headers and nothing else of the source tree.
cmake -S "$root/examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$scratch/examples" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/examples/viro_authorization_request" >/dev/null
echo "examples: built against the installed package"
