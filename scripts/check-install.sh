#!/usr/bin/env bash
# Installs a built tree the two ways a user gets it, and builds the consumer
# programs (C and C++) against each, once through the CMake package (which
# alone must bring C++20 along) and once through pkg-config:
#   1. `cmake --install` into a scratch prefix; the examples too are built
#      against that, seeing the installed headers and nothing else;
#   2. the Debian package (`cpack -G DEB`), unpacked into a scratch root with
#      dpkg-deb, never installed on this system.
# Usage: check-install.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Where the library goes below the prefix, as the build was configured.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
tools=$(sed -n 's/^VIRO_BUILD_TOOLS:[A-Z]*=//p' "$build/CMakeCache.txt")

fail() {
    echo "check-install: $*" >&2
    exit 1
}

# What both ways must install: the shared library under its SONAME, the
# licence, and never the static library (see cmake/Install.cmake).
check_tree() {  # prefix
    local prefix=$1
    [ ! -e "$prefix/$libdir/libviro.a" ] || fail "the static library was installed under $prefix"
    [ -f "$prefix/share/doc/viro/LICENSE" ] || fail "no licence under $prefix"
    [ -e "$prefix/$libdir/libviro.so.1" ] || fail "no libviro.so.1 under $prefix"
    # viro-login comes with the library and finds it beside itself.
    if [ "$tools" = ON ]; then
        [ -x "$prefix/bin/viro-login" ] || fail "no viro-login under $prefix"
        env -u LD_LIBRARY_PATH "$prefix/bin/viro-login" --help >/dev/null || fail "viro-login does not run from $prefix"
    fi
}

# Builds the consumers against the tree under `prefix` and runs them with
# its library; `tag` names the way in their output.
consumers() {  # prefix, tag
    local prefix=$1 tag=$2 out=$scratch/consumer-$2
    cmake -S "$root/examples/consumer" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$out" >/dev/null
    grep -qx "viro_DIR:PATH=$prefix/$libdir/cmake/viro" "$out/CMakeCache.txt" || fail "$tag: found another viro package"
    LD_LIBRARY_PATH="$prefix/$libdir" "$out/consumer_c" | sed "s/C consumer/C consumer ($tag)/"
    LD_LIBRARY_PATH="$prefix/$libdir" "$out/consumer_cpp" | sed "s/C++ consumer/C++ consumer ($tag)/"

    # The pkg-config file locates everything relative to itself, so the
    # scratch tree serves as it would under its real prefix.
    local flags
    flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs viro)
    cc -std=c99 -Wall -Werror -o "$out/consumer_pc" "$root/examples/consumer/consumer.c" $flags
    LD_LIBRARY_PATH="$prefix/$libdir" "$out/consumer_pc" | sed "s/C consumer/C consumer ($tag, pkg-config)/"
    c++ -std=c++20 -Wall -Werror -o "$out/consumer_pc_cpp" "$root/examples/consumer/consumer.cpp" $flags
    LD_LIBRARY_PATH="$prefix/$libdir" "$out/consumer_pc_cpp" | sed "s/C++ consumer/C++ consumer ($tag, pkg-config)/"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"
consumers "$scratch/prefix" install

# The examples see the installed headers and nothing else of the source tree.
cmake -S "$root/examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$scratch/examples" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/$libdir" "$scratch/examples/viro_authorization_request" >/dev/null
echo "examples: built against the installed package"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(echo "$scratch"/deb/viro_*.deb)
[ -f "$deb" ] || fail "cpack made no package"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libcurl4 libssl3; do
    grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "the package does not depend on $needed: $depends"
done
dpkg-deb -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr"
consumers "$scratch/root/usr" deb
echo "deb: $(basename "$deb"), Depends: $depends"
