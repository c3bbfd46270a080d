#!/usr/bin/env bash
# Live-meeting load against a release build of the server on SQLite (or the
# throw-away PostgreSQL of scripts/test-services.sh with DB=postgres), over
# loopback (not part of the tests): MEETINGS meetings of PARTICIPANTS
# participants on "/wsroom" (Protobuf framing, binary envelopes, use_json off),
# each participant posting a public chat message every INTERVAL_MS, spread
# evenly. After WARMUP seconds, MEASURE seconds are measured: post-to-delivery
# time at every participant (p50, p99), server CPU (utime + stime of
# /proc/<pid>/stat over the window, in cores), server resident memory per
# participant (VmRSS joined minus VmRSS before connecting, / participants), and
# the load generator's own CPU.
#
# Every run starts a fresh server in a temporary directory with its own
# config.yml and database; the medians of RUNS runs are printed last. Every
# post is also stored by a background task of the server: the rows stored of
# the posts sent are printed too.
#
#   scripts/build.sh bench          (or ninja -C <bench tree> convoke bench_meeting)
#   bench/meeting/run.sh [path/to/convoke [path/to/bench_meeting]]
#
# Without arguments both come from build/bench, else from build-bench-meeting.
#
# Settings (environment): RUNS (3), MEETINGS (200), PARTICIPANTS (25),
# INTERVAL_MS (2000), WARMUP seconds (10), MEASURE seconds (30),
# DB (sqlite | postgres), LOAD_NICE (-10), WORKLOAD (chat | board: only the
# first DRAWERS (2) participants of each meeting post, each post a whiteboard
# update of UPDATE_BYTES (200) bytes; bench/whiteboard/run.sh sets these).
#
# The participants share the server's two cores here, in one thread of the
# load generator against the server's many. Left at the same priority, that
# thread waits behind the server's threads and its own wait counts as
# delivery time, which participants on machines of their own never see. So
# the load generator runs at niceness LOAD_NICE (when allowed to; LOAD_NICE=0
# measures both at the same priority).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TREE=$ROOT/build/bench
[ -x "$TREE/bench/meeting/bench_meeting" ] || TREE=$ROOT/build-bench-meeting
BIN=${1:-$TREE/convoke}
LOAD=${2:-$TREE/bench/meeting/bench_meeting}
RUNS=${RUNS:-3}
MEETINGS=${MEETINGS:-200}
PARTICIPANTS=${PARTICIPANTS:-25}
INTERVAL_MS=${INTERVAL_MS:-2000}
WARMUP=${WARMUP:-10}
MEASURE=${MEASURE:-30}
DB=${DB:-sqlite}
LOAD_NICE=${LOAD_NICE:--10}
WORKLOAD=${WORKLOAD:-chat}
DRAWERS=${DRAWERS:-2}
UPDATE_BYTES=${UPDATE_BYTES:-200}
# Raising priority needs the right to; without it the generator runs as is.
[ "$(nice -n "$LOAD_NICE" nice 2>/dev/null)" = "$LOAD_NICE" ] || LOAD_NICE=0
SECRET=bench-meeting-secret

[ -x "$BIN" ] || { echo "no server executable at $BIN (build the release target convoke first)" >&2; exit 1; }
[ -x "$LOAD" ] || { echo "no load generator at $LOAD (build the target bench_meeting first)" >&2; exit 1; }
for tool in curl python3; do  # sqlite3 is optional: the stored chat count
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

# One descriptor per connection on each side, plus the server's own.
ulimit -n "$(ulimit -Hn)"
need=$((MEETINGS * PARTICIPANTS + 200))
[ "$(ulimit -n)" -ge "$need" ] || { echo "needs $need open files, the limit is $(ulimit -n)" >&2; exit 1; }

case "$DB" in
  sqlite) ;;
  postgres)
    # shellcheck source=../../scripts/test-services.sh
    source "$ROOT/scripts/test-services.sh"
    TEST_SERVICES_DIR=$(mktemp -d /tmp/convoke-bench-meeting-pg.XXXXXX)
    chmod 755 "$TEST_SERVICES_DIR"
    ;;
  *) echo "DB is sqlite or postgres" >&2; exit 2 ;;
esac

