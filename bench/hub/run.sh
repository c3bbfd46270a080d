#!/usr/bin/env bash
# Hub benchmarks, each beside the ws peer (ws-peer.mjs, Node's `ws` library)
# measured in the same run:
#
#   1. fan-out: one channel, SUBSCRIBERS subscribers on the Protobuf framing,
#      one publisher of PAYLOAD-byte publications keeping WINDOW publications
#      in flight: deliveries per second and p99 delivery latency;
#   2. footprint: CLIENTS idle connected (and, on the hub, subscribed) clients:
#      growth of the server's resident memory per connection.
#
# The window keeps the server saturated without flooding it: 256 publications
# in flight are at most 256 frames (about 23 KiB) queued per subscriber, far
# below the 1 MiB a client may have waiting; the p99 latency is mostly that
# queue (Little's law), so a smaller WINDOW shows lower latency and fewer
# deliveries per second.
#
# Each measurement runs RUNS times against fresh servers; the medians are
# printed last. Nothing is built unless BUILD=1:
#
#   cmake -S . -B build-bench-hub -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DCONVOKE_SANITIZE=OFF -DCONVOKE_TESTS=OFF -DCONVOKE_BENCH=ON
#   ninja -C build-bench-hub bench_hub_server bench_hub_load
#   bench/hub/run.sh [build-dir]
#
# Settings (environment): RUNS (5), DURATION seconds per fan-out run (5), WARMUP (1),
# SUBSCRIBERS (1000), PAYLOAD (64), WINDOW (256), CLIENTS (10000),
# LOAD_THREADS (1), ONLY (fanout|footprint, both when empty).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/hub"
BUILD_DIR=${1:-$ROOT/build-bench-hub}
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
SUBSCRIBERS=${SUBSCRIBERS:-1000}
PAYLOAD=${PAYLOAD:-64}
WINDOW=${WINDOW:-256}
CLIENTS=${CLIENTS:-10000}
LOAD_THREADS=${LOAD_THREADS:-1}
ONLY=${ONLY:-}
SERVER="$BUILD_DIR/bench/hub/bench_hub_server"
LOAD="$BUILD_DIR/bench/hub/bench_hub_load"

if [ "${BUILD:-0}" = 1 ]; then
  ninja -C "$BUILD_DIR" -j2 bench_hub_server bench_hub_load
fi
for bin in "$SERVER" "$LOAD"; do
  [ -x "$bin" ] || { echo "missing $bin (build bench_hub_server and bench_hub_load, or BUILD=1)" >&2; exit 1; }
done
command -v node >/dev/null || { echo "node is needed for the ws peer" >&2; exit 1; }
[ -d "$ROOT/node_modules/ws" ] || { echo "node_modules/ws is missing (npm install)" >&2; exit 1; }

# Ten thousand connections on each side, plus the servers' own descriptors.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((CLIENTS + 100)) ]; then
  echo "ulimit -n is $(ulimit -n); CLIENTS=$CLIENTS needs more" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/convoke-bench-hub.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# start NAME COMMAND...: starts a server printing "listening on <port>";
