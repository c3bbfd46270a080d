#!/usr/bin/env bash
# The upload load (not part of the tests), against a release build:
#  1. one 20 MiB, 50-page PDF uploaded into a meeting of 25 participants: the
#     time from the first byte sent to the file_list broadcast at the last
#     participant, beside `mutool convert` run by hand on the same file in the
#     same run (the goal: the server adds under 10% to the tool's own time);
#  2. 20 uploads of 20 MiB at once: the server's resident memory growth per
#     upload in flight (the goal: under 2 MiB, the bodies go to disk);
#  3. 5 office documents converted at once: all of them announced.
#
#   scripts/build.sh bench
#   bench/upload/run.sh [path/to/convoke]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
node "$ROOT/bench/upload/upload.mjs" "${1:-$ROOT/build/bench/convoke}"
