#!/usr/bin/env bash
# Sets everything up and runs the server in ./run on the embedded SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
mkdir -p run/dist run/app
[ -f run/config.yml ] || cp config.yml run/config.yml
[ -d dist ] && cp -rn dist/. run/dist/ 2>/dev/null || true
[ -d app ] && cp -rn app/. run/app/ 2>/dev/null || true
cd run
exec ../build/release/convoke
