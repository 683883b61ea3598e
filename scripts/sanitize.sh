#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of every test (unit,
# integration and GUI) in its own build folder (default build-asan). Outside
# .ci/run because it costs several times the plain build and test run.
#
#   scripts/sanitize.sh                      build and run every test
#   scripts/sanitize.sh -R 'BufferArena|WeightFile'    extra arguments go to ctest
#
# BUILD_DIR and JOBS override the folder and the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BUILD_DIR:-build-asan}
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

start=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORIL_SANITIZE=address,undefined "${launcher[@]}"
cmake --build "$dir" --parallel "$jobs"
built=$SECONDS

# Any report fails the test that triggered it. No strict_string_checks: it
# reads a bounded strndup's source up to a terminator it need not have, and
# the X keyboard library does exactly that with the server's atom names in
# every process that opens a display.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# System libraries' allocations kept until exit (scripts/lsan.supp).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" "$@"

echo "== sanitize: build $((built - start)) s, tests $((SECONDS - built)) s"
