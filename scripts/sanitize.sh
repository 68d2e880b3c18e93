#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them. Run by hand, not by CI: each build takes
# as long as a normal one and the tests run several times slower.
#
#   scripts/sanitize.sh                        # both runs below
#   scripts/sanitize.sh address                # AddressSanitizer + UndefinedBehaviorSanitizer, every test program
#   scripts/sanitize.sh address 'vorn_net|openai'   # only the programs this ctest -R regex selects
#   scripts/sanitize.sh thread                 # ThreadSanitizer, every test program
#   scripts/sanitize.sh thread vorn_core_tests
#
# Each kind builds in its own folder (build-sanitize/, build-tsan/), so the test build in
# build/ stays valid. Parallel jobs: VORN_SANITIZE_JOBS (3 by default). The first finding
# of a program stops it with its report.
#
# Disk: the libraries and the test kit build as shared libraries here (VORN_SHARED_LIBRARIES),
# so they and their debug information exist once, not once in every test program: linked
# statically, each program carried its own instrumented copy of most of the library and the
# kit (130-300 MB a program, about 20 GB for the address build of every program; now 20-40 MB
# a program and about 5 GB in all). Line tables only (-g1, all a sanitizer report needs for
# its file:line frames) in compressed sections (-gz) keep the debug information small;
# VORN_SANITIZE_DEBUG sets other debug flags (e.g. "-g" to inspect variables in a debugger).
# Packed relative relocations shrink the sanitizers' own data (source locations, type
# descriptors, the globals' records), which is full of pointers.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${VORN_SANITIZE_JOBS:-3}
kind=${1:-all}
tests=${2:-}
debug=${VORN_SANITIZE_DEBUG:--g1 -gz}

# build_and_run <folder> <flags> <ctest regex or empty for all>
build_and_run() {
  local folder=$1 flags=$2 regex=$3
  # Assertions stay on (no NDEBUG): a sanitizer run is the place where they should fire.
  # The build type's flags reach the link line too, so -gz also compresses the programs'
  # debug sections, not only the objects'.
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVORN_SHARED_LIBRARIES=ON \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 $debug" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags -Wl,-z,pack-relative-relocs" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags -Wl,-z,pack-relative-relocs" \
    -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF -DVORN_INSTALL=OFF > /dev/null
  if [[ -n "$regex" ]]; then
    # Test names are the names of their programs: build only the selected ones.
    local targets
    mapfile -t targets < <(ctest --test-dir "$folder" -N -R "$regex" | sed -n 's/^ *Test *#[0-9]*: *//p')
    if [[ ${#targets[@]} -eq 0 ]]; then
      echo "no test program matches '$regex'" >&2
      exit 1
    fi
    cmake --build "$folder" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$folder" -j "$jobs"
  fi
  echo "$folder: $(du -sh "$folder" | cut -f1) on disk"
  ctest --test-dir "$folder" --output-on-failure -j "$jobs" ${regex:+-R "$regex"}
}

run_address() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_run build-sanitize "-fsanitize=address,undefined -fno-omit-frame-pointer" "$tests"
}

run_thread() {
  # Libraries built without the sanitizer are not checked: libvips' worker threads hand
  # images to each other under GLib's locks, which wait on futexes directly, so every copy
  # they make (in libvips, zlib, libjpeg, ...) would look like a race, and checking them
  # slows the content policy's tests past their limit.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
    build_and_run build-tsan "-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" "$tests"
}

case "$kind" in
  address) run_address ;;
  thread) run_thread ;;
  all) run_address && run_thread ;;
  *) echo "usage: scripts/sanitize.sh [address|thread|all] [ctest -R regex]" >&2; exit 2 ;;
esac
