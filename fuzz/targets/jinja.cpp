// The template engine: any source either fails to compile or renders within the budgets
// with a chat-template context, failing only with the engine's own errors. The budgets are
// smaller than the defaults so that one input stays within the fuzzer's time limit; the
// limits themselves are what the sandbox promises.
#include <cstdint>

#include "fuzz_support.hpp"
#include "jinja/environment.hpp"

namespace {

const jinja::Json& context() {
  static const jinja::Json value = jinja::Json::parse(R"({
    "messages": [
      {"role": "system", "content": "You are terse."},
      {"role": "user", "content": "What is 2+2?"},
      {"role": "assistant", "content": "4", "tool_calls": [
        {"type": "function", "function": {"name": "add", "arguments": {"a": 2, "b": 2}}}]},
      {"role": "tool", "content": "4", "tool_call_id": "call_1"}
    ],
    "tools": [{"type": "function", "function": {"name": "add", "parameters": {"type": "object"}}}],
    "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>", "n": 3, "x": 1.5,
    "nothing": null
  })");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  jinja::EnvironmentOptions options;
  options.trim_blocks = mode & 1;
  options.lstrip_blocks = mode & 2;
  options.keep_trailing_newline = mode & 4;
  options.autoescape = mode & 8;
  options.immutable = mode & 16;
  if (mode & 32) options.line_statement_prefix = "#";
  if (mode & 64) options.line_comment_prefix = "##";
  options.max_range = 10000;
  options.max_steps = 200000;
  options.max_output_bytes = 1u << 20;
  options.max_memory_bytes = 16u << 20;
  const jinja::Environment environment(options);
  vorn_fuzz::expect_package_errors([&] {
    try {
      const jinja::Template tpl = environment.from_string(input.rest());
      (void)tpl.render(context());
    } catch (const jinja::TemplateError&) {
      // The engine's own error tree: the expected outcome of a bad template.
    }
  }, "jinja");
  return 0;
}
