#!/usr/bin/env bash
# Starts the local development provider (oidc-provider on 127.0.0.1 over
# HTTPS, under a CA made now) and prints the settings an app exports to sign
# in against it. Runs until Ctrl-C or until its terminal closes.
#
#   scripts/dev-provider.sh [--port N] [--redirect-uri URI] [--client-id ID]
#
# The client secret and the test user's password are made at random unless
# VIRO_PROVIDER_CLIENT_SECRET / VIRO_PROVIDER_PASSWORD are set; they are kept
# in files readable only by you and never printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=0
redirect_uri=org.orvek.virodemo://signin
client_id=viro-test-client
while [ $# -gt 0 ]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --redirect-uri) redirect_uri=$2; shift 2 ;;
    --client-id) client_id=$2; shift 2 ;;
    *) echo "usage: $0 [--port N] [--redirect-uri URI] [--client-id ID]" >&2; exit 2 ;;
    esac
done

# Installs the npm packages only when they are missing or outdated.
"$root/scripts/provider-deps.sh"

umask 077
dir=$(mktemp -d "${TMPDIR:-/tmp}/viro-dev-provider.XXXXXX")
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP

echo "dev-provider: making a CA and a certificate for 127.0.0.1" >&2
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj "/CN=VIRO development CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 7 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
chmod 644 "$dir/ca.pem"
chmod 755 "$dir"

[ -n "${VIRO_PROVIDER_CLIENT_SECRET:-}" ] || VIRO_PROVIDER_CLIENT_SECRET=$(openssl rand -hex 24)
[ -n "${VIRO_PROVIDER_PASSWORD:-}" ] || VIRO_PROVIDER_PASSWORD=$(openssl rand -hex 12)
printf '%s\n' "$VIRO_PROVIDER_CLIENT_SECRET" >"$dir/client-secret"
printf '%s\n' "$VIRO_PROVIDER_PASSWORD" >"$dir/user-password"
chmod 600 "$dir/client-secret" "$dir/user-password"
export VIRO_PROVIDER_CLIENT_SECRET VIRO_PROVIDER_PASSWORD

# The provider runs while its standard input stays open; this script holds
# the write end of a pipe, so the provider also stops when the script does.
mkfifo "$dir/input"
exec 3<>"$dir/input"
echo "dev-provider: starting the provider" >&2
node "$root/tests/provider/provider.mjs" --cert "$dir/server.pem" --key "$dir/server.key" --port "$port" \
    --redirect-uri "$redirect_uri" --client-id "$client_id" <"$dir/input" >"$dir/ready" 2>"$dir/provider.log" &
pid=$!

for _ in $(seq 1 300); do
    grep -q '"ready":true' "$dir/ready" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/provider.log" >&2; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$dir/ready")
[ -n "$port" ] || { echo "dev-provider: the provider did not start in 30 s" >&2; exit 1; }

cat <<SETTINGS
# The local development provider listens on https://127.0.0.1:$port.
# Point an app at it with these settings (then run it in this environment):
export VIRO_LOGIN_HOST=127.0.0.1:$port
export VIRO_API_HOST=127.0.0.1:$port
export VIRO_SANDBOX_API_HOST=127.0.0.1:$port
export VIRO_BROWSER_LOGIN_HOST=127.0.0.1:$port
export VIRO_CA_BUNDLE=$dir/ca.pem
# A protected resource for the access token (200 with the user's "sub" for
# "Authorization: Bearer <access token>", else 401):
#   https://127.0.0.1:$port/test/protected
# initialize() with client_id "$client_id", the redirect URI "$redirect_uri"
# and the client secret in $dir/client-secret.
# Sign in as "test.user" with the password in $dir/user-password.
# From a terminal, in this environment (with the redirect URI above):
#   export VIRO_CLIENT_ID=$client_id VIRO_REDIRECT_URI=$redirect_uri
#   build/tools/viro-login --client-secret-file $dir/client-secret login
# Its log: $dir/provider.log. Ctrl-C stops it and removes $dir.
SETTINGS
wait "$pid"
