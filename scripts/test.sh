#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the regular build: all tests, then the installed-package consumers;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer: all tests again but
#      the real-browser ones;
#   3. ThreadSanitizer: the tests labelled "concurrency";
#   4. libFuzzer harnesses (clang), each for a short bounded run;
#   5. the library alone, built as a user would (Release, default options)
#      and with Debian's hardening flags; neither may print a warning.
# Set VIRO_TEST_STAGES (e.g. "regular asan") to run only some stages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/bootstrap.sh"
"$root/scripts/provider-deps.sh"

stages=${VIRO_TEST_STAGES:-"regular asan tsan fuzz user"}
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Paths below the checkout count relative to it, so another clone of the
    # same sources finds the same cache entries.
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi

configure() {  # dir, extra cmake arguments...
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRO_WERROR=ON "${launcher[@]}" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Builds only the library with the given flags and without VIRO_WERROR, as a
# user would, and fails when the compiler warned about anything.
user_build() {  # dir, extra cmake arguments...
    local dir=$1
    shift
    rm -f "$dir/CMakeCache.txt"
    cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" \
        -DVIRO_BUILD_TESTS=OFF -DVIRO_BUILD_BENCH=OFF -DVIRO_BUILD_EXAMPLES=OFF "$@" >/dev/null
    # ccache replays a cached compiler's warnings, so a rebuild still shows them.
    cmake --build "$dir" -j "$jobs" --clean-first | tee "$dir/build.log"
    if grep -q "warning:" "$dir/build.log"; then
        echo "the library's $dir build warned" >&2
        return 1
    fi
}

for stage in $stages; do
    echo "=== stage: $stage"
    case $stage in
    regular)
        configure build
        ctest --test-dir build -j "$jobs" --timeout 600
        "$root/scripts/check-install.sh" build
        ;;
    asan)
        configure build-asan -DVIRO_SANITIZE="address;undefined" -DVIRO_BUILD_BENCH=OFF -DVIRO_BUILD_EXAMPLES=OFF
        # The real-browser sign-in runs once, in the regular stage.
        ctest --test-dir build-asan -j "$jobs" --timeout 900 -LE browser
        ;;
    tsan)
        configure build-tsan -DVIRO_SANITIZE=thread -DVIRO_BUILD_BENCH=OFF -DVIRO_BUILD_EXAMPLES=OFF
        ctest --test-dir build-tsan -j "$jobs" --timeout 900 -L concurrency
        ;;
    fuzz)
        configure build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVIRO_BUILD_FUZZ=ON \
            -DVIRO_BUILD_TESTS=OFF -DVIRO_BUILD_BENCH=OFF -DVIRO_BUILD_EXAMPLES=OFF
        "$root/scripts/run-fuzzers.sh" build-fuzz/fuzz "${VIRO_FUZZ_SECONDS:-20}"
        ;;
    user)
        user_build build-user -DCMAKE_BUILD_TYPE=Release
        user_build build-hardened -DCMAKE_BUILD_TYPE=None \
            -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
            -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
            -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
        ;;
    *)
        echo "unknown stage: $stage" >&2
        exit 2
        ;;
    esac
done
