#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the debug build with warnings as
# errors, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the tests that call
# the library from threads under ThreadSanitizer, the fuzz targets for a bounded time, and a smoke
# run of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

cmake --preset debug
cmake --build --preset debug
ctest --preset debug

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

# ThreadSanitizer on the tests that call the library from threads: a build of just those.
cmake --preset tsan
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/pevra_thread_tests

if [ -x fuzz/run.sh ]; then fuzz/run.sh "${PEVRA_FUZZ_SECONDS:-10}"; fi
if [ -x bench/smoke.sh ]; then bench/smoke.sh; fi
echo "All tests passed."
