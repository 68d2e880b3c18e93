#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them. Run by hand, not by CI: each build takes
# as long as a normal one and the tests run several times slower.
#
#   scripts/sanitize.sh                        # both runs below
#   scripts/sanitize.sh address                # AddressSanitizer + UndefinedBehaviorSanitizer, every test program
#   scripts/sanitize.sh address 'vorn_net|openai'   # only the programs this ctest -R regex selects
#   scripts/sanitize.sh thread                 # ThreadSanitizer, the asynchronous test programs
#   scripts/sanitize.sh thread vorn_core_tests
#
# Each kind builds in its own folder (build-sanitize/, build-tsan/), so the test build in
# build/ stays valid. Parallel jobs: VORN_SANITIZE_JOBS (3 by default). The first finding
# of a program stops it with its report.
#
# Disk: every test program links the libraries it tests statically, so each one carries its
# own copy of most of the library and of that code's debug information. With full debug
# information (-g) the address build of every program takes about 40 GB. Line tables only
# (-g1, all a sanitizer report needs for its file:line frames) in compressed sections (-gz)
# take an object's debug sections from 9.5 MB to 0.6 MB (vorn_core) and leave about 9 MB of
# them in a program. VORN_SANITIZE_DEBUG sets other debug flags (e.g. "-g" to inspect
# variables in a debugger). The sanitizers' own data (source locations, type descriptors,
# the globals' records) is full of pointers, each a relocation of 24 bytes in a program
# that loads anywhere: packed relative relocations take a quarter off every program.
# What is left is mostly instrumented code and that data: the transport and the test kit
# alone bring about 100 MB of it into every program (150-220 MB a program in all).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${VORN_SANITIZE_JOBS:-3}
kind=${1:-all}
tests=${2:-}
debug=${VORN_SANITIZE_DEBUG:--g1 -gz}

# The programs whose tests run work on several threads or hand results between them.
# vr_lm_invoker_google_tests is left out: its auto-upload tests send 100 MB inputs, which
# under ThreadSanitizer take longer than the tests' time limits.
async_programs='^(vorn_core_tests|vorn_net_tests|vorn_client_openai_tests|vr_lm_invoker_tests|vr_lm_invoker_openai_tests|vr_request_processor_tests|vr_client_management_tests|vr_realtime_session_tests|vr_realtime_session_openai_tests|vr_realtime_session_xai_tests|vr_realtime_streamers_tests|vr_realtime_session_google_tests|vr_realtime_session_pipecat_tests|vr_realtime_session_livekit_tests|vorn_client_anthropic_tests|vr_lm_invoker_anthropic_tests|vorn_client_google_tests|vorn_client_bedrock_tests|vr_lm_invoker_bedrock_tests|vorn_client_openai_chat_tests|vr_lm_invoker_chat_completions_tests|vr_em_invoker_tests|vr_dm_invoker_tests)$'

# build_and_run <folder> <flags> <ctest regex or empty for all>
build_and_run() {
  local folder=$1 flags=$2 regex=$3
  # Assertions stay on (no NDEBUG): a sanitizer run is the place where they should fire.
  # The build type's flags reach the link line too, so -gz also compresses the programs'
  # debug sections, not only the objects'.
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 $debug" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags -Wl,-z,pack-relative-relocs" -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF > /dev/null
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
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    build_and_run build-tsan "-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" "${tests:-$async_programs}"
}

case "$kind" in
  address) run_address ;;
  thread) run_thread ;;
  all) run_address && run_thread ;;
  *) echo "usage: scripts/sanitize.sh [address|thread|all] [ctest -R regex]" >&2; exit 2 ;;
esac
