#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY SYMBOL_DIR
# Fails when the library exports an unmangled name that no list in SYMBOL_DIR
# names, misses one that a list names, or exports C++ names outside viro::.
set -euo pipefail
lib=$1
dir=$2

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
expected=$(cat "$dir"/*.txt | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)

c_names=$(grep -v '^_Z' <<<"$exported" | grep -v -x -E '_init|_fini|_edata|_end|__bss_start' || true)
status=0

extra=$(comm -23 <(echo "$c_names") <(echo "$expected"))
missing=$(comm -13 <(echo "$c_names") <(echo "$expected"))
if [ -n "$extra" ]; then echo "exported but not listed:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing"; status=1; fi

foreign=$(grep '^_Z' <<<"$exported" | c++filt | grep -v 'viro::' || true)
if [ -n "$foreign" ]; then echo "C++ names outside namespace viro:"; echo "$foreign"; status=1; fi

[ $status -eq 0 ] && echo "exports match: $(wc -l <<<"$c_names") C names"
exit $status
