#!/usr/bin/env bash
# Builds the library and prints a fresh authorization request (URL, PKCE
# verifier and challenge) for the configured environment. Arguments go to the
# example: [--sandbox] [client_id] [redirect_uri] [scope].
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/provider-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target viro_authorization_request >/dev/null
exec "$root/build/examples/viro_authorization_request" "$@"
