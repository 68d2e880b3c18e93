// One AgentKit bearer token: the claims written in the host's JSON form, then encrypted into
// a compact JWE, for each kind of key management and two content encryptions. The Datasaur
// invoker pays this once per attempt, before the request.
//
//   build/bench/datasaur/vorn_datasaur_bench
//   VORN_BENCH_REPEAT=dir/A256GCM:1000 build/bench/datasaur/vorn_datasaur_bench   # for callgrind

#include <cstdlib>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "provider_clients/datasaur/compact_jwe.hpp"
#include "pystyle/json.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string mint(const std::string& alg, const std::string& enc, const std::string& key) {
  Json claims{{"sub", "user-1"}, {"team", "team-7"}, {"roles", Json::array({"reader", "writer"})},
              {"iat", 1735689600}, {"iss", "agentkit"}, {"exp", 1735693200}};
  Json header{{"alg", alg}, {"enc", enc}};
  return provider_clients::datasaur::encrypt_compact_jwe(header, pystyle::dumps(claims), key);
}

std::size_t key_size(const std::string& alg, const std::string& enc) {
  if (alg == "dir") return *provider_clients::datasaur::jwe_content_key_size(enc);
  return *provider_clients::datasaur::jwe_key_wrap_key_size(alg);
}

void BM_MintToken(benchmark::State& state, std::string alg, std::string enc) {
  const std::string key(key_size(alg, enc), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(mint(alg, enc, key));
}

BENCHMARK_CAPTURE(BM_MintToken, dir_A256GCM, "dir", "A256GCM");
BENCHMARK_CAPTURE(BM_MintToken, dir_A256CBC_HS512, "dir", "A256CBC-HS512");
BENCHMARK_CAPTURE(BM_MintToken, A256KW_A256GCM, "A256KW", "A256GCM");
BENCHMARK_CAPTURE(BM_MintToken, A256GCMKW_A256GCM, "A256GCMKW", "A256GCM");

}  // namespace

int main(int argc, char** argv) {
  // VORN_BENCH_REPEAT=<alg>/<enc>:<n> mints n tokens and exits (for instruction counts).
  if (const char* repeat = std::getenv("VORN_BENCH_REPEAT")) {
    const std::string spec = repeat;
    const auto slash = spec.find('/');
    const auto colon = spec.rfind(':');
    if (slash == std::string::npos || colon == std::string::npos || colon < slash) {
      std::cerr << "VORN_BENCH_REPEAT=<alg>/<enc>:<n>\n";
      return 2;
    }
    const std::string alg = spec.substr(0, slash);
    const std::string enc = spec.substr(slash + 1, colon - slash - 1);
    const std::string key(key_size(alg, enc), 'k');
    const int count = std::stoi(spec.substr(colon + 1));
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += mint(alg, enc, key).size();
    std::cout << total << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
