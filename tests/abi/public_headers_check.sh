#!/usr/bin/env bash
# Public headers never include what the library keeps to itself (GLib, GIO,
# libsecret, libcurl, OpenSSL), so a host needs none of them to compile
# against it. The one exception is viro/glib_main_loop.hpp, which is for GLib
# hosts and includes <glib.h> on purpose; it may name nothing else of them.
# Usage: public_headers_check.sh INCLUDE_DIR
set -euo pipefail
dir=$1
status=0
for header in "$dir"/*.h "$dir"/*.hpp; do
    name=$(basename "$header")
    found=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](glib|gio|gobject|libsecret|curl|openssl)[/.-]' "$header" || true)
    if [ "$name" = glib_main_loop.hpp ]; then
        found=$(printf '%s\n' "$found" | grep -vE ':[[:space:]]*#[[:space:]]*include[[:space:]]*<glib\.h>' || true)
    fi
    if [ -n "$found" ]; then
        printf '%s includes a private dependency:\n%s\n' "$name" "$found" >&2
        status=1
    fi
done
exit $status
