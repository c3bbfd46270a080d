#!/usr/bin/env bash
# Installs the Debian packages the server needs (quiet, idempotent) and the
# npm packages from the lock file. With --test, also what only the tests use
# (test frameworks, database servers, the formatter, Chromium for the browser tests).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost1.74-dev libboost-filesystem1.74-dev libboost-program-options1.74-dev libboost-system1.74-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libsoci-dev libsqlite3-dev sqlite3 libpq-dev libmariadb-dev unixodbc-dev tdsodbc
  libsodium-dev libssl-dev openssl libjwt-dev libcurl4-openssl-dev libpng-dev libjpeg-dev zlib1g-dev
  curl procps
  janus
  # Document conversion at run time: the office suite without its desktop, and mutool.
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui libreoffice-draw-nogui
  mupdf-tools
  # Conversions run inside a bubblewrap sandbox: no network, only their own files.
  bubblewrap
  # Recording (convoke-recorder, which the first run's server starts itself):
  # virtual display, sound server, browser and encoder.
  xvfb pulseaudio chromium ffmpeg
)
if [ "${1:-}" = "--test" ]; then
  PACKAGES+=(libgtest-dev libgmock-dev libbenchmark-dev postgresql mariadb-server pebble clang-format
             chromium iproute2 util-linux)
fi
# Node.js may come from elsewhere than Debian (its own nodejs package then
# conflicts with Debian's npm): only ask apt for what the machine lacks.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -f package-lock.json ]; then
  # The front end's bundler and client libraries (esbuild, centrifuge,
  # janus-gateway, yjs, protobufjs) are needed to run; the browser-test tools
  # (playwright-core) are dev packages that only the test path installs.
  if [ "${1:-}" = "--test" ]; then
    npm ci --silent --no-audit --no-fund >/dev/null
  else
    npm ci --omit=dev --silent --no-audit --no-fund >/dev/null
  fi
fi
