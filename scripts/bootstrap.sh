#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, the demo and the
# benchmarks need. Safe to run again: packages already present are skipped and
# the package index is refreshed at most once per run.
set -euo pipefail

PACKAGES=(
  build-essential dpkg-dev cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev llvm
  libcurl4-openssl-dev libssl-dev openssl ca-certificates curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev rapidjson-dev libicu-dev
  libsecret-1-dev libglib2.0-dev gnome-keyring dbus dbus-x11
  xdg-utils iproute2
  chromium
)
# Node.js may come from another packager that bundles npm; only ask Debian for
# what is actually missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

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
