#!/usr/bin/env bash
# Installs the local OpenID Connect provider that the sign-in tests, the
# benchmark and the demo run (tests/provider, pinned by its package-lock.json).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
npm ci --prefix "$root/tests/provider" --no-audit --no-fund --loglevel=error >/dev/null
