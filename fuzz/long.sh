#!/usr/bin/env bash
# The long fuzzing run, for when there is time to spare: every target for ten minutes by default,
# where CI gives each a few seconds through fuzz/run.sh. The corpus a target grows is kept in
# build/fuzz/corpus/<target>, so a later run goes on from where this one stopped; an input that
# finds a fault is left in build/fuzz/findings/ and the run ends non-zero.
#
#   fuzz/long.sh [seconds per target]     (default 600)
#
# Turn each finding into a regression case: fix the fault, then add the input to the target's
# seed corpus in fuzz/corpus/<target>/ and, where it shows the fault more plainly, a test case.
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/run.sh" "${1:-600}"