WORK=""
SERVER_PID=""
stop_server() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=""
}
cleanup() {
  stop_server
  [ -z "$WORK" ] || rm -rf "$WORK"
  [ "$DB" != postgres ] || stop_test_services || true
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

if [ "$DB" = postgres ]; then
  start_postgres
  PG_BIN=$CONVOKE_TEST_POSTGRES_BIN
fi

# The database of one run: driver, connection string, and a query for the
# number of stored chat rows.
DB_RUN=0
new_database() {
  DB_RUN=$((DB_RUN + 1))
  if [ "$DB" = postgres ]; then
    "$PG_BIN/psql" "$CONVOKE_TEST_POSTGRES" -qc "CREATE DATABASE bench_meeting_$DB_RUN" >/dev/null
    DRIVER=postgres
    CONNECTION=${CONVOKE_TEST_POSTGRES/dbname=convoke_test/dbname=bench_meeting_$DB_RUN}
  else
    DRIVER=sqlite3
    CONNECTION=convoke.db
  fi
}
chat_rows() {
  if [ "$DB" = postgres ]; then
    "$PG_BIN/psql" "$CONNECTION" -tAc 'SELECT count(*) FROM "Chat"' 2>/dev/null || echo 0
  elif command -v sqlite3 >/dev/null; then
    sqlite3 -cmd '.timeout 2000' "$WORK/convoke.db" 'SELECT count(*) FROM "Chat"' 2>/dev/null || echo 0
  fi
}

start_server() {
  WORK=$(mktemp -d /tmp/convoke-bench-meeting.XXXXXX)
  PORT=$(free_port)
  new_database
  mkdir -p "$WORK/dist"
  cat >"$WORK/config.yml" <<EOF
override_environment_variable: false
port: "$PORT"
auto_ssl: false
use_json: false
driver_name: "$DRIVER"
connection_string: "$CONNECTION"
api_secret: "$SECRET"
max_user_count_in_room: $PARTICIPANTS
admin_password: "bench-admin"
sfu_server:
  internal: false
  url: "ws://127.0.0.1:7880"
  apikey: "bench"
  secret: "bench-signing-secret"
whiteboard:
  optimized: false
  optimized_type: "node"
  optimized_interval: 30
EOF
  (cd "$WORK" && exec "$BIN" >"$WORK/server.log" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null -X POST --data '{"Type":"ClientBuildVersion"}' "http://127.0.0.1:$PORT/api" && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "server exited:" >&2; cat "$WORK/server.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "server did not answer on port $PORT" >&2
  exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -nE "s/.* $1=([^ ]+).*/\1/p" <<<" $2"; }

echo "load: $MEETINGS meetings x $PARTICIPANTS participants, a post every ${INTERVAL_MS} ms each," \
  "warm-up ${WARMUP}s, measured ${MEASURE}s, $RUNS runs, database $DB" >&2
echo "server: $BIN; load generator: $LOAD at niceness $LOAD_NICE" >&2
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2

results=()
for run in $(seq 1 "$RUNS"); do
  echo "run $run" >&2
  start_server
  out=$(nice -n "$LOAD_NICE" "$LOAD" --port "$PORT" --secret "$SECRET" --server-pid "$SERVER_PID" --meetings "$MEETINGS" \
    --participants "$PARTICIPANTS" --interval-ms "$INTERVAL_MS" --warmup "$WARMUP" --measure "$MEASURE" \
    --workload "$WORKLOAD" --drawers "$DRAWERS" --update-bytes "$UPDATE_BYTES" \
    2> >(sed 's/^/  /' >&2)) || { echo "load generator failed; server log tail:" >&2; tail -n 20 "$WORK/server.log" >&2; exit 1; }
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server died during the run:" >&2; tail -n 20 "$WORK/server.log" >&2; exit 1; }
  result=$(grep '^RESULT ' <<<"$out" | tail -n 1)
  [ -n "$result" ] || { echo "no result from the load generator" >&2; exit 1; }
  # Every post is also stored by a background task: how far behind the
  # database was when the load stopped (waiting at most a minute).
  if [ "$WORKLOAD" = chat ] && [ -n "$(chat_rows)" ]; then
    posts_total=$(field posts_total "$result")
    stored=0
    started=$(date +%s.%N)
    for _ in $(seq 1 120); do
      stored=$(chat_rows)
      [ "$stored" -ge "$posts_total" ] && break
      sleep 0.5
    done
    behind=$(python3 -c "import time; print(f'{time.time() - $started:.1f}')")
    echo "  chat rows stored: $stored of $posts_total posts, ${behind}s after the load stopped" >&2
    result="$result stored=$stored"
  fi
  results+=("$result")
  stop_server
  rm -rf "$WORK"
  WORK=""
done

med() { for r in "${results[@]}"; do field "$1" "$r"; done | median; }
p50=$(med p50_ms)
p99=$(med p99_ms)
cpu=$(med server_cpu)
load_cpu=$(med load_cpu)
rss=$(med rss_kib_per_participant)
growth=$(med chat_growth_mib)
other=$(med other_cpu)
echo
if [ "$WORKLOAD" = board ]; then
  what="$DRAWERS of them drawing, a whiteboard update of $UPDATE_BYTES bytes every ${INTERVAL_MS} ms each"
else
  what="a public chat post every ${INTERVAL_MS} ms each"
fi
echo "Live meetings: $MEETINGS x $PARTICIPANTS participants, $what, $DB (medians of $RUNS runs)"
echo "post to delivery p50:          $p50 ms"
echo "post to delivery p99:          $p99 ms (goal < 50)"
echo "server CPU:                    $cpu cores (goal < 1)"
echo "server memory per participant: $rss KiB (VmRSS joined - before connecting)"
echo "server memory growth in chat:  $growth MiB (VmRSS after the chat - joined: chat history, pending writes)"
echo "load generator CPU:            $load_cpu cores"
echo "other processes' CPU:          $other cores meanwhile"
if python3 -c "import sys; sys.exit(0 if $other > 0.2 else 1)"; then
  echo "warning: other work ran during the measurements; take the figures again on a quiet machine"
fi
for r in "${results[@]}"; do
  line="deliveries: $(field deliveries "$r") of $(field expected "$r") expected, connections closed $(field closed "$r")"
  stored=$(field stored "$r")
  [ -z "$stored" ] || line="$line, chat rows stored $stored of $(field posts_total "$r")"
  echo "$line"
done
