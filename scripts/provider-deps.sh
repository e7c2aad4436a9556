#!/usr/bin/env bash
# Installs the local OpenID Connect provider that the sign-in tests, the
# benchmarks and the demo run (tests/provider), and the driver of the system
# Chromium that stands as the desktop's browser (tests/browser); both pinned by
# their package-lock.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The pinned oidc-provider major runs on Node.js 18 (Debian 12's own nodejs)
# and later; say so plainly on anything older instead of failing in the
# middle of a sign-in test.
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "provider-deps: Node.js $(node --version) is too old for the local provider; install 18 or later" >&2
  exit 1
fi
npm ci --prefix "$root/tests/provider" --no-audit --no-fund --loglevel=error >/dev/null
# puppeteer-core drives the Debian chromium package; it must never fetch a browser.
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$root/tests/browser" --no-audit --no-fund --loglevel=error >/dev/null
