#!/usr/bin/env bash
# Static files and the reverse proxy of the HTTP front door, against nginx on
# loopback in the same run (not part of the tests):
#
#   1. "dist" files with Accept-Encoding: gzip, a small (1 KiB) and a large
#      (1 MiB) script, from our server ("/" route) and from nginx with gzip on
#      at the same level (6) as ours. nginx compresses on every request while we
#      compress once and keep the bytes, so nginx is also measured with
#      gzip_static over files compressed ahead of time ("nginx-pre"), the way a
#      deployment would serve large assets from it;
#   2. the proxy path: nginx serving the small file as the upstream of our
#      external-file-server route ("/fs/<id>/", the prefix stripped), against
#      wrk straight at that upstream; and, as the peer for this path, nginx
#      itself as the proxy (proxy_pass with kept upstream connections).
#
# Beside the rates, the CPU time our server and nginx's workers spent per
# request: on a shared machine the rates move with the load, the cost per
# request much less.
#
# nginx runs with as many worker processes as our server has threads (one per
# core), sendfile on, access_log off, keep-alive without a request cap. Our
# server's log goes to a file, as in a deployment. Each case runs RUNS times,
# interleaved; the medians and the ratios are printed last.
#
#   scripts/build.sh release
#   bench/http/run.sh [path/to/convoke]
#
# Settings (environment): RUNS (3), DURATION seconds per run (10), CONNECTIONS
# for wrk (64), WRK_THREADS (1), NGINX_WORKERS (number of cores), PRECOMPRESSED
# (1: also measure nginx with gzip_static; 0: skip it), PROFILE (a case name
# such as ours-small or proxied: perf record on our server during that case's
# first run, report in the work directory, which is then kept).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/http"
BIN=${1:-$ROOT/build/release/convoke}
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-1}
CORES=$(nproc)
NGINX_WORKERS=${NGINX_WORKERS:-$CORES}
PRECOMPRESSED=${PRECOMPRESSED:-1}
PROFILE=${PROFILE:-}
FS_ID=bench

[ -x "$BIN" ] || { echo "no server executable at $BIN (build the release target convoke first)" >&2; exit 1; }
BIN=$(realpath "$BIN")
if ! command -v nginx >/dev/null; then
  echo "nginx is needed: apt-get install -y nginx-light" >&2
  exit 1
fi
for tool in wrk curl gzip python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
if [ -n "$PROFILE" ]; then
  command -v perf >/dev/null || { echo "PROFILE needs perf" >&2; exit 1; }
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

WORK=$(mktemp -d /tmp/convoke-bench-http.XXXXXX)
SERVER_PID=""
NGINX_PID=""
cleanup() {
  for pid in "$SERVER_PID" "$NGINX_PID"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "$PROFILE" ]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# The files: the same bytes for our server and nginx; a copy with .gz files
# beside it for gzip_static.
python3 "$HERE/make_dist.py" "$WORK/dist"
mkdir -p "$WORK/up" "$WORK/dist-pre"
cp "$WORK/dist/"* "$WORK/dist-pre/"
for file in "$WORK/dist-pre/"*.js; do gzip -6 -k -n "$file"; done

PORT=$(free_port)
NGINX_PORT=$(free_port)
PRE_PORT=$(free_port)
UP_PORT=$(free_port)
NGINX_PROXY_PORT=$(free_port)

cat >"$WORK/config.yml" <<EOF
override_environment_variable: false
port: "$PORT"
auto_ssl: false
use_json: true
driver_name: "sqlite3"
connection_string: "convoke.db"
api_secret: "bench-http-secret"
admin_password: "bench-admin"
upload_file:
  external_file_server: true
  external_file_server_id: "$FS_ID"
  external_file_server_url: "http://127.0.0.1:$UP_PORT"
  path: "up"
sfu_server:
  internal: false
  apikey: "bench"
  secret: "bench-signing-secret"
whiteboard:
  optimized: false
  optimized_type: "node"
  optimized_interval: 30
EOF

