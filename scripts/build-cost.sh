#!/usr/bin/env bash
# Measures what a cold build of the tree costs: builds from scratch with the compiler
# cache off, in the CI configuration of scripts/test.sh, and prints the compile and link
# CPU-seconds (user + system of every compiler and linker process), the wall time, the
# CPU-seconds of the test run, and the most expensive units.
#
#   bash scripts/build-cost.sh                 # build in a fresh /tmp folder, then run the tests
#   bash scripts/build-cost.sh --no-test       # build only
#   VORN_COST_JOBS=2 taskset -c 0,1 bash scripts/build-cost.sh   # as CI's 2-core machine
#
# Each compiler and linker call runs under scripts/cost-launcher.sh, which appends its own
# children's CPU time to a log; the figures are sums over that log, so they do not depend
# on how many jobs ran side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run_tests=1
top=15
for argument in "$@"; do
  case "$argument" in
    --no-test) run_tests=0 ;;
    --top=*) top=${argument#--top=} ;;
    *) echo "usage: $0 [--no-test] [--top=N]" >&2; exit 2 ;;
  esac
done

build=${VORN_COST_BUILD_DIR:-$(mktemp -d /tmp/vorn-build-cost.XXXXXX)}
jobs=${VORN_COST_JOBS:-$(nproc)}
log="$build/cost.log"
rm -rf "$build" && mkdir -p "$build"
: > "$log"

export CCACHE_DISABLE=1
export VORN_COST_LOG="$log"
launcher="$root/scripts/cost-launcher.sh"

wall_start=$(date +%s.%N)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DVORN_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" \
  ${VORN_CMAKE_ARGS:-} > "$build/configure.out"
cmake --build "$build" -j "$jobs" > "$build/build.out"
wall_build=$(awk -v a="$wall_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

test_cpu=0
wall_test=0
if [ "$run_tests" -eq 1 ]; then
  test_start=$(date +%s.%N)
  # `times` after ctest reports the CPU of every process the test run started.
  test_cpu=$(bash -c 'ctest --test-dir "$0" -j "$1" > "$0/test.out" 2>&1 || { tail -30 "$0/test.out" >&2; exit 1; }
                      times' "$build" "$jobs" | awk 'NR == 2 {
                        split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  wall_test=$(awk -v a="$test_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
fi

awk -v top="$top" -v wall_build="$wall_build" -v run_tests="$run_tests" -v test_cpu="$test_cpu" \
    -v wall_test="$wall_test" -v root="$root/" -v build="$build/" '
  {
    cpu = $1 + $2; kind = $3; unit = $4
    sub(root, "", unit); sub(build, "", unit)
    if (kind == "link") { link += cpu; links++ } else { compile += cpu; units++; cost[unit] = cpu }
  }
  END {
    printf "compile: %8.1f CPU-s in %d units\n", compile, units
    printf "link:    %8.1f CPU-s in %d programs and libraries\n", link, links
    printf "build:   %8.1f CPU-s, %.0f s wall\n", compile + link, wall_build
    if (run_tests) {
      printf "tests:   %8.1f CPU-s, %.0f s wall\n", test_cpu, wall_test
      printf "total:   %8.1f CPU-s\n", compile + link + test_cpu
    }
    printf "\nmost expensive units (CPU-s):\n"
    n = 0
    for (unit in cost) { names[++n] = unit }
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (cost[names[j]] > cost[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
    for (i = 1; i <= n && i <= top; i++) printf "%8.1f  %s\n", cost[names[i]], names[i]
  }' "$log"
echo "(build folder: $build)"
