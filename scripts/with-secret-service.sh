#!/usr/bin/env bash
# Usage: with-secret-service.sh COMMAND [ARGS...]
# Runs COMMAND inside a private D-Bus session with its own keyring daemon
# serving the Secret Service, so tests never touch the user's keyring:
# a throw-away HOME, a private 0700 XDG_RUNTIME_DIR, no display (nothing can
# prompt), the daemon unlocked with a test password on its standard input and
# stopped by its process id afterwards. Where the daemon cannot run at all,
# COMMAND runs without it and VIRO_SECRET_SERVICE_SKIP says why; with it,
# VIRO_PRIVATE_SECRET_SERVICE is 1.
set -uo pipefail

if [ "${1:-}" = "--inside" ]; then
    shift
    # The test keyring's password: fixed, throw-away, never a user's.
    printf 'viro-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
    daemon=$!
    if ! timeout 10 gdbus wait --session --timeout 10 org.freedesktop.secrets >/dev/null 2>&1; then
        kill "$daemon" 2>/dev/null
        wait "$daemon" 2>/dev/null
        export VIRO_SECRET_SERVICE_SKIP="gnome-keyring-daemon did not come up: $(tail -n 3 "$XDG_RUNTIME_DIR/keyring.log" | tr '\n' ' ')"
        "$@"
        exit $?
    fi
    export VIRO_PRIVATE_SECRET_SERVICE=1
    "$@"
    status=$?
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    exit $status
fi

missing=""
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    export VIRO_SECRET_SERVICE_SKIP="not installed:$missing"
    exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/viro-secret-service-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/home" "$scratch/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
dbus-run-session -- "$0" --inside "$@"
