#!/usr/bin/env bash
# Builds the server. Usage: scripts/build.sh [release|test|bench]
#   release: optimised server in build/release (what scripts/run.sh runs)
#   test:    AddressSanitizer + UndefinedBehaviorSanitizer build in build/test
#   bench:   optimised server and load generators in build/bench
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
target=""
# Paths relative to the checkout, so that another clone of the project reuses the compiler cache.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# Files compiled with the precompiled header are cached only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
case "$kind" in
  release) dir=build/release; target=convoke; flags=(-DCMAKE_BUILD_TYPE=Release -DCONVOKE_SANITIZE=OFF -DCONVOKE_TESTS=OFF -DCONVOKE_UNITY=ON) ;;
  bench) dir=build/bench; flags=(-DCMAKE_BUILD_TYPE=Release -DCONVOKE_SANITIZE=OFF -DCONVOKE_TESTS=OFF -DCONVOKE_BENCH=ON -DCONVOKE_UNITY=ON) ;;
  # Line tables only: sanitizer reports keep file and line, and the heavy
  # networking templates compile several times faster than with full debug info.
  test) dir=build/test; flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O0 -g1" -DCONVOKE_SANITIZE=ON -DCONVOKE_UNITY=ON) ;;
  *) echo "usage: $0 [release|test|bench]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${target:+--target "$target"}
