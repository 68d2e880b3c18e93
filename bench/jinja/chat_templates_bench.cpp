// Renders every chat template of the corpus with a ten-message conversation.
// bench/jinja/compare.py runs this next to Jinja2 rendering the same templates.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jinja/environment.hpp"

namespace {

using Json = jinja::Json;

// Binary mode hands the template bytes to the parser unchanged, so no newline translation happens
// on platforms that would otherwise do it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The conversation of the comparison; templates that refuse a system turn get it without one.
Json conversation(bool with_system) {
  // Parsed once, on the first call, and shared by every later call, including the fallback call
  // made for a template that rejected the system turn.
  static const Json fixture = Json::parse(read_file(std::filesystem::path(VORN_JINJA_DATA) / "chat.json"));
  // A copy, so erasing below leaves the shared fixture whole for the next template.
  Json messages = fixture["conversations"]["ten_messages"]["messages"];
  // Drops the first message of the conversation, which is the turn left out for templates that
  // refuse a system message.
  if (!with_system) messages.erase(messages.begin());
  Json vars = {{"messages", messages}, {"tools", nullptr}, {"documents", nullptr}, {"add_generation_prompt", true}};
  // Each special token becomes a top-level variable; a token with the same name as one of the four
  // keys above replaces that key.
  for (const auto& [k, v] : fixture["special_tokens"].items()) vars[k] = v;
  return vars;
}

// One environment, created on first use, parses every template, including those parsed in the
// parse benchmark.
jinja::Environment& environment() {
  static auto env = jinja::make_chat_template_environment();
  return *env;
}

void register_all() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VORN_JINJA_DATA) / "chat-templates"))
    if (entry.path().extension() == ".jinja") files.push_back(entry.path());
  // Sorting fixes the registration order, and with it the report order, because directory
  // iteration order is unspecified.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Shared pointers let each benchmark lambda keep its template and variables alive after this
    // loop moves on.
    auto tpl = std::make_shared<jinja::Template>(environment().from_string(read_file(path)));
    auto vars = std::make_shared<Json>(conversation(true));
    // A trial render picks the variables a template accepts: the conversation with its system
    // turn, else the one without it. A template that fails both is reported on stderr and gets no
    // benchmark.
    try {
      tpl->render(*vars);
    } catch (const jinja::TemplateError&) {
      *vars = conversation(false);
      try {
        tpl->render(*vars);
      } catch (const jinja::TemplateError& e) {
        std::fprintf(stderr, "skipping %s: %s\n", path.stem().c_str(), e.what());
        continue;
      }
    }
    benchmark::RegisterBenchmark(("render/" + path.stem().string()).c_str(), [tpl, vars](benchmark::State& state) {
      for (auto _ : state) {
        std::string out = tpl->render(*vars);
        benchmark::DoNotOptimize(out);
      }
    })->Unit(benchmark::kMicrosecond);
    // The same render from variables converted once, as a caller that keeps them would do.
    auto values = std::make_shared<std::vector<std::pair<std::string, jinja::Value>>>();
    // Each top-level variable is converted once here, so render_values times only the rendering
    // and render times conversion plus rendering.
    for (auto it = vars->begin(); it != vars->end(); ++it) values->emplace_back(it.key(), jinja::Value::from_json(it.value()));
    benchmark::RegisterBenchmark(("render_values/" + path.stem().string()).c_str(), [tpl, values](benchmark::State& state) {
      for (auto _ : state) {
        std::string out = tpl->render(*values);
        benchmark::DoNotOptimize(out);
      }
    })->Unit(benchmark::kMicrosecond);
  }
  // The parse benchmark uses a single fixed template, read once here.
  auto source = std::make_shared<std::string>(read_file(std::filesystem::path(VORN_JINJA_DATA) / "chat-templates" /
                                                        "meta-llama-Llama-3.1-8B-Instruct.jinja"));
  auto conversation_json = std::make_shared<Json>(conversation(true));
  benchmark::RegisterBenchmark("convert/ten_messages", [conversation_json](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(jinja::Value::from_json(*conversation_json));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("parse/meta-llama-Llama-3.1-8B-Instruct", [source](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(environment().from_string(*source));
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks are registered at run time, so this must run before RunSpecifiedBenchmarks to
  // be included.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
