#!/usr/bin/env bash
# Runs the image benchmarks and Pillow's peer on the same inputs, one after the other.
# Usage: bench/content_policy/run.sh <build dir>
set -euo pipefail
build=${1:-build}
export VORN_BENCH_DIR=${VORN_BENCH_DIR:-/tmp/vorn_content_policy_bench}
"$build/bench/content_policy/vr_content_policy_bench" --benchmark_min_time=2
/usr/bin/python3 "$(dirname "$0")/pillow_peer.py" 5
