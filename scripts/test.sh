#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Forms g++ 12 miscompiles in coroutines are refused before anything is built.
python3 scripts/check-coroutines.py
python3 scripts/check_coroutines_test.py
jobs=$(nproc)
# No debug information and light optimisation: the build, not the tests, dominates the time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DVORN_BUILD_BENCH=OFF ${VORN_CMAKE_ARGS:-}
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
