#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Forms g++ 12 miscompiles in coroutines are refused before anything is built.
python3 scripts/check-coroutines.py
python3 scripts/check_coroutines_test.py
jobs=$(nproc)
bash scripts/configure.sh
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# The library used from other CMake projects: installed, and embedded.
bash scripts/consumer-test.sh
