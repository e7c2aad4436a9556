#!/usr/bin/env bash
# Installs the local OpenID Connect provider that the sign-in tests, the
# benchmarks and the demo run (tests/provider, pinned by its package-lock.json).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The provider hashes with crypto.hash(), which Node.js has from 20.12 on;
# Debian 12's own nodejs package is 18. Say so plainly instead of failing in
# the middle of a sign-in test.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 12) ? 0 : 1)'; then
  echo "provider-deps: Node.js $(node --version) is too old for the local provider; install 20.12 or later" >&2
  exit 1
fi
npm ci --prefix "$root/tests/provider" --no-audit --no-fund --loglevel=error >/dev/null
