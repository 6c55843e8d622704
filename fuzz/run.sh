#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a bounded time.
#
#   fuzz/run.sh [seconds]     (default 20 seconds per target)
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ (read only; new inputs go to
# a scratch folder in the build directory). A target that finds a fault leaves the input in
# build/fuzz/findings/ and the script exits non-zero; add that input to the seed corpus once the
# fault is fixed, so that it stays a regression case.
set -euo pipefail

seconds="${1:-20}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
targets=(fuzz_vt_scanner fuzz_terminal_modes fuzz_session_memory fuzz_session_wire)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEVRA_FUZZERS=ON -DPEVRA_TESTS=OFF -DPEVRA_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$scratch" "$root/fuzz/corpus/$target" 2>"$build/$target.log"; then
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$build/$target.log" || true
  fi
done
exit "$status"
