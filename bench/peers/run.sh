#!/usr/bin/env bash
# Side by side: our OpenAI client against the provider's Node SDK and the AI SDK's OpenAI
# provider, all talking to one loopback server process, in one run. Prints a table of
# client CPU (user + system of each client process; the server's is not counted).
#
#   bash bench/peers/run.sh [build-dir]      # default build dir: build
#
# Streams are timed twice: written one event per write (as a server producing tokens
# sends them) and written all at once (reads carry many events, so parsing shows apart
# from reading). Needs node and npm; installs the pinned peers into bench/peers/node_modules
# (ignored by git) on first use. Not part of the tests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/openai/vorn_openai_bench"
calls="${VORN_PEER_CALLS:-3000}"
streams="${VORN_PEER_STREAMS:-40}"

if [ ! -x "$bench" ]; then
  echo "missing $bench: build the target vorn_openai_bench first" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/openai" ] || [ ! -d "$here/node_modules/@ai-sdk/openai" ]; then
  (cd "$here" && npm install --no-audit --no-fund --no-package-lock --loglevel=error)
fi

results="$(mktemp -d)"
# The server lives as long as its standard input stays open.
exec 3> >(node "$here/fake_server.mjs" > "$results/url")
cleanup() {
  exec 3>&-
  rm -rf "$results"
}
trap cleanup EXIT
for _ in $(seq 50); do
  [ -s "$results/url" ] && break
  sleep 0.1
done
base_url="$(head -n1 "$results/url")"
if [ -z "$base_url" ]; then
  echo "the benchmark server did not start" >&2
  exit 1
fi
bulk_url="${base_url%/v1}/bulk/v1"
echo "server: $base_url; $calls plain calls and $streams streams per Node client; load: $(cut -d' ' -f1-3 /proc/loadavg)"

ours() {
  VORN_BENCH_OPENAI_URL="$1" "$bench" --benchmark_format=json --benchmark_min_time=2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_filter="$2"
}
ours "$base_url" '.' > "$results/ours-events.json"
ours "$bulk_url" 'Stream' > "$results/ours-bulk.json"
for peer in openai ai-sdk; do
  node "$here/harness.mjs" "$peer" "$base_url" "$calls" "$streams" > "$results/$peer-events.json"
  node "$here/harness.mjs" "$peer" "$bulk_url" 0 "$streams" > "$results/$peer-bulk.json"
done
# Chat Completions: our client and invoker beside the SDK's chat.completions.create.
chat_bench="$build/bench/openai_chat/vorn_openai_chat_bench"
if [ -x "$chat_bench" ]; then
  chat() {
    VORN_BENCH_OPENAI_URL="$1" "$chat_bench" --benchmark_format=json --benchmark_min_time=2 --benchmark_repetitions=3 \
      --benchmark_report_aggregates_only=true --benchmark_filter="$2"
  }
  chat "$base_url" '^Chat' > "$results/chat-ours-events.json"
  chat "$bulk_url" '^Chat.*Stream' > "$results/chat-ours-bulk.json"
  node "$here/harness.mjs" openai-chat "$base_url" "$calls" "$streams" > "$results/openai-chat-events.json"
  node "$here/harness.mjs" openai-chat "$bulk_url" 0 "$streams" > "$results/openai-chat-bulk.json"
fi
node "$here/table.mjs" "$results"
