#!/usr/bin/env bash
# Installs the Debian 12 packages a build needs. Safe to run again: packages
# already present are skipped and the package index is refreshed at most once
# per run.
#
#   bootstrap.sh              everything: the library, its Debian package, the
#                             tests, the demo, the benchmarks, the fuzzers
#   bootstrap.sh --library    only what building, installing and packaging the
#                             library needs (no tests, benchmarks or examples)
#   bootstrap.sh --list [--library]
#                             prints the packages, one a line, installs nothing
set -euo pipefail

# The library: a C++20 compiler, CMake and Ninja, and the development
# packages of what it links (libcurl, OpenSSL) and of what it opens at run
# time or uses as headers only (libsecret and GLib, ICU, nlohmann-json).
# dpkg-dev and file make its Debian package (dpkg-shlibdeps).
LIBRARY_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev
  libsecret-1-dev libglib2.0-dev libicu-dev nlohmann-json3-dev
  dpkg-dev file
)
# The tests, the demo, the benchmarks and the fuzzers on top.
TEST_PACKAGES=(
  git ccache
  clang libclang-rt-14-dev llvm
  openssl ca-certificates curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev rapidjson-dev libsimdjson-dev
  gnome-keyring dbus dbus-x11
  xdg-utils iproute2
  chromium
)

library_only=0
list_only=0
for arg in "$@"; do
  case $arg in
  --library) library_only=1 ;;
  --list) list_only=1 ;;
  *)
    echo "usage: $0 [--library] [--list]" >&2
    exit 2
    ;;
  esac
done

PACKAGES=("${LIBRARY_PACKAGES[@]}")
if [ $library_only -eq 0 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  # Node.js may come from another packager that bundles npm; only ask Debian
  # for what is actually missing.
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
fi

if [ $list_only -eq 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
