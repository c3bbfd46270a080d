#!/usr/bin/env bash
# Bundles the browser front end (web/) into dist/ with esbuild from the lock
# file's packages; scripts/run.sh and scripts/test.sh both call it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x node_modules/.bin/esbuild ] || npm ci --omit=dev --silent --no-audit --no-fund >/dev/null
node web/build.mjs dist
