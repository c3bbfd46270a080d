#!/usr/bin/env bash
# Installs what the tests need, starts PostgreSQL and MariaDB on loopback, builds
# with sanitizers and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/check-format.sh
scripts/build.sh test
scripts/build-web.sh

source scripts/test-services.sh
start_test_services
trap stop_test_services EXIT

cd build/test
# One more test than cores: the integration tests spend most of their time
# waiting for the servers and browsers they drive.
ctest --output-on-failure -j "$(($(nproc) + 1))" --timeout 600
