#!/usr/bin/env bash
# Usage: check_exports.sh [--write] [--instrumented] LIBRARY EXPORTS_DIR VERSION_NODE
#
# The library's exported names are its ABI, so they are checked in: the C
# names in EXPORTS_DIR/*.txt (which the build's version script is made from),
# the demangled C++ names in EXPORTS_DIR/cxx_names.list. Fails when
#   - the library exports a C name that no list names, or misses one a list names;
#   - its demangled C++ names differ from cxx_names.list in any way;
#   - an exported name does not carry VERSION_NODE as its default version;
#   - VERSION_NODE's major number is not the SONAME's;
#   - an exported C++ name is not in namespace viro, or belongs to a lambda
#     or an unnamed namespace (those are never meant for a host).
# A change to either list is a change of the ABI: see CHANGELOG.md for what a
# release may change. --write rewrites cxx_names.list from the library after
# such a deliberate change, and still checks everything else.
#
# The lists hold for every plain build, optimised or not. A sanitizer's
# instrumentation uses more: the vptr check wants the type information of
# classes whose virtual functions are all inline, which a plain build never
# emits, and it is exported like any name of ours. Such names have vague
# linkage (weak or unique: each host that uses one carries its own copy), so
# with --instrumented, vague names beyond the list are tolerated; every other
# rule still holds.
set -euo pipefail
write=0
instrumented=0
while [ $# -gt 0 ]; do
    case $1 in
    --write) write=1 ;;
    --instrumented) instrumented=1 ;;
    *) break ;;
    esac
    shift
done
if [ $write -eq 1 ] && [ $instrumented -eq 1 ]; then
    echo "check_exports.sh: write the list from a plain build" >&2
    exit 2
fi
lib=$1
dir=$2
node=$3
cxx_list=$dir/cxx_names.list
status=0
fail() {  # title, lines
    printf '%s\n%s\n' "$1" "$2"
    status=1
}

# "TYPE name@@NODE" per defined dynamic symbol; the node's own absolute
# symbol (type A) is the version definition, not a name of ours.
symbols=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 != "A" {print $2, $3}' | sort -u -k2)
versioned=$(awk '{print $2}' <<<"$symbols")
if ! nm -D --defined-only "$lib" | awk '$2 == "A" {print $3}' | grep -qx "$node"; then
    fail "the library defines no version node $node" "$(nm -D --defined-only "$lib" | awk '$2 == "A"')"
fi
unversioned=$(awk -v s="@@$node" 'substr($0, length($0) - length(s) + 1) != s' <<<"$versioned")
[ -z "$unversioned" ] || fail "exported without the default version $node:" "$unversioned"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
node_major=$(sed -E 's/^[A-Z]+_([0-9]+)\..*/\1/' <<<"$node")
[ "$soname" = "libviro.so.$node_major" ] || fail "SONAME and version node disagree:" "$soname vs $node"

exported=$(sed 's/@.*//' <<<"$versioned")
c_names=$(grep -v '^_Z' <<<"$exported" | sort -u || true)
expected_c=$(cat "$dir"/*.txt | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
extra=$(comm -23 <(echo "$c_names") <(echo "$expected_c"))
missing=$(comm -13 <(echo "$c_names") <(echo "$expected_c"))
[ -z "$extra" ] || fail "C names exported but not listed in $dir/*.txt:" "$extra"
[ -z "$missing" ] || fail "C names listed in $dir/*.txt but not exported:" "$missing"

# Constructors and destructors demangle alike in their variants; one line
# stands for all of them. "vague" holds the names only weak or unique
# symbols carry.
cxx_symbols=$(awk '$2 ~ /^_Z/ {sub(/@.*/, "", $2); print $1, $2}' <<<"$symbols")
cxx_demangled=$(paste -d '\t' <(cut -d' ' -f1 <<<"$cxx_symbols") <(cut -d' ' -f2 <<<"$cxx_symbols" | c++filt))
cxx_names=$(cut -f2 <<<"$cxx_demangled" | LC_ALL=C sort -u)
vague=$(LC_ALL=C sort -u <(awk -F '\t' '$1 ~ /^[VWuvw]$/ {print $2}' <<<"$cxx_demangled"))
strong=$(LC_ALL=C sort -u <(awk -F '\t' '$1 !~ /^[VWuvw]$/ {print $2}' <<<"$cxx_demangled"))
vague=$(LC_ALL=C comm -23 <(echo "$vague") <(echo "$strong"))

foreign=$(grep -v -E '^((vtable|typeinfo|typeinfo name|VTT|guard variable) for |(non-)?virtual thunk to )?viro::' \
    <<<"$cxx_names" || true)
[ -z "$foreign" ] || fail "C++ names outside namespace viro:" "$foreign"
local_names=$(grep -F -e '{lambda' -e '(anonymous namespace)' -e '{unnamed' <<<"$cxx_names" || true)
[ -z "$local_names" ] || fail "C++ names of lambdas or unnamed namespaces:" "$local_names"
if [ $write -eq 1 ]; then
    {
        echo "# The demangled C++ names libviro exports, one a line, sorted (LC_ALL=C)."
        echo "# Written by tests/abi/check_exports.sh --write; a change here is a change"
        echo "# of the ABI (see CHANGELOG.md)."
        echo "$cxx_names"
    } >"$cxx_list"
    echo "wrote $cxx_list"
fi
expected_cxx=$(grep -v -e '^#' -e '^$' "$cxx_list" | LC_ALL=C sort -u || true)
gone=$(LC_ALL=C comm -23 <(echo "$expected_cxx") <(echo "$cxx_names"))
new=$(LC_ALL=C comm -13 <(echo "$expected_cxx") <(echo "$cxx_names"))
if [ $instrumented -eq 1 ] && [ -n "$new" ]; then
    tolerated=$(LC_ALL=C comm -12 <(echo "$new") <(echo "$vague"))
    [ -z "$tolerated" ] || printf 'vague names of the instrumentation, tolerated:\n%s\n' "$tolerated"
    new=$(LC_ALL=C comm -23 <(echo "$new") <(echo "$vague"))
fi
[ -z "$gone" ] || fail "C++ names listed in $cxx_list but no longer exported:" "$gone"
[ -z "$new" ] || fail "C++ names exported but not listed in $cxx_list:" "$new"

if [ $status -eq 0 ]; then
    echo "exports match: $(wc -l <<<"$c_names") C names, $(wc -l <<<"$cxx_names") C++ names, all $node, $soname"
fi
exit $status
