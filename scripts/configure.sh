#!/usr/bin/env bash
# Configures build/ the way the test command builds it; scripts/test.sh and
# scripts/example.sh share it, so that either one reuses what the other compiled. No debug
# information and light optimisation (the build, not the tests, dominates the time), no
# benchmarks. More CMake arguments come from VORN_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DVORN_BUILD_BENCH=OFF ${VORN_CMAKE_ARGS:-}
