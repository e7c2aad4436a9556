#!/usr/bin/env bash
# Usage: readme_snippet.sh SOURCE README
# Fails unless README holds the lines of SOURCE between "// [readme-opener]"
# and "// [readme-opener-end]" as one run of lines (indentation aside), so the
# example a reader copies is the one the tests compile and run.
set -euo pipefail
awk '
    { sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "") }
    FNR == NR {
        if ($0 == "// [readme-opener-end]") { inside = 0 }
        if (inside) snippet[n++] = $0
        if ($0 == "// [readme-opener]") { inside = 1 }
        next
    }
    { readme[m++] = $0 }
    END {
        if (n == 0) { print "readme_snippet.sh: no marked example in " ARGV[1] > "/dev/stderr"; exit 1 }
        for (i = 0; i + n <= m; i++) {
            for (j = 0; j < n && readme[i + j] == snippet[j]; j++) {}
            if (j == n) exit 0
        }
        print "readme_snippet.sh: the README does not show the example of " ARGV[1] " as it is compiled" > "/dev/stderr"
        exit 1
    }' "$1" "$2"