# sets STARTED_PID and STARTED_PORT.
start() {
  local name=$1
  shift
  "$@" >"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  for _ in $(seq 100); do
    STARTED_PORT=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$WORK/$name.log")
    [ -n "$STARTED_PORT" ] && return 0
    kill -0 "$STARTED_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$WORK/$name.log" >&2
  exit 1
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

load_note() {
  echo "machine: $(nproc) cores, $(uptime | sed 's/.*load average/load average/')"
}

load_note
echo "top processes:"
ps -eo pcpu,comm --sort=-pcpu | sed -n '2,6p'
echo

if [ -z "$ONLY" ] || [ "$ONLY" = fanout ]; then
  echo "== fan-out: $SUBSCRIBERS subscribers, ${PAYLOAD}-byte publications, window $WINDOW, ${DURATION}s x $RUNS runs"
  for run in $(seq "$RUNS"); do
    start hub "$SERVER" --port 0
    hub_pid=$STARTED_PID hub_port=$STARTED_PORT
    start peer node "$HERE/ws-peer.mjs" 0
    peer_pid=$STARTED_PID peer_port=$STARTED_PORT
    "$LOAD" fanout --hub-port "$hub_port" --hub-pid "$hub_pid" --peer-port "$peer_port" --peer-pid "$peer_pid" \
      --subscribers "$SUBSCRIBERS" --payload "$PAYLOAD" --window "$WINDOW" --warmup "$WARMUP" \
      --seconds "$DURATION" --threads "$LOAD_THREADS" | sed "s/^RESULT /RESULT run=$run /" | tee -a "$WORK/results" || true
    stop "$hub_pid"
    stop "$peer_pid"
  done
  echo
fi

if [ -z "$ONLY" ] || [ "$ONLY" = footprint ]; then
  echo "== footprint: $CLIENTS idle clients x $RUNS runs"
  for run in $(seq "$RUNS"); do
    start hub "$SERVER" --port 0
    "$LOAD" footprint --port "$STARTED_PORT" --pid "$STARTED_PID" --clients "$CLIENTS" --threads "$LOAD_THREADS" |
      sed "s/^RESULT /RESULT run=$run /" | tee -a "$WORK/results" || true
    stop "$STARTED_PID"
    start peer node "$HERE/ws-peer.mjs" 0
    "$LOAD" footprint --port "$STARTED_PORT" --pid "$STARTED_PID" --peer 1 --clients "$CLIENTS" \
      --threads "$LOAD_THREADS" | sed "s/^RESULT /RESULT run=$run /" | tee -a "$WORK/results" || true
    stop "$STARTED_PID"
  done
  echo
fi

load_note
python3 - "$WORK/results" <<'PY'
import statistics, sys

rows = []
for line in open(sys.argv[1]):
    if not line.startswith("RESULT "):
        continue
    words = line.split()
    row = {"kind": words[2]}
    for word in words[1:]:
        if "=" in word:
            key, value = word.split("=", 1)
            row[key] = value
    rows.append(row)

def median(kind, server, key):
    values = [float(r[key]) for r in rows if r["kind"] == kind and r.get("server") == server and key in r]
    return (statistics.median(values), len(values)) if values else (None, 0)

print("== medians")
failed = [r for r in rows if "error" in r]
for r in failed:
    print(f"failed: {r['kind']} {r['server']} run {r['run']}: {r['error']}")

hub, n = median("fanout", "hub", "deliveries_per_s")
if hub is not None:
    peer, _ = median("fanout", "peer", "deliveries_per_s")
    hub_p99, _ = median("fanout", "hub", "p99_us")
    peer_p99, _ = median("fanout", "peer", "p99_us")
    hub_cpu, _ = median("fanout", "hub", "server_cpu_us_per_delivery")
    peer_cpu, _ = median("fanout", "peer", "server_cpu_us_per_delivery")
    print(f"fan-out  hub : {hub:12,.0f} deliveries/s  p99 {hub_p99 / 1000:8.1f} ms  "
          f"server CPU {hub_cpu:.2f} us/delivery  ({n} runs; goal >= 1,000,000/s)")
    if peer is not None:
        print(f"fan-out  peer: {peer:12,.0f} deliveries/s  p99 {peer_p99 / 1000:8.1f} ms  "
              f"server CPU {peer_cpu:.2f} us/delivery")
        print(f"fan-out  ratio hub/peer: {hub / peer:.2f}x  (goal >= 4x)")

hub, n = median("footprint", "hub", "kib_per_connection")
if hub is not None:
    peer, _ = median("footprint", "peer", "kib_per_connection")
    print(f"footprint hub : {hub:6.2f} KiB per connection  ({n} runs; goal <= 16 KiB)")
    if peer is not None:
        print(f"footprint peer: {peer:6.2f} KiB per connection")
PY
