# Sourced by scripts/test.sh: throw-away PostgreSQL and MariaDB servers on
# loopback for the persistence tests. Exports CONVOKE_TEST_POSTGRES and
# CONVOKE_TEST_MYSQL (connection strings in the forms deployments write).
#
#   source scripts/test-services.sh; start_test_services   # exports the two variables
#   stop_test_services                                      # stops exactly the servers it started
#
# Every server runs from a temporary directory and is stopped by the process id
# it recorded there, so parallel runs never touch each other's servers.

TEST_SERVICES_DIR=""

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_postgres() {
  local dir="$TEST_SERVICES_DIR/pg" port bin
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  port=$(free_port)
  mkdir -p "$dir"
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    # PostgreSQL refuses to run as root.
    chown postgres:postgres "$dir"
    as=(runuser -u postgres --)
  fi
  "${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres >"$TEST_SERVICES_DIR/pg-initdb.log" 2>&1 || {
    echo "test-services: initdb failed, see $TEST_SERVICES_DIR/pg-initdb.log" >&2; return 1; }
  "${as[@]}" "$bin/postgres" -D "$dir/data" -p "$port" -k "$dir" -h 127.0.0.1 -c fsync=off \
    -c max_connections=200 >"$TEST_SERVICES_DIR/pg.log" 2>&1 &
  echo $! >"$TEST_SERVICES_DIR/pg.pid"
  local ready=""
  for _ in $(seq 1 100); do
    if "$bin/pg_isready" -h 127.0.0.1 -p "$port" -q; then ready=1; break; fi
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "test-services: PostgreSQL did not start, see $TEST_SERVICES_DIR/pg.log" >&2; return 1; }
  "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -qc "CREATE DATABASE convoke_test" >/dev/null
  export CONVOKE_TEST_POSTGRES="host=127.0.0.1 port=$port user=postgres dbname=convoke_test sslmode=disable"
  export CONVOKE_TEST_POSTGRES_BIN="$bin"
}

start_mariadb() {
  local dir="$TEST_SERVICES_DIR/mariadb" port
  port=$(free_port)
  # A temporary-file folder of its own: a MariaDB server deletes the "#sql"
  # files it finds in its folder when it starts, which would take those of
  # another server (a test's own) sharing /tmp.
  mkdir -p "$dir/tmp"
  mariadb-install-db --user="$(id -un)" --datadir="$dir/data" --auth-root-authentication-method=normal \
    >"$TEST_SERVICES_DIR/mariadb-install.log" 2>&1 || {
    echo "test-services: mariadb-install-db failed, see $TEST_SERVICES_DIR/mariadb-install.log" >&2; return 1; }
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$dir/sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" --tmpdir="$dir/tmp" --max-connections=200 \
    >"$TEST_SERVICES_DIR/mariadb.log" 2>&1 &
  echo $! >"$TEST_SERVICES_DIR/mariadb.pid"
  local ready=""
  for _ in $(seq 1 150); do
    if mariadb-admin --no-defaults --socket="$dir/sock" -uroot ping >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "test-services: MariaDB did not start, see $TEST_SERVICES_DIR/mariadb.log" >&2; return 1; }
  mariadb --no-defaults --socket="$dir/sock" -uroot -e "CREATE DATABASE convoke_test CHARACTER SET utf8mb4; CREATE USER 'convoke'@'127.0.0.1' IDENTIFIED BY 'convoke'; GRANT ALL ON *.* TO 'convoke'@'127.0.0.1';" >/dev/null
  export CONVOKE_TEST_MYSQL="convoke:convoke@tcp(127.0.0.1:$port)/convoke_test?charset=utf8mb4&parseTime=True&loc=Local"
}

start_test_services() {
  TEST_SERVICES_DIR=$(mktemp -d /tmp/convoke-services.XXXXXX)
  chmod 755 "$TEST_SERVICES_DIR"
  start_postgres || { stop_test_services; return 1; }
  start_mariadb || { stop_test_services; return 1; }
}

stop_one_service() {
  local pidfile="$1" signal="$2" pid
  [ -f "$pidfile" ] || return 0
  pid=$(head -n 1 "$pidfile")
  [ -n "$pid" ] || return 0
  kill "-$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

stop_test_services() {
  [ -n "$TEST_SERVICES_DIR" ] || return 0
  # The postmaster's own id (the recorded one may be the runuser wrapper);
  # SIGINT is PostgreSQL's fast shutdown, which does not wait for clients.
  if [ -f "$TEST_SERVICES_DIR/pg/data/postmaster.pid" ]; then
    stop_one_service "$TEST_SERVICES_DIR/pg/data/postmaster.pid" INT
  fi
  stop_one_service "$TEST_SERVICES_DIR/pg.pid" TERM
  stop_one_service "$TEST_SERVICES_DIR/mariadb.pid" TERM
  rm -rf "$TEST_SERVICES_DIR"
  TEST_SERVICES_DIR=""
}
