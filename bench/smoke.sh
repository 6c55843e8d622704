#!/usr/bin/env bash
# CI's smoke run of the benchmarks against dtach, screen and tmux: bench/peers/run.sh --quick (tiny
# sizes, one round, seconds; no figure is judged). It fails only when a system did not do what a
# trial needed — pevra-session included — and says which.
#
# Uses the pevra-session of an existing build (build/debug, which CI has just built, or
# build/release); otherwise configures and builds build/smoke.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=""
for candidate in "$root/build/debug" "$root/build/release"; do
  if [ -f "$candidate/CMakeCache.txt" ]; then build="$candidate"; break; fi
done
if [ -z "$build" ]; then
  build="$root/build/smoke"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEVRA_TESTS=OFF >/dev/null
fi
if ! cmake --build "$build" -j2 --target pevra-session >"$root/build/smoke-build.log" 2>&1; then
  tail -n 30 "$root/build/smoke-build.log" >&2
  echo "smoke.sh: building pevra-session failed" >&2
  exit 1
fi

exec "$root/bench/peers/run.sh" --quick --executable "$build/pevra-session"
