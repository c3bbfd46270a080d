#!/usr/bin/env bash
# The front end's numbers (not part of the tests):
#  1. bundle sizes, gzip level 9: the first script every page loads, and each
#     page's whole script (its chunk and the chunks it imports); the goal for
#     the meeting room: under 300 KiB;
#  2. from opening a seat's link in Chromium on loopback to the meeting's
#     newest chat message shown, 20 times (the goal: under 1 s).
#
#   scripts/build.sh bench
#   bench/web/run.sh [path/to/convoke]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CONVOKE_BIN="${1:-$ROOT/build/bench/convoke}" CONVOKE_SOURCE_DIR="$ROOT" node "$ROOT/bench/web/web.mjs"