mkdir -p "$WORK/nginx"
user_line=""
# A master started as root would hand the workers to "nobody".
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$WORK/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes $NGINX_WORKERS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  gzip on;
  gzip_comp_level 6;
  gzip_vary on;
  gzip_types application/javascript text/javascript text/css;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/dist;
  }
  server {
    listen 127.0.0.1:$PRE_PORT;
    root $WORK/dist-pre;
    gzip_static on;
  }
  # The upstream of the proxy path.
  server {
    listen 127.0.0.1:$UP_PORT;
    root $WORK/dist;
  }
  # nginx as the proxy to the same upstream, with kept upstream connections:
  # what the proxy path costs a proxy built for it, on this machine.
  upstream bench_upstream {
    server 127.0.0.1:$UP_PORT;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$NGINX_PROXY_PORT;
    location /fs/$FS_ID/ {
      proxy_pass http://bench_upstream/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF

nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!
(cd "$WORK" && exec "$BIN" >"$WORK/server.log" 2>&1) &
SERVER_PID=$!

wait_for() { # url, pid, log
  for _ in $(seq 1 200); do
    curl -sf -o /dev/null "$1" && return 0
    kill -0 "$2" 2>/dev/null || { echo "exited before answering $1:" >&2; cat "$3" >&2; exit 1; }
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for "http://127.0.0.1:$NGINX_PORT/small.js" "$NGINX_PID" "$WORK/nginx/error.log"
wait_for "http://127.0.0.1:$UP_PORT/small.js" "$NGINX_PID" "$WORK/nginx/error.log"
wait_for "http://127.0.0.1:$PORT/small.js" "$SERVER_PID" "$WORK/server.log"

OURS="http://127.0.0.1:$PORT"
NGINX="http://127.0.0.1:$NGINX_PORT"
PRE="http://127.0.0.1:$PRE_PORT"
UP="http://127.0.0.1:$UP_PORT"

# Every case must answer 200 with the gzip coding and the file's bytes; this
# also fills our gzip cache before anything is timed.
check() { # url, file, gzip expected (1/0)
  local headers="$WORK/check.headers" body="$WORK/check.body"
  curl -s -H 'Accept-Encoding: gzip' -D "$headers" -o "$body" "$1"
  grep -q '^HTTP/1.1 200' "$headers" || { echo "$1: not 200:" >&2; cat "$headers" >&2; exit 1; }
  if [ "$3" = 1 ]; then
    grep -qi '^content-encoding: gzip' "$headers" || { echo "$1: not gzip:" >&2; cat "$headers" >&2; exit 1; }
    gzip -dc "$body" | cmp -s - "$WORK/dist/$2" || { echo "$1: wrong bytes" >&2; exit 1; }
  fi
  stat -c %s "$body"
}
declare -A URL=(
  [ours-small]="$OURS/small.js" [nginx-small]="$NGINX/small.js" [pre-small]="$PRE/small.js"
  [ours-large]="$OURS/large.js" [nginx-large]="$NGINX/large.js" [pre-large]="$PRE/large.js"
  [proxied]="$OURS/fs/$FS_ID/small.js" [direct]="$UP/small.js"
  [nginx-proxied]="http://127.0.0.1:$NGINX_PROXY_PORT/fs/$FS_ID/small.js"
)
declare -A FILE=(
  [ours-small]=small.js [nginx-small]=small.js [pre-small]=small.js
  [ours-large]=large.js [nginx-large]=large.js [pre-large]=large.js
  [proxied]=small.js [direct]=small.js [nginx-proxied]=small.js
)
CASES=(ours-small nginx-small)
[ "$PRECOMPRESSED" = 1 ] && CASES+=(pre-small)
CASES+=(ours-large nginx-large)
[ "$PRECOMPRESSED" = 1 ] && CASES+=(pre-large)
CASES+=(proxied direct nginx-proxied)
declare -A BYTES
for name in "${CASES[@]}"; do BYTES[$name]=$(check "${URL[$name]}" "${FILE[$name]}" 1); done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# CPU time (clock ticks) of processes: our server, or nginx's workers.
TICK=$(getconf CLK_TCK)
NGINX_WORKER_PIDS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
cpu_ticks() { local total=0 pid; for pid in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done; echo "$total"; }
per_request() { python3 -c "print(f'{($2) * 1e6 / $TICK / max($1, 1):.1f}')"; } # requests, ticks -> µs

declare -A RATES OUR_CPU NGINX_CPU
wrk_run() { # case, run
  local out rate errors non2xx requests perf_pid="" ours0 nginx0 ours nginx
  if [ "$PROFILE" = "$1" ] && [ "$2" = 1 ]; then
    # The release build has no frame pointers: DWARF call graphs.
    perf record -F 999 --call-graph dwarf,16384 -o "$WORK/perf.data" -p "$SERVER_PID" -- sleep "$DURATION" \
      >"$WORK/perf.log" 2>&1 &
    perf_pid=$!
  fi
  # shellcheck disable=SC2086
  ours0=$(cpu_ticks "$SERVER_PID"); nginx0=$(cpu_ticks $NGINX_WORKER_PIDS)
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" -H 'Accept-Encoding: gzip' "${URL[$1]}")
  # shellcheck disable=SC2086
  ours=$(($(cpu_ticks "$SERVER_PID") - ours0)); nginx=$(($(cpu_ticks $NGINX_WORKER_PIDS) - nginx0))
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" || true
    {
      echo "# self time by symbol"
      perf report -i "$WORK/perf.data" --no-children --sort sym -g none --percent-limit 0.3 --stdio 2>/dev/null
      echo "# time including callees"
      perf report -i "$WORK/perf.data" --children --sort sym -g none --percent-limit 1 --stdio 2>/dev/null
    } >"$WORK/perf.txt" || true
    echo "  perf report: $WORK/perf.txt" >&2
  fi
  rate=$(sed -nE 's/^Requests\/sec: *([0-9.]+).*/\1/p' <<<"$out")
  requests=$(sed -nE 's/^ *([0-9]+) requests in .*/\1/p' <<<"$out")
  errors=$(sed -nE 's/^ *Socket errors: (.*)/\1/p' <<<"$out")
  non2xx=$(sed -nE 's/^ *Non-2xx or 3xx responses: ([0-9]+).*/\1/p' <<<"$out")
  RATES[$1]+="$rate "
  OUR_CPU[$1]+="$(per_request "$requests" "$ours") "
  NGINX_CPU[$1]+="$(per_request "$requests" "$nginx") "
  printf '  run %s %-13s %10s req/s, CPU per request: ours %s us, nginx %s us%s%s\n' "$2" "$1" "$rate" \
    "$(per_request "$requests" "$ours")" "$(per_request "$requests" "$nginx")" \
    "${errors:+, socket errors: $errors}" "${non2xx:+, non-2xx: $non2xx}" >&2
}

echo "load before measuring: $(uptime | sed 's/.*load average/load average/')" >&2
echo "wrk -t$WRK_THREADS -c$CONNECTIONS, ${DURATION}s x $RUNS; nginx $(nginx -v 2>&1 | sed 's/.*\///') with $NGINX_WORKERS workers; our server: one thread per core ($CORES)" >&2
for run in $(seq 1 "$RUNS"); do
  for name in "${CASES[@]}"; do wrk_run "$name" "$run"; done
done
LOAD_AFTER=$(uptime | sed 's/.*load average/load average/')

median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }
declare -A MEDIAN
for name in "${CASES[@]}"; do MEDIAN[$name]=$(median_of "${RATES[$name]}"); done
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
verdict() { python3 -c "print('met' if $1 >= $2 else 'MISSED')"; }

echo
echo "Medians of $RUNS runs of ${DURATION}s, wrk -t$WRK_THREADS -c$CONNECTIONS, Accept-Encoding: gzip"
echo "(load $LOAD_AFTER; CPU: microseconds of process time per request)"
printf '%-44s %10s %10s %9s %9s\n' "case" "req/s" "gzip bytes" "our CPU" "nginx CPU"
row() {
  printf '%-44s %10s %10s %9s %9s\n' "$1" "${MEDIAN[$2]}" "${BYTES[$2]}" \
    "$(median_of "${OUR_CPU[$2]}")" "$(median_of "${NGINX_CPU[$2]}")"
}
row "small.js (1 KiB), ours" ours-small
row "small.js (1 KiB), nginx gzip on" nginx-small
[ "$PRECOMPRESSED" = 1 ] && row "small.js (1 KiB), nginx gzip_static" pre-small
row "large.js (1 MiB), ours" ours-large
row "large.js (1 MiB), nginx gzip on" nginx-large
[ "$PRECOMPRESSED" = 1 ] && row "large.js (1 MiB), nginx gzip_static" pre-large
row "small.js through /fs/$FS_ID/ (ours -> nginx)" proxied
row "small.js straight from the upstream nginx" direct
row "small.js through nginx proxy_pass (peer)" nginx-proxied
echo
small=$(ratio "${MEDIAN[ours-small]}" "${MEDIAN[nginx-small]}")
large=$(ratio "${MEDIAN[ours-large]}" "${MEDIAN[nginx-large]}")
proxy=$(ratio "${MEDIAN[proxied]}" "${MEDIAN[direct]}")
echo "small ours/nginx:          $small (goal >= 0.8: $(verdict "$small" 0.8))"
echo "large ours/nginx:          $large (goal >= 0.8: $(verdict "$large" 0.8))"
if [ "$PRECOMPRESSED" = 1 ]; then
  echo "small ours/nginx-pre:      $(ratio "${MEDIAN[ours-small]}" "${MEDIAN[pre-small]}")"
  echo "large ours/nginx-pre:      $(ratio "${MEDIAN[ours-large]}" "${MEDIAN[pre-large]}")"
fi
echo "proxied/direct:            $proxy (goal >= 0.5: $(verdict "$proxy" 0.5))"
echo "nginx proxied/direct:      $(ratio "${MEDIAN[nginx-proxied]}" "${MEDIAN[direct]}") (the same path through nginx)"
echo "our server's log: $(wc -l <"$WORK/server.log") lines"
