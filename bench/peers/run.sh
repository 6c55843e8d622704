#!/usr/bin/env bash
# Measures pevra-session side by side with the program on a bare pty, dtach, GNU screen and tmux,
# and writes docs/benchmarks.md and docs/benchmarks.png.
#
#   bench/peers/run.sh            the full run: a few minutes; use an otherwise idle machine
#   bench/peers/run.sh --quick    a smoke run of seconds (tiny sizes, one round, no figures judged);
#                                 its report goes to build/benchpeers-quick/, not docs/
#
# Other options: --executable PATH measures that pevra-session instead of building one into
# build/benchpeers (its `attach --relay` path is measured beside it as the system "relay");
# --baseline PATH measures a second pevra-session beside it in the same rounds
# (the build before a change, say); --rounds N, --sessions N (the scale measure's count),
# --systems a,b,... and --measures a,b,... are passed
# to peers.py.
# Installs what is missing from Debian (dtach, screen, tmux; gnuplot-nox for the full run).
# Exits non-zero when any system failed any trial. Every trial's figures also go to
# build/benchpeers/results.json (results-quick.json for --quick).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/peers"

quick=0
executable=""
forward=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --executable) executable="$2"; shift ;;
    --systems|--measures|--baseline|--rounds|--sessions) forward+=("$1" "$2"); shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 64 ;;
  esac
  shift
done

needed=(dtach screen tmux)
[ "$quick" -eq 1 ] || needed+=(gnuplot-nox)
missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="$root/build/benchpeers"
mkdir -p "$build"
if [ -z "$executable" ]; then
  if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEVRA_TESTS=OFF &&
         cmake --build "$build" -j2 --target pevra-session; } >"$build/build.log" 2>&1; then
    tail -n 30 "$build/build.log" >&2
    echo "run.sh: building pevra-session failed; the whole log is $build/build.log" >&2
    exit 1
  fi
  executable="$build/pevra-session"
fi
if [ ! "$build/benchprog" -nt "$here/benchprog.c" ]; then
  cc -O2 -Wall -Wextra -o "$build/benchprog" "$here/benchprog.c"
fi
# A freshly linked file's page-cache pages stay dirty until written back, and dirty file pages
# count as private in /proc/PID/smaps: write them back so that memory is measured as installed.
sync "$executable" "$build/benchprog"

if [ "$quick" -eq 1 ]; then
  out="$root/build/benchpeers-quick"
  command="bench/peers/run.sh --quick"
  raw="$build/results-quick.json"
else
  out="$root/docs"
  command="bench/peers/run.sh"
  raw="$build/results.json"
fi
args=(--executable "$executable" --benchprog "$build/benchprog" --out "$out" --command "$command"
      --raw "$raw")
if [ "$quick" -eq 1 ]; then args+=(--quick); fi
exec python3 "$here/peers.py" "${args[@]}" "${forward[@]+"${forward[@]}"}"
