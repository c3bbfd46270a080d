#!/usr/bin/env bash
# Load on the administration API, against a release build and a throw-away
# PostgreSQL server on loopback (not part of the tests):
#
#   1. "GetMeetInfo" of a live meeting, driven by wrk;
#   2. "Join" on PostgreSQL (every call stores a seat), driven by wrk, and in
#      the same run pgbench inserting a row of the seat's shape into the same
#      PostgreSQL server, with as many clients as the server has database
#      sessions. Printed: both rates and their ratio.
#
# Each measurement runs RUNS times; the medians are printed last.
#
#   scripts/build.sh release
#   bench/api/run.sh [path/to/convoke]
#
# Settings (environment): RUNS (5), DURATION seconds per run (10),
# CONNECTIONS for wrk (64), WRK_THREADS (1), PG_CLIENTS for pgbench (16),
# JOIN (1; 0 measures GetMeetInfo only), PERF (a file: the server is
# profiled with perf record -g during the first GetMeetInfo run).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/api"
BIN=${1:-$ROOT/build/release/convoke}
RUNS=${RUNS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-1}
PG_CLIENTS=${PG_CLIENTS:-16}
JOIN=${JOIN:-1}
PERF=${PERF:-}
SECRET=bench-api-secret

[ -x "$BIN" ] || { echo "no server executable at $BIN (build the release target convoke first)" >&2; exit 1; }
for tool in wrk pgbench curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

# shellcheck source=../../scripts/test-services.sh
source "$ROOT/scripts/test-services.sh"
TEST_SERVICES_DIR=$(mktemp -d /tmp/convoke-bench.XXXXXX)
chmod 755 "$TEST_SERVICES_DIR"
WORK=$(mktemp -d /tmp/convoke-bench-work.XXXXXX)
SERVER_PID=""

cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  stop_test_services || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_postgres
PG_BIN=$CONVOKE_TEST_POSTGRES_BIN
PG="$CONVOKE_TEST_POSTGRES"
pg_port=$(sed -E 's/.*port=([0-9]+).*/\1/' <<<"$PG")

PORT=$(free_port)
mkdir -p "$WORK/dist"
cat >"$WORK/config.yml" <<EOF
override_environment_variable: false
port: "$PORT"
auto_ssl: false
use_json: true
driver_name: "postgres"
connection_string: "$PG"
api_secret: "$SECRET"
max_user_count_in_room: 100000
admin_password: "bench-admin"
sfu_server:
  internal: false
  apikey: "bench"
  secret: "bench-signing-secret"
whiteboard:
  optimized: false
  optimized_type: "node"
  optimized_interval: 30
EOF

(cd "$WORK" && exec "$BIN" >"$WORK/server.log" 2>&1) &
SERVER_PID=$!
API="http://127.0.0.1:$PORT/api"
for _ in $(seq 1 200); do
  curl -s -o /dev/null -X POST --data '{"Type":"ClientBuildVersion"}' "$API" && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server exited:" >&2; cat "$WORK/server.log" >&2; exit 1; }
  sleep 0.1
done

# The server switches its log from standard error to its batched file output
# a few seconds after start: measure the server as it runs from then on.
for _ in $(seq 1 100); do
  compgen -G "$WORK/up/logger/*.log" >/dev/null && break
  sleep 0.1
done

call() { curl -s -X POST --data "$1" "$API"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

MEET=$(call "{\"Type\":\"CreateMeet\",\"Secret\":\"$SECRET\",\"Data\":{\"Title\":\"bench\",\"UserCount\":100000}}" | field ID)
# One join loads the meeting into memory: from then on it is live.
[ "$(call "{\"Type\":\"Join\",\"Data\":{\"MeetID\":$MEET,\"UserName\":\"warm up\"}}" | field Status)" = ok ]
[ "$(call "{\"Type\":\"GetMeetInfo\",\"Data\":{\"ID\":$MEET}}" | field Status)" = ok ]

# The same row shape as the seat table, with the same keys and indexes.
"$PG_BIN/psql" "$PG" -qc 'CREATE TABLE bench_seat (LIKE "UserRoom" INCLUDING ALL)' >/dev/null

rate_of() { sed -nE 's/^rate ([0-9.]+).*/\1/p' | tail -n 1; }
errors_of() { sed -nE 's/^rate [0-9.]+ errors ([0-9]+).*/\1/p' | tail -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wrk_run() { # script, label
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$HERE/$1" "$API" -- "$MEET")
  local rate errors
  rate=$(rate_of <<<"$out")
  errors=$(errors_of <<<"$out")
  echo "  $2: $rate req/s, errors $errors" >&2
  echo "$rate"
}

seats_stored() { "$PG_BIN/psql" "$PG" -tAc 'SELECT count(*) FROM "UserRoom"'; }

echo "GetMeetInfo of live meeting $MEET, wrk -t$WRK_THREADS -c$CONNECTIONS, ${DURATION}s x $RUNS" >&2
info_rates=()
for run in $(seq 1 "$RUNS"); do
  perf_pid=""
  if [ -n "$PERF" ] && [ "$run" = 1 ]; then
    perf record -q -g -o "$PERF" -p "$SERVER_PID" -- sleep "$DURATION" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  info_rates+=("$(wrk_run get_meet_info.lua "run $run")")
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
done

info=$(printf '%s\n' "${info_rates[@]}" | median)
if [ "$JOIN" = 0 ]; then
  echo
  echo "GetMeetInfo (live meeting): median $info req/s (goal >= 50000)"
  exit 0
fi

echo "Join on PostgreSQL beside pgbench -c$PG_CLIENTS (same server), ${DURATION}s x $RUNS" >&2
join_rates=()
pg_rates=()
for run in $(seq 1 "$RUNS"); do
  before=$(seats_stored)
  join_rates+=("$(wrk_run join.lua "run $run join")")
  after=$(seats_stored)
  echo "    seats stored: $((after - before))" >&2
  pg_out=$("$PG_BIN/pgbench" -h 127.0.0.1 -p "$pg_port" -U postgres -n -c "$PG_CLIENTS" -j 2 -T "$DURATION" \
    -f "$HERE/insert_seat.sql" convoke_test 2>&1)
  pg_rate=$(sed -nE 's/^tps = ([0-9.]+).*/\1/p' <<<"$pg_out" | head -n 1)
  echo "  run $run pgbench insert: $pg_rate tx/s" >&2
  pg_rates+=("$pg_rate")
done

join=$(printf '%s\n' "${join_rates[@]}" | median)
pg=$(printf '%s\n' "${pg_rates[@]}" | median)
ratio=$(python3 -c "print(f'{$join / $pg:.2f}')")
echo
echo "GetMeetInfo (live meeting): median $info req/s (goal >= 50000)"
echo "Join (PostgreSQL):          median $join req/s"
echo "pgbench seat insert:        median $pg tx/s"
echo "Join / pgbench:             $ratio (goal >= 0.5)"
