#!/usr/bin/env bash
# Recording benchmark: N meetings recorded at once at 720p30 by the recording
# service the server runs itself, each with a participant chatting. Prints the
# CPU (in cores) and memory of the service's programs per recording while they
# run, and the time from each stop to its finished file.
#   bench/recorder/run.sh [recordings=1] [seconds=30]
# Uses build/release/convoke (scripts/build.sh release) unless CONVOKE_BIN is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CONVOKE_BIN="${CONVOKE_BIN:-$PWD/build/release/convoke}"
export CONVOKE_SOURCE_DIR="$PWD"
[ -x "$CONVOKE_BIN" ] || { echo "build the server first: scripts/build.sh release" >&2; exit 1; }
exec node bench/recorder/recorder.mjs "${1:-1}" "${2:-30}"
