#!/usr/bin/env bash
# The continuity benchmark of the helper paths on the stand-in: what a stall costs each, one table.
#   scripts/continuity-bench.sh [--seconds S] [--paths tap48,tap44,source44,monitor,nested,passthru] [--drift PPM]
# Default: every path, 21 s of speech-like noise per run, equal clocks; per path a run with the
# machine's own stalls only, one with 50 ms holds and one with 500 ms holds.
# Builds the benchmark first (TIDEWELL_BUILD_DIR, default build/). Prints the machine's load
# beside the figures: a loaded machine misses cycles that an idle one does not.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TIDEWELL_BUILD_DIR:-$here/build}
cmake --build "$build" --target continuity_bench -j "${TIDEWELL_JOBS:-4}" >/dev/null
echo "load before: $(uptime)"
"$here/scripts/private-shm" "$build/bin/continuity_bench" "$@"
echo "load after:  $(uptime)"
