#pragma once
// [BETA] The decision-model invoker of OpenAI's typed Decisions interface.
//
//   auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1", .api_key = key});
//   DMOutput output = co_await invoker->invoke(
//       DMValue::Mapping{{"ticket", "Checkout fails"}, {"photo", screenshot}},
//       {{"urgent", DMQuestion::noul("Is it urgent?", DMCriteriaMapping{{"true", "A customer is blocked."}})},
//        {"team", DMQuestion::choice("Which team?", {{"billing", std::nullopt}, {"platform", "Servers"}})}});
//
// The state goes out as one user message of text and image parts: a mapping becomes one
// indented JSON text in which each nested image reads "<image #n: file.png>", the images
// following it as parts, numbered across the whole state. Noul questions go out as
// predicate questions whose instructions carry the outcome descriptions ("Answer true if:
// ..."); choice and score questions as choices and levels. Answers come back by name,
// refusals included; usage with its cache and reasoning details.
//
// Client: the OpenAI client's `decisions.create`, one per call (ephemeral) or one kept
// (persistent), with the retry configuration's timeout and no retries of its own. The key
// goes to the client only: `client_kwargs()` never holds it (a key given in `model_kwargs`
// is taken out), and with no key the client reads `OPENAI_API_KEY` at the default endpoint.

#include <memory>
#include <optional>
#include <string>

#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

namespace provider_clients::openai {
class AsyncOpenAI;
}
namespace vorn_rizurodez::client_management {
class PersistentClientMixin;
}

namespace vorn_rizurodez::dm_invoker {

class OpenAIDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent: the client's own fallback (`OPENAI_API_KEY` at the default endpoint).
    std::optional<std::string> api_key;
    // Further client options ("base_url", "timeout", "organization", "project",
    // "default_headers", "max_retries": the client's own retries); they win over the
    // invoker's own. An option the client cannot take is RizurodezValueError.
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<utils::RetryConfigArg> retry_config;
    std::optional<schema::ClientConfigArg> client_config;
  };

  // Use `create`; public for `BaseDMInvoker::create`.
  explicit OpenAIDMInvoker(Options options);
  ~OpenAIDMInvoker() override;
  static std::shared_ptr<OpenAIDMInvoker> create(Options options);

  // The client's options, fixed at construction: "timeout", "max_retries", then
  // `model_kwargs`. Never the key.
  const Json& client_kwargs() const { return client_kwargs_; }
  // The retained client (persistent lifecycle); RizurodezRuntimeError in ephemeral mode.
  std::shared_ptr<provider_clients::openai::AsyncOpenAI> client() const;
  boost::asio::awaitable<void> release_resources() override;

 protected:
  boost::asio::awaitable<schema::DMOutput> _invoke(const schema::DMInput& dm_input) override;
  // A list of one user message holding the state's text and image parts.
  Json _format_state(const schema::DMContent& state) const override;
  // A list of question objects, in the caller's order.
  Json _format_questions(const schema::DMQuestions& questions) const override;
  Json _format_question(const std::string& name, const schema::DMQuestion& question) const override;
  static Json _format_noul_question(const std::string& name, const std::string& instructions,
                                    const schema::DMQuestion& question);
  static Json _format_choice_question(const std::string& name, const std::string& instructions,
                                      const schema::DMQuestion& question);
  static Json _format_score_question(const std::string& name, const std::string& instructions,
                                     const schema::DMQuestion& question);
  // The image part of an inline image; RizurodezValueError for another family.
  static Json _format_attachment(const schema::Attachment& attachment);

  schema::DMAnswers _process_answers(const Json& response) const override;
  static schema::DMAnswer _process_answer(const Json& answer);
  std::optional<schema::TokenUsage> _process_usage(const Json& response) const override;

 private:
  static DMInvokerTraits openai_traits();

  std::optional<vorn_core::SecretString> api_key_;
  Json client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
};

}  // namespace vorn_rizurodez::dm_invoker
