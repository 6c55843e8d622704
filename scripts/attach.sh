#!/usr/bin/env bash
# Attaches this terminal to a session that outlives it, running your $SHELL (or /bin/sh).
#
#   scripts/attach.sh [NAME]      NAME is the session, "default" when not given
#
# Installs what is missing, builds the release preset, then runs `pevra-session attach`. Close the
# terminal to detach; run the same command again to come back to the same shell and its screen.
# Exit the shell to end the session. The client leaves its terminal raw, because an embedding
# view closes with it; here the terminal stays open, so its settings are saved and put back.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="${1:-default}"
if [ $# -gt 1 ]; then
  echo "usage: scripts/attach.sh [NAME]" >&2
  exit 64
fi
case "$name" in
  "" | . | .. | */*)
    echo "attach.sh: a session name is one file name, not \"$name\"" >&2
    exit 64
    ;;
esac

cd "$root"
bash scripts/install-dependencies.sh
cmake --preset release >/dev/null
cmake --build --preset release --target pevra-session >/dev/null
executable="$root/build/release/pevra-session"

# The same rule as SessionPaths(folder, name): a per-user private folder, and the fallback folder
# when the socket's path would not fit a Unix-domain address.
fallback="/tmp/pevra-session-$(id -u)"
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
  folder="$XDG_RUNTIME_DIR/pevra-session"
else
  folder="$fallback"
fi
if [ "$(printf '%s' "$folder/$name.sock" | LC_ALL=C wc -c)" -gt 100 ]; then
  folder="$fallback"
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
"$executable" attach --socket "$folder/$name.sock" --note "$folder/$name.json" \
  --program shell -- "$shell" || status=$?
exit "$status"
