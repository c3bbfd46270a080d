#!/usr/bin/env bash
# Sets everything up and runs the server in ./run on the embedded SQLite database.
# The first run makes run/config.yml from the sample config.yml with a random
# administrator password, API secret and office token key
# and the embedded media server turned on with a random media secret
# (scripts/first-run-config.sh), readable by its owner only; later runs keep it. Once the server answers, the address
# to open, where the administrator's password is kept and whether media is on are printed.
#   CONVOKE_BIN=path      run an executable built elsewhere (no setup, no build)
#   CONVOKE_RUN_DIR=path  work in another folder than ./run
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bin="${CONVOKE_BIN:-}"
if [ -z "$bin" ]; then
  scripts/setup.sh
  scripts/build.sh release
  bin="$root/build/release/convoke"
fi
# The browser front end, bundled afresh into dist/ on every run.
scripts/build-web.sh
run="${CONVOKE_RUN_DIR:-run}"
mkdir -p "$run/dist" "$run/app"
scripts/first-run-config.sh config.yml "$run/config.yml"
# dist/ is build output: the run folder always gets the newest bundle.
rm -rf "$run/dist" && mkdir -p "$run/dist" && cp -r dist/. "$run/dist/"
[ -d app ] && cp -rn app/. "$run/app/" 2>/dev/null || true
cd "$run"
config="$PWD/config.yml"

# The port the server will listen on: the file's, or PORT when the file lets
# the environment override it.
port="$(sed -nE 's/^port:[[:space:]]*["'\'']?([0-9]+).*/\1/p' config.yml | head -n 1)"
if grep -Eq '^override_environment_variable:[[:space:]]*true' config.yml && [ -n "${PORT:-}" ]; then
  port="$PORT"
fi

# Whether the embedded media server runs, and where browsers reach it.
media_status() {
  local internal
  internal="$(sed -nE '/^sfu_server:/,/^[^[:space:]#]/ s/^[[:space:]]+internal:[[:space:]]*([a-z]+).*/\1/p' config.yml | head -n 1)"
  if grep -Eq '^override_environment_variable:[[:space:]]*true' config.yml && [ -n "${SFU_INTERNAL:-}" ]; then
    internal="$SFU_INTERNAL"
  fi
  if [ "$internal" = "true" ]; then
    printf 'Media (audio, video, screen sharing) is on: browsers signal at ws://localhost:%s/rtc;\n' "$port"
    printf '  media flows over UDP ports 20000-30000 of this machine (open them, see README)\n'
  else
    printf 'Media is off: sfu_server.internal is false in %s\n' "$config"
  fi
}

# Waits in the background until the server answers, then says where to go.
# The password itself stays in the file, off the screen.
announce() {
  local server="$1"
  for _ in $(seq 1 1200); do
    kill -0 "$server" 2>/dev/null || return 0
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      printf '\nConvoke is running: open http://localhost:%s/\n' "$port"
      printf 'Administrator: user name "admin", password: admin_password in %s\n' "$config"
      printf 'Integration calls: the API secret is api_secret in the same file\n'
      media_status
      printf '\n'
      return 0
    fi
    sleep 0.25
  done
}
announce "$$" &
exec "$bin"
