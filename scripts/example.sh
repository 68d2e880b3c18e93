#!/usr/bin/env bash
# Installs the dependencies, builds the main example and runs it. Arguments are passed to
# the example. It builds in its own folder (build-example/), only what the example needs,
# so that it never invalidates the test build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-example -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF \
  > /dev/null
cmake --build build-example -j "$(nproc)" --target quickstart
exec build-example/examples/quickstart/quickstart "$@"
