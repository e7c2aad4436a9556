#!/usr/bin/env bash
# Builds the library and runs the sign-in demo against the local development
# provider (oidc-provider on 127.0.0.1 over HTTPS, with a CA made at start):
# initialise, sign in step by step, report the state, restart and show the
# login restored. No secret is printed.
#
#   scripts/run-demo.sh            the sign-in app stand-in, no display needed
#   scripts/run-demo.sh --browser  the desktop's web browser and a loopback
#                                  redirect; without a display the system
#                                  Chromium runs headless in its place
#
# Each preparing step says what it does on one line, since together they can
# take minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
step() { echo "run-demo: $*" >&2; }

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # As in test.sh: another clone of the same sources finds the same cache entries.
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi

step "installing the Debian packages that are missing (scripts/bootstrap.sh)"
"$root/scripts/bootstrap.sh"
step "installing the local provider's npm packages (scripts/provider-deps.sh)"
"$root/scripts/provider-deps.sh"
step "configuring the build in build/"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
step "building the library and the demo (a few minutes the first time)"
cmake --build "$root/build" -j "$(nproc)" --target viro_signin_demo >/dev/null
step "running the demo"
exec "$root/build/examples/viro_signin_demo" "$@"
