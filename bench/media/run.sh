#!/usr/bin/env bash
# Media benchmark: one publisher (Chromium's fake 640x480 camera, capped at
# about 500 kbit/s) and N subscribers (Chromium pages) in one room of the
# embedded media server, inside a network namespace of its own. Prints the
# video packets each subscriber received against the publisher's, the engine's
# CPU per forwarded stream, and the time from "/rtc" connect to the first
# decoded frame.
#   bench/media/run.sh [subscribers=10] [seconds=20]
# Uses build/release/convoke (scripts/build.sh release) unless CONVOKE_BIN is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CONVOKE_BIN="${CONVOKE_BIN:-$PWD/build/release/convoke}"
export CONVOKE_SOURCE_DIR="$PWD"
[ -x "$CONVOKE_BIN" ] || { echo "build the server first: scripts/build.sh release" >&2; exit 1; }
exec tests/integration/media/netns.sh node bench/media/media.mjs "${1:-10}" "${2:-20}"
