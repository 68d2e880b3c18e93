#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each for a while. Run by hand, not by CI.
#
#   scripts/fuzz.sh                    # every target, 180 seconds each
#   scripts/fuzz.sh 60                 # every target, 60 seconds each
#   scripts/fuzz.sh 600 'anthropic|sse'  # the targets this regex selects
#   scripts/fuzz.sh 0                  # build only; replay the seeds once (a quick check)
#
# The targets build in build-fuzz/ with clang and libFuzzer when the compiler can link
# -fsanitize=fuzzer, else with g++ and the small driver of fuzz/driver/ (random mutations
# of the seeds). Environment: VORN_FUZZ_JOBS (build jobs, 2), VORN_FUZZ_PARALLEL (targets
# run at once, 2), VORN_FUZZ_OUT (fuzz-findings/), CXX (/usr/bin/clang++).
#
# A finding is a crash, a sanitizer report, an error that is none of the package's escaping
# a target, a hang (an input running past 25 s, a limit with room for a loaded machine) or a
# memory blow-up (past 2048 MB). Its input is kept in $VORN_FUZZ_OUT/findings/<target>/
# (crash-*, timeout-*, oom-*, leak-*) and the run's log in $VORN_FUZZ_OUT/logs/<target>.log; replay one with
#   build-fuzz/fuzz/fuzz_<target> <file>
# New inputs that reached new code are kept in $VORN_FUZZ_OUT/corpus/<target>/ and used
# again on the next run; copy the good ones into fuzz/seeds/<target>/ by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-180}
regex=${2:-.}
jobs=${VORN_FUZZ_JOBS:-2}
parallel=${VORN_FUZZ_PARALLEL:-2}
out=${VORN_FUZZ_OUT:-fuzz-findings}
cxx=${CXX:-/usr/bin/clang++}
build=build-fuzz

# libFuzzer when the compiler links it; otherwise the driver under the same sanitizers.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
if "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2> /dev/null; then
  # -fsanitize=function is left out: clang 14 cannot emit its checks in coroutines that
  # also carry coverage counters ("Cannot represent a difference across sections").
  flags="-fsanitize=address,undefined -fno-sanitize=function -fsanitize=fuzzer-no-link"
  engine=libFuzzer
else
  cxx=${CXX_FALLBACK:-g++}
  flags="-fsanitize=address,undefined"
  engine="the standalone driver ($cxx)"
fi
flags="$flags -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# clang 14 on libstdc++ 12 has no std::source_location: the build gets a stand-in.
printf '#include <source_location>\nauto site = std::source_location::current();\n' > "$probe/s.cpp"
if ! "$cxx" -std=c++20 -c "$probe/s.cpp" -o "$probe/s.o" 2> /dev/null; then
  flags="$flags -include $PWD/fuzz/support/source_location_shim.hpp"
fi

echo "== building the fuzz targets with $engine in $build/"
# Assertions stay on (no NDEBUG). Tests, benchmarks and examples stay out of this folder.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVORN_BUILD_FUZZ=ON \
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF > /dev/null

mapfile -t all < <(sed -n 's/^VORN_FUZZ_TARGETS:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' '\n')
targets=()
for target in "${all[@]}"; do
  [[ "$target" =~ $regex ]] && targets+=("$target")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz target matches '$regex' (targets: ${all[*]})" >&2
  exit 2
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

mkdir -p "$out/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_one <target>: fuzzes it, then writes "<executions> <result>" to its status file.
run_one() {
  local target=$1
  local corpus="$out/corpus/$target" findings="$out/findings/$target" log="$out/logs/$target.log"
  mkdir -p "$corpus" "$findings"
  local time_flags=(-max_total_time="$seconds")
  [[ "$seconds" == 0 ]] && time_flags=(-runs=0)
  local dict=()
  [[ -f "fuzz/dict/$target.dict" && "$engine" == libFuzzer ]] && dict=(-dict="fuzz/dict/$target.dict")
  local status=0
  "$build/fuzz/fuzz_$target" "${time_flags[@]}" "${dict[@]}" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/seeds/$target" > "$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p; s/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  local result=ok
  if [[ $status -ne 0 ]]; then
    local kept
    kept=$(ls "$findings" 2> /dev/null | grep -v '^current-input$' | head -3 | tr '\n' ' ')
    result="FINDING (exit $status) ${kept:-see $log}"
  fi
  echo "${runs:-?} $result" > "$out/logs/$target.status"
}

echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $parallel at once; logs in $out/logs/"
running=0
for target in "${targets[@]}"; do
  if [[ $running -ge $parallel ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
wait || true

failed=0
printf '\n%-22s %14s  %s\n' target executions result
for target in "${targets[@]}"; do
  read -r runs result < "$out/logs/$target.status"
  printf '%-22s %14s  %s\n' "$target" "$runs" "$result"
  [[ "$result" == ok ]] || failed=1
done
exit $failed
