#!/usr/bin/env bash
# The whiteboard load (not part of the tests), against a release build:
#  1. latency: MEETINGS (100) meetings of PARTICIPANTS (10), DRAWERS (2) of
#     them drawing, a Yjs-sized update of UPDATE_BYTES (200) bytes every
#     INTERVAL_MS (100) ms each, Protobuf framing: post-to-delivery p50/p99 at
#     every participant and the server's CPU (bench/meeting's load generator);
#  2. compaction: one page receives UPDATES (10000) real Yjs updates; the bytes
#     a joiner then downloads with compaction off and on (the shipped
#     optimizer, local flavour), against the page's compacted state, and the
#     optimizer's time per compaction of the whole page.
#
#   scripts/build.sh bench
#   bench/whiteboard/run.sh [path/to/convoke [path/to/bench_meeting]]
# SKIP_LATENCY=1 or SKIP_COMPACTION=1 runs one half.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TREE=$ROOT/build/bench
BIN=${1:-$TREE/convoke}
LOAD=${2:-$TREE/bench/meeting/bench_meeting}

if [ -z "${SKIP_LATENCY:-}" ]; then
  WORKLOAD=board MEETINGS=${MEETINGS:-100} PARTICIPANTS=${PARTICIPANTS:-10} DRAWERS=${DRAWERS:-2} \
    UPDATE_BYTES=${UPDATE_BYTES:-200} INTERVAL_MS=${INTERVAL_MS:-100} "$ROOT/bench/meeting/run.sh" "$BIN" "$LOAD"
fi
if [ -z "${SKIP_COMPACTION:-}" ]; then
  echo
  node "$ROOT/bench/whiteboard/compaction.mjs" "$BIN"
fi
