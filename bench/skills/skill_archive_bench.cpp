// Packing skill archives: a single SKILL.md of a given size into "<name>/SKILL.md", and a
// skill folder of many small files made at start-up in a temporary directory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"

namespace {

using vorn_rizurodez::lm_invoker::AnthropicLMInvoker;
using vorn_rizurodez::lm_invoker::AnthropicSkillOperations;

// Markdown that compresses like prose: sentences repeated with a changing number.
std::string skill_markdown(std::size_t bytes) {
  std::string text = "---\nname: pdf-tools\ndescription: Works with PDF files.\n---\n# PDF tools\n";
  for (int line = 0; text.size() < bytes; ++line) {
    text += "Step " + std::to_string(line) + ": open the document, read its pages and summarise what they hold.\n";
  }
  text.resize(bytes);
  return text;
}

std::shared_ptr<AnthropicLMInvoker> bench_invoker() {
  static auto invoker = AnthropicLMInvoker::create({.model_name = "claude-bench", .api_key = "sk-ant-bench"});
  return invoker;
}

void BM_PackSingleSkillFile(benchmark::State& state) {
  auto& skills = dynamic_cast<AnthropicSkillOperations&>(bench_invoker()->skill());
  auto file = vorn_rizurodez::schema::Attachment::from_bytes(skill_markdown(static_cast<std::size_t>(state.range(0))),
                                                            "SKILL.md");
  for (auto _ : state) benchmark::DoNotOptimize(skills._format_skill_file(*file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PackSingleSkillFile)->Arg(4 << 10)->Arg(256 << 10);

void BM_PackSkillFolder(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("vorn-skill-bench-" + std::to_string(::getpid())) / "pdf-tools";
  std::filesystem::create_directories(folder / "scripts");
  std::ofstream(folder / "SKILL.md") << skill_markdown(4 << 10);
  const int files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i) std::ofstream(folder / "scripts" / ("step" + std::to_string(i) + ".py")) << skill_markdown(2 << 10);
  auto& skills = dynamic_cast<AnthropicSkillOperations&>(bench_invoker()->skill());
  for (auto _ : state) benchmark::DoNotOptimize(skills.pack_skill_folder(folder));
  std::filesystem::remove_all(folder.parent_path());
}
BENCHMARK(BM_PackSkillFolder)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
