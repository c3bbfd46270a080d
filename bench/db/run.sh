#!/usr/bin/env bash
# The persistence benchmark (not part of the tests), on SQLite (a temporary
# file) and on a throw-away PostgreSQL server on loopback:
#
#   1. participant seats inserted and read back by join key through
#      pkg/sqldb (AddParticipant / GetParticipant, as "Join" and the room's
#      admission call them) against raw prepared statements with the same SQL
#      on the same database in the same run (and, to explain a gap, the raw
#      loop preparing its statement for every row); rows/s, layer/raw and the
#      client's CPU time per row, medians;
#   2. 1000 departures within one second through the connection-status
#      writer, then 1000 mixed rejoins and departures, and the number of
#      UPDATE statements the database executed for each burst.
#
#   BUILD=1 bench/db/run.sh          # configures build-bench-db if needed, builds bench_db, runs
#   bench/db/run.sh                  # runs build-bench-db/bench/db/bench_db as it is
#   bench/db/run.sh path/to/bench_db
#
# Settings (environment): ROWS seats per run (1000), RUNS (5), DEPARTURES (1000).
# The server code's log lines go to a file, kept (and named) only when a step fails.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="$ROOT/build-bench-db"
BIN=${1:-$BUILD_DIR/bench/db/bench_db}
ROWS=${ROWS:-1000}
RUNS=${RUNS:-5}
DEPARTURES=${DEPARTURES:-1000}

if [ "${BUILD:-0}" = 1 ]; then
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCONVOKE_SANITIZE=OFF -DCONVOKE_TESTS=OFF -DCONVOKE_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" -j2 bench_db >&2
  BIN=$BUILD_DIR/bench/db/bench_db
fi
[ -x "$BIN" ] || { echo "no bench_db at $BIN (BUILD=1 $0 builds it)" >&2; exit 1; }

# shellcheck source=../../scripts/test-services.sh
source "$ROOT/scripts/test-services.sh"
TEST_SERVICES_DIR=$(mktemp -d /tmp/convoke-bench-db.XXXXXX)
chmod 755 "$TEST_SERVICES_DIR"
WORK=$(mktemp -d /tmp/convoke-bench-db-work.XXXXXX)
LOG="$WORK/server-code.log"
cleanup() {
  local status=$?
  stop_test_services || true
  if [ "$status" -eq 0 ]; then
    rm -rf "$WORK"
  else
    rm -f "$WORK"/*.db "$WORK"/*.db-wal "$WORK"/*.db-shm
    echo "failed; log of the server code: $LOG" >&2
  fi
}
trap cleanup EXIT

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

start_postgres
PG="$CONVOKE_TEST_POSTGRES"

"$BIN" seats sqlite3 "$WORK/seats.db" "$ROWS" "$RUNS" 2>>"$LOG"
"$BIN" seats postgres "$PG" "$ROWS" "$RUNS" 2>>"$LOG"
"$BIN" departures sqlite3 "$WORK/departures.db" "$DEPARTURES" 2>>"$LOG"
"$BIN" departures postgres "$PG" "$DEPARTURES" 2>>"$LOG"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
