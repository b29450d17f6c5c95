#!/usr/bin/env bash
# Prints, for each failed test case of the last ctest run in a build folder, where it failed and
# the first lines of what it said, a few lines per failure: the log of a whole run is too long to
# read at its end, and a helper's chatter can push a failure's message out of any cut of it.
# Usage: failure-summary.sh BUILD_DIR [MAX_LINES]
set -uo pipefail
log="${1:?build folder}/Testing/Temporary/LastTest.log"
max=${2:-60}
[ -f "$log" ] || exit 0
awk -v max="$max" '
    function say(s) { if (printed < max) print substr(s, 1, 300); printed++ }
    /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
    /^\[ RUN      \] / { testcase = $4 }
    / Failure$/ {
        say("== " test " " testcase ": " $0)
        left = 6
        next
    }
    left > 0 {
        if ($0 ~ /^\[ / || $0 == "") { left = 0; next }
        if ($0 ~ /^(Value of|Expected|Which is):?/) next
        say("   " $0)
        left--
    }
    /^\[  FAILED  \] / && $4 ~ /\./ && !seen[test " " $4]++ { say("!! " test " " $4) }
    END { if (printed > max) print "(" printed - max " more lines in " FILENAME ")" }
' "$log"
