#!/usr/bin/env bash
# Installs the dependencies, builds the main example and runs it. Arguments are passed to
# the example. It builds in the test command's folder (build/), configured as the test
# command configures it (scripts/configure.sh), and only what the example needs: after
# `bash scripts/test.sh` the example is already built, and whatever the example compiles
# first the test command reuses.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh > /dev/null
cmake --build build -j "$(nproc)" --target quickstart
exec build/examples/quickstart/quickstart "$@"
