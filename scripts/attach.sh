#!/usr/bin/env bash
# Attaches this terminal to a session that outlives it, running your $SHELL (or /bin/sh).
#
#   scripts/attach.sh [NAME]      NAME is the session, "default" when not given
#   scripts/attach.sh --help
#
# On the first run it installs what building the executable needs and builds it (a few minutes,
# with progress); later runs rebuild only when a source changed, and otherwise attach at once.
# Close the terminal to detach; run the same command again to come back to the same shell and its
# screen. Exit the shell to end the session. `pevra-session list` shows the sessions.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage: scripts/attach.sh [NAME]

Attaches this terminal to the session NAME ("default" when not given), starting it with your
$SHELL when it is not running. Close the terminal to detach; run the same command again to come
back to the same shell and its screen. Exit the shell to end the session.

The first run installs what building pevra-session needs and builds it into build/attach.
The executable is build/attach/pevra-session: see its --help for list, running, end and new.
TEXT
}

case "${1:-}" in
  -h | --help | help)
    usage
    exit 0
    ;;
esac
if [ $# -gt 1 ]; then
  usage >&2
  exit 64
fi
name="${1:-default}"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/attach"
executable="$build/pevra-session"

# Only the executable is built: no tests, so neither GoogleTest nor Python is needed.
needs_build() {
  [ ! -x "$executable" ] && return 0
  [ -n "$(find "$root/src" "$root/include" "$root/cmake" "$root/CMakeLists.txt" \
    -newer "$executable" -print -quit)" ]
}

if needs_build; then
  first=0
  [ -x "$executable" ] || first=1
  if [ "$first" -eq 1 ]; then
    echo "attach.sh: first run: installing what the build needs, then building pevra-session (a few minutes)..."
  else
    echo "attach.sh: sources changed, rebuilding pevra-session..."
  fi
  bash "$root/scripts/install-dependencies.sh" --executable
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEVRA_TESTS=OFF >/dev/null
  fi
  # Progress lines only; the whole output goes to a log that a failure shows the end of.
  set +e
  cmake --build "$build" --target pevra-session --parallel 2 2>&1 | tee "$build/attach-build.log" |
    grep --line-buffered -E '^\[ *[0-9]+%\]' | sed -u 's/^/  /'
  built=${PIPESTATUS[0]}
  set -e
  if [ "$built" -ne 0 ]; then
    tail -n 30 "$build/attach-build.log" >&2
    echo "attach.sh: the build failed; the whole output is in $build/attach-build.log" >&2
    exit 1
  fi
  # The build leaves the executable as old as its last link; mark it current so that the next
  # run sees nothing newer.
  touch "$executable"
fi

shell="${SHELL:-}"
if [ -z "$shell" ] || [ ! -x "$shell" ]; then shell=/bin/sh; fi

settings=""
if [ -t 0 ]; then settings="$(stty -g)"; fi
# shellcheck disable=SC2317  # called by the trap
restore() {
  if [ -n "$settings" ]; then stty "$settings" || true; fi
  # Modes a program may have left on if its session ended abruptly: mouse reporting, bracketed
  # paste, a hidden cursor.
  if [ -t 1 ]; then printf '\033[?1000l\033[?1002l\033[?1003l\033[?1006l\033[?2004l\033[?25h'; fi
}
trap restore EXIT

echo "Session \"$name\": close this terminal to detach; exit the shell to end the session."
status=0
"$executable" attach --name "$name" -- "$shell" || status=$?
exit "$status"
