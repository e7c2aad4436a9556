#!/usr/bin/env bash
# Runs every libFuzzer harness in DIR for SECONDS each, starting from its seed
# corpus in fuzz/corpus/<name> when there is one. Fails on the first crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
seconds=${2:-20}
found=0
for harness in "$dir"/fuzz_*; do
    [ -x "$harness" ] || continue
    found=1
    name=$(basename "$harness")
    work=$(mktemp -d)
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    echo "fuzzing $name for ${seconds}s"
    "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>"$work/log" || {
        tail -n 40 "$work/log"
        exit 1
    }
    grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
    rm -rf "$work"
done
[ $found -eq 1 ] || echo "no fuzz harnesses built"
