// The driver of a fuzz target built without libFuzzer (g++ with the sanitizers): it runs
// every file given (or every file of a folder given), then, for -max_total_time seconds,
// inputs made by mutating them (flips, inserts, erases, splices of two inputs). Before each
// run the input is written to <-artifact_prefix>current-input, so the input of a crash or
// a sanitizer report is kept there.
//
//   fuzz_sse seeds/sse -max_total_time=60 -seed=7 -artifact_prefix=findings/sse/
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string artifact_prefix;

void run(const std::string& input) {
  // One file kept open: rewritten in place before each run.
  static const int kept = ::open((artifact_prefix + "current-input").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (kept >= 0) {
    if (::ftruncate(kept, 0) != 0 || ::pwrite(kept, input.data(), input.size(), 0) < 0) std::perror("current-input");
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int step = 0; step < steps; ++step) {
    const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 5) {
      case 0:  // flip a bit
        if (!input.empty()) input[at % input.size()] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:  // insert bytes, often ones that mean something to a parser
        {
          static const char* const tokens[] = {"{", "}", "[", "]", "\"", ",", ":", "\\u", "\n", "\r\n", "\0",
                                               "data: ", "---", "{{", "}}", "{%", "%}", "1e-400", "-0", "\xff"};
          const char* token = tokens[random() % std::size(tokens)];
          input.insert(at, token, std::max<std::size_t>(1, std::strlen(token)));
        }
        break;
      case 2:  // erase a run
        if (!input.empty()) input.erase(at % input.size(), 1 + random() % 8);
        break;
      case 3:  // a random byte
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(random()));
        break;
      case 4:  // splice with another input
        if (!corpus.empty()) {
          const std::string& other = corpus[random() % corpus.size()];
          const std::size_t from = other.empty() ? 0 : random() % other.size();
          input.insert(at, other.substr(from, 1 + random() % 64));
        }
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  double max_total_time = 0;
  std::uint64_t seed = 1;
  std::vector<std::string> corpus;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument.rfind("-max_total_time=", 0) == 0) {
      max_total_time = std::stod(argument.substr(16));
    } else if (argument.rfind("-seed=", 0) == 0) {
      seed = std::stoull(argument.substr(6));
    } else if (argument.rfind("-artifact_prefix=", 0) == 0) {
      artifact_prefix = argument.substr(17);
    } else if (argument.rfind("-", 0) == 0) {
      // Other libFuzzer flags mean nothing here.
    } else if (std::filesystem::is_directory(argument)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      }
    } else {
      corpus.push_back(read_file(argument));
    }
  }
  std::uint64_t runs = 0;
  for (const auto& input : corpus) run(input), ++runs;
  std::mt19937_64 random(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_total_time);
  while (max_total_time > 0 && std::chrono::steady_clock::now() < end) {
    const std::string base = corpus.empty() ? std::string() : corpus[random() % corpus.size()];
    std::string input = mutate(base, corpus, random);
    run(input);
    ++runs;
    if (corpus.size() < 4096 && random() % 16 == 0) corpus.push_back(std::move(input));
  }
  std::printf("Done %llu runs\n", static_cast<unsigned long long>(runs));
  return 0;
}
