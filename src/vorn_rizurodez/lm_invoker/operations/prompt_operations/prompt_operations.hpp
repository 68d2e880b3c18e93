#pragma once
// The `prompt` namespace of an invoker: configure a prompt builder once, then invoke the
// model with prompt variables instead of ready-made messages.
//
//   invoker->prompt().build(std::nullopt, {.system_template = "Answer briefly.", .user_template = "{query}"});
//   PromptInvokeOptions call;                       // a named variable: see the note on co_await below
//   call.prompt_kwargs = Json{{"query", "Why is the sky blue?"}};
//   LMOutput output = co_await invoker->prompt().invoke(call);
//   invoker->prompt().clear();
//
// g++ 12 frees a braced temporary built inside a co_await expression twice, so build the
// options into a variable before awaiting `invoke`.
//
// The namespace is complete for every invoker: nothing is provider-specific, nothing is
// wrapped, and every error reaches the caller as raised. The builder that formats a prompt
// is the one configured when `invoke` is called; a later `build` or `clear` does not affect
// an invocation already asked for. That call also keeps the owning invoker (and with it this
// namespace) alive until the invocation ends, as `BaseLMInvoker::invoke` does.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_message_builder.hpp"
#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"
#include "vorn_rizurodez/schema/lm_input.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::lm_invoker {
class BaseLMInvoker;
}

namespace vorn_rizurodez::lm_invoker::operations {

// The arguments of `invoke`: the builder's history and extra contents, the prompt
// variables, and what is handed on to the invoker unchanged.
struct PromptInvokeOptions {
  std::optional<std::vector<schema::Message>> history;
  std::optional<std::vector<schema::MessageContent>> extra_contents;
  std::optional<Json> hyperparameters;
  std::shared_ptr<vorn_core::EventEmitter> event_emitter;
  int max_calls = 1;
  std::optional<Json> trace_attributes;
  std::optional<Json> trace_config;
  Json prompt_kwargs = Json::object();  // the prompt variables
};

// `Invoker` is the owning invoker class (BaseLMInvoker); see `PromptOperations`.
template <class Invoker>
class BasicPromptOperations : public SupportedMethodsMixin {
 public:
  explicit BasicPromptOperations(Invoker& invoker) : _invoker(invoker) {}

  const std::set<std::string>& supported_methods() const override {
    static const std::set<std::string> methods{"build", "clear", "invoke"};
    return methods;
  }

  // Configures the builder (the given one itself, or one made from the templates by
  // `make_prompt_builder`) and returns the owning invoker. A failure leaves the earlier
  // configuration in place. The one-argument form never makes a builder, so a program that
  // only hands over builders of its own needs no prompt builder package.
  Invoker& build(std::shared_ptr<PromptMessageBuilder> builder) {
    if (!builder) {
      throw exceptions::RizurodezValueError(
          "Prompt builder input is required. Provide prompt_builder or at least one template.");
    }
    prompt_builder = std::move(builder);
    return _invoker;
  }
  Invoker& build(std::shared_ptr<PromptMessageBuilder> builder, PromptTemplates templates) {
    bool has_template_inputs = !templates.system_template.empty() || !templates.user_template.empty() ||
                               templates.prompt_builder_kwargs.has_value();
    if (builder && has_template_inputs) {
      throw exceptions::RizurodezValueError("Provide either prompt_builder or prompt templates, not both.");
    }
    if (!builder && !has_template_inputs) {
      throw exceptions::RizurodezValueError(
          "Prompt builder input is required. Provide prompt_builder or at least one template.");
    }
    if (!builder) builder = make_prompt_builder(std::move(templates));
    prompt_builder = std::move(builder);
    return _invoker;
  }
  Invoker& build(std::nullopt_t, PromptTemplates templates) { return build(nullptr, std::move(templates)); }

  // Drops the configured builder and returns the owning invoker.
  Invoker& clear() {
    prompt_builder.reset();
    return _invoker;
  }

  // Formats the prompt with the configured builder, then invokes the owning invoker. No
  // coroutine: the builder and the invoker (`shared_from_this`) are taken here, when the
  // call is made, and handed to the coroutine that does the work.
  boost::asio::awaitable<schema::LMOutput> invoke(PromptInvokeOptions options) {
    return invoke_with(_invoker.weak_from_this().lock(), _invoker, prompt_builder, std::move(options));
  }

  std::shared_ptr<PromptMessageBuilder> prompt_builder;  // none until `build`

 private:
  // `keep_alive` owns `invoker` (null when no shared_ptr does) until the invocation ends.
  static boost::asio::awaitable<schema::LMOutput> invoke_with([[maybe_unused]] std::shared_ptr<Invoker> keep_alive,
                                                              Invoker& invoker,
                                                              std::shared_ptr<const PromptMessageBuilder> builder,
                                                              PromptInvokeOptions options) {
    if (!builder) {
      throw exceptions::RizurodezValueError(
          "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).");
    }
    std::vector<schema::Message> messages =
        builder->format(options.history, options.extra_contents.value_or(std::vector<schema::MessageContent>{}),
                        options.prompt_kwargs);
    InvokeOptions call;
    call.hyperparameters = std::move(options.hyperparameters);
    call.event_emitter = std::move(options.event_emitter);
    call.max_calls = options.max_calls;
    call.trace_attributes = std::move(options.trace_attributes);
    call.trace_config = std::move(options.trace_config);
    schema::LMInput input(std::move(messages));
    co_return co_await invoker.invoke(std::move(input), std::move(call));
  }

  Invoker& _invoker;
};

using PromptOperations = BasicPromptOperations<BaseLMInvoker>;

}  // namespace vorn_rizurodez::lm_invoker::operations
