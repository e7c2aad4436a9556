#!/usr/bin/env bash
# Installs the local OpenID Connect provider that the sign-in tests, the
# benchmarks and the demo run (tests/provider), and the driver of the system
# Chromium that stands as the desktop's browser (tests/browser); both pinned by
# their package-lock.json. Packages already installed from the same lock
# file are left as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The pinned oidc-provider major runs on Node.js 18 (Debian 12's own nodejs)
# and later; say so plainly on anything older instead of failing in the
# middle of a sign-in test.
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "provider-deps: Node.js $(node --version) is too old for the local provider; install 18 or later" >&2
  exit 1
fi

# Installs a package's pinned dependencies unless node_modules holds them
# already. A successful install leaves a stamp there: the hashes of
# package.json and package-lock.json and the Node.js module ABI (native
# add-ons are built for it). An install cut short leaves no stamp (npm ci
# empties node_modules first), so the next run installs again.
install_pinned() {  # package folder
    local dir=$1
    local stamp="$dir/node_modules/.viro-installed"
    local want
    want="$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1) abi-$(node -p process.versions.modules)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    echo "provider-deps: installing the npm packages of ${dir#"$root"/}" >&2
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
    printf '%s\n' "$want" >"$stamp"
}

install_pinned "$root/tests/provider"
# puppeteer-core drives the Debian chromium package; it must never fetch a browser.
PUPPETEER_SKIP_DOWNLOAD=1 install_pinned "$root/tests/browser"
