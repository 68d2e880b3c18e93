#!/usr/bin/env bash
# Uses the library from other CMake projects, as a user's project does, with what the test
# build in build/ has already compiled (scripts/test.sh runs it after the tests):
# - installs build/ into a prefix and checks that the installed headers include only
#   installed headers;
# - finds every component of the installed package alone, and fails if one of them links a
#   third-party target its own find did not make (tests/consumer/components/);
# - builds and runs tests/consumer/installed/ (find_package): its program asks a loopback
#   server one question through the OpenAI invoker, must print the server's answer and must
#   map no media library;
# - configures tests/consumer/embedded/ (add_subdirectory) and checks its build plan: no
#   test, benchmark or example, and only the archives its program links. The compiler cache
#   cannot serve that build (it hashes the path of each unity source, and those lie in the
#   consumer's own build folder), so building it compiles the OpenAI invoker's libraries a
#   second time; with --build-embedded it is built and run too.
# Everything goes under build/consumer/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
work=$build/consumer
prefix=$PWD/$work/prefix
jobs=$(nproc)
expected="Rivers run to the sea."
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

rm -rf "$work/prefix" "$work/components" "$work/installed"
cmake --install "$build" --prefix "$prefix" > /dev/null
python3 tests/consumer/check_installed_headers.py "$prefix/include"
cmake -S tests/consumer/components -B "$work/components" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null

run_consumer() {
  local name=$1 answer
  cmake --build "$work/$name" -j "$jobs" > /dev/null
  answer=$("$work/$name/ask_openai")
  if [ "$answer" != "$expected" ]; then
    echo "consumer-test: the $name consumer answered \"$answer\", not \"$expected\"" >&2
    exit 1
  fi
  echo "consumer-test: the $name consumer answered \"$answer\""
}

cmake -S tests/consumer/installed -B "$work/installed" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" > /dev/null
run_consumer installed

# The test build's configuration, so that a build of it compiles what build/ compiled.
rm -rf "$work/embedded"
cmake -S tests/consumer/embedded -B "$work/embedded" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" "${launcher[@]}" ${VORN_CMAKE_ARGS:-} > /dev/null
for folder in tests bench examples; do
  if [ -e "$work/embedded/vorn_rizurodez/$folder" ]; then
    echo "consumer-test: the embedded tree configures its $folder folder" >&2
    exit 1
  fi
done
# Every command that building the program runs, the last one its link.
commands=$(ninja -C "$work/embedded" -t commands ask_openai)
linked=$(echo "$commands" | tail -n 1 | tr ' ' '\n' | grep '\.a$' | sort)
built=$(echo "$commands" | grep -o 'ar qc [^ ]*' | cut -d' ' -f3 | sort)
if [ -z "$built" ] || [ "$linked" != "$built" ]; then
  echo "consumer-test: the embedded consumer's build makes other archives than the ones it links:" >&2
  diff <(echo "$linked") <(echo "$built") >&2 || true
  exit 1
fi
echo "consumer-test: the embedded consumer builds only the $(echo "$built" | wc -l) archives it links" \
  "($(echo "$commands" | wc -l) commands)"
if [ "${1:-}" = "--build-embedded" ]; then
  run_consumer embedded
fi
