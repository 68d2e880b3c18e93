/*
 * Builds the two parts every request-processor test wraps in a processor: a shared PromptBuilder
 * made from a user template and an optional system template, and a ScriptedInvoker created through
 * BaseLMInvoker::create for a model id parsed from a string. Each call returns a new object, so
 * tests that want two processors to share an invoker must pass the same pointer to both.
 */
#pragma once
// What the request-processor tests build their processors from: a prompt builder of plain
// templates and a scripted invoker under a model id.

#include <memory>
#include <string>
#include <utility>

#include "support/scripted_invoker.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"

namespace processor_test {

// The system template defaults to empty, and with it the tests expect no system message at all,
// only the user turn.
inline std::shared_ptr<vorn_rizurodez::prompt_builder::PromptBuilder> builder(std::string user_template,
                                                                             std::string system_template = "") {
  return std::make_shared<vorn_rizurodez::prompt_builder::PromptBuilder>(
      vorn_rizurodez::prompt_builder::PromptBuilder::Options{.system_template = std::move(system_template),
                                                             .user_template = std::move(user_template)});
}

// The id string goes through ModelId::from_string; options carry the invoker's tools and default
// hyperparameters.
inline std::shared_ptr<vorn_test::ScriptedInvoker> scripted(std::string model_id = "openai/gpt-test",
                                                            vorn_test::ScriptedInvoker::Options options = {}) {
  return vorn_rizurodez::lm_invoker::BaseLMInvoker::create<vorn_test::ScriptedInvoker>(
      vorn_rizurodez::schema::ModelId::from_string(model_id), vorn_test::ScriptedInvoker::default_traits(),
      std::move(options));
}

}  // namespace processor_test
