#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the debug build with warnings as
# errors, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the tests that call
# the library from threads under ThreadSanitizer, the fuzz targets for a bounded time, and a smoke
# run of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

# A test that leaves a session running would go on unseen, loading every later test and the
# machine: after each suite no process of that build may be left (a host ends within moments of
# its session, so they are given a few seconds).
no_process_left() {
  local build="$PWD/$1" left pid exe attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    left=""
    for pid in /proc/[0-9]*; do
      exe=$(readlink "$pid/exe" 2>/dev/null) || continue
      case "$exe" in "$build"/*) left="$left ${pid#/proc/}" ;; esac
    done
    [ -z "$left" ] && return 0
    sleep 0.5
  done
  echo "processes of $1 still running after its tests:" >&2
  for pid in $left; do
    tr '\0' ' ' <"/proc/$pid/cmdline" >&2 || true
    echo >&2
  done
  kill $left 2>/dev/null || true
  return 1
}

cmake --preset debug
cmake --build --preset debug
ctest --preset debug
no_process_left build/debug

cmake --preset asan
cmake --build --preset asan
ctest --preset asan
no_process_left build/asan

# ThreadSanitizer on the tests that call the library from threads: a build of just those.
cmake --preset tsan
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/pevra_thread_tests

if [ -x fuzz/run.sh ]; then fuzz/run.sh "${PEVRA_FUZZ_SECONDS:-10}"; fi
if [ -x bench/smoke.sh ]; then bench/smoke.sh; fi
echo "All tests passed."
