#!/usr/bin/env bash
# Builds the library and runs the sign-in demo against the local development
# provider (oidc-provider on 127.0.0.1 over HTTPS, with a CA made at start):
# initialise, sign in step by step, report the state, restart and show the
# login restored. No secret is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/provider-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target viro_signin_demo >/dev/null
exec "$root/build/examples/viro_signin_demo"
