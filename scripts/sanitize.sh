#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
# Run by hand, not by CI: the build takes as long as a normal one and the tests run
# several times slower.
#
#   scripts/sanitize.sh                        # every test program
#   scripts/sanitize.sh 'vorn_net|openai'      # only the programs this ctest -R regex selects
#
# It builds in its own folder (build-sanitize/), so the test build in build/ stays valid.
# Parallel jobs: VORN_SANITIZE_JOBS (3 by default). The first finding of a program stops
# it with its report.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${VORN_SANITIZE_JOBS:-3}
tests=${1:-}
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"

# Assertions stay on (no NDEBUG): a sanitizer run is the place where they should fire.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF > /dev/null

if [[ -n "$tests" ]]; then
  # Test names are the names of their programs: build only the selected ones.
  mapfile -t targets < <(ctest --test-dir build-sanitize -N -R "$tests" | sed -n 's/^ *Test *#[0-9]*: *//p')
  if [[ ${#targets[@]} -eq 0 ]]; then
    echo "no test program matches '$tests'" >&2
    exit 1
  fi
  cmake --build build-sanitize -j "$jobs" --target "${targets[@]}"
else
  cmake --build build-sanitize -j "$jobs"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" ${tests:+-R "$tests"}
