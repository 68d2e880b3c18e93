#pragma once
// The quickstart: asks a model one question and streams the answer to the console.
//
//   export OPENAI_API_KEY=sk-...
//   quickstart "Why is the sky blue?"
//   quickstart --model openai/gpt-4.1-mini "Write a haiku about rivers."
//   quickstart --base-url http://localhost:8000/v1 --model openai/my-model "Hello"
//
// The invoker is built from the model id; its key comes from OPENAI_API_KEY for OpenAI's
// own endpoint. A server given with --base-url gets no key unless --api-key-env names the
// variable that holds one, so the OpenAI key never travels to another server. The answer
// streams through an event emitter with the print handler, one line per event, and the
// token usage follows.
//
// `run` is the whole program: main() passes its arguments and the console streams, and
// tests pass their own.

#include <ostream>
#include <string>
#include <vector>

namespace vorn_quickstart {

inline constexpr const char* kDefaultModel = "openai/gpt-5-nano";
inline constexpr const char* kDefaultPrompt = "In one sentence: what does a language-model invoker do?";

// Exit codes: 0 answered, 1 the call failed, 2 a usage error (bad arguments, no key).
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace vorn_quickstart
