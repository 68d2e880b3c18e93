#!/usr/bin/env bash
# Installs the dependencies, builds the library and its examples, and runs the main example.
# Arguments are passed to the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
if [ -x build/examples/quickstart/quickstart ]; then
  exec build/examples/quickstart/quickstart "$@"
fi
for example in build/examples/*/*; do
  if [ -f "$example" ] && [ -x "$example" ]; then
    exec "$example" "$@"
  fi
done
echo "The library is built; no example program exists yet."
