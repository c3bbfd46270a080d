# Sourced by scripts/test.sh: throw-away PostgreSQL and MariaDB servers on
# loopback for the persistence tests. Exports CONVOKE_TEST_POSTGRES and
# CONVOKE_TEST_MYSQL (connection strings in the forms deployments write).

TEST_SERVICES_DIR=""

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_postgres() {
  local dir="$TEST_SERVICES_DIR/pg" port bin
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  port=$(free_port)
  mkdir -p "$dir"
  chown postgres:postgres "$dir" 2>/dev/null || true
  local as=(); [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
  "${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres >/dev/null
  "${as[@]}" "$bin/postgres" -D "$dir/data" -p "$port" -k "$dir" -h 127.0.0.1 -c fsync=off >"$TEST_SERVICES_DIR/pg.log" 2>&1 &
  for _ in $(seq 1 100); do
    "$bin/pg_isready" -h 127.0.0.1 -p "$port" -q && break
    sleep 0.1
  done
  "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -qc "CREATE DATABASE convoke_test" >/dev/null
  export CONVOKE_TEST_POSTGRES="host=127.0.0.1 port=$port user=postgres dbname=convoke_test sslmode=disable"
  export CONVOKE_TEST_POSTGRES_BIN="$bin"
}

start_mariadb() {
  local dir="$TEST_SERVICES_DIR/mariadb" port
  port=$(free_port)
  mkdir -p "$dir"
  mariadb-install-db --user=root --datadir="$dir/data" --auth-root-authentication-method=normal >/dev/null 2>&1
  mariadbd --user=root --datadir="$dir/data" --socket="$dir/sock" --port="$port" --bind-address=127.0.0.1 \
    --skip-grant-tables=0 >"$TEST_SERVICES_DIR/mariadb.log" 2>&1 &
  for _ in $(seq 1 150); do
    mariadb-admin --socket="$dir/sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --socket="$dir/sock" -uroot -e "CREATE DATABASE convoke_test; CREATE USER 'convoke'@'127.0.0.1' IDENTIFIED BY 'convoke'; GRANT ALL ON *.* TO 'convoke'@'127.0.0.1';" >/dev/null
  export CONVOKE_TEST_MYSQL="convoke:convoke@tcp(127.0.0.1:$port)/convoke_test?charset=utf8mb4&parseTime=True&loc=Local"
}

start_test_services() {
  TEST_SERVICES_DIR=$(mktemp -d /tmp/convoke-services.XXXXXX)
  chmod 755 "$TEST_SERVICES_DIR"
  start_postgres
  start_mariadb
}

stop_test_services() {
  [ -n "$TEST_SERVICES_DIR" ] || return 0
  pkill -f -- "-D $TEST_SERVICES_DIR/pg/data" 2>/dev/null || true
  pkill -f -- "--datadir=$TEST_SERVICES_DIR/mariadb/data" 2>/dev/null || true
  sleep 0.5
  rm -rf "$TEST_SERVICES_DIR"
}
