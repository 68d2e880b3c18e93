#pragma once
// [BETA] The decision-model invoker of the Perplexity decisions endpoint: one JSON POST per
// attempt, authorised by a Bearer key sent with each request.
//
//   auto invoker = PerplexityDMInvoker::create({.model_name = "sonar-decide"});  // PERPLEXITY_API_KEY
//   DMOutput output = co_await invoker->invoke(DMValue::Mapping{{"photo", image}, {"note", "late"}},
//                                              {{"late", DMQuestion::noul("Is it late?")}});
//
// Body: {"model", "state", "questions", then the request options}. The state keeps its JSON
// shape, each inline image replaced by {"type": "image_url", "image_url": {"url": data URL}}
// (a lone image becomes a list of one); each question is {"type", "instructions"[,
// "criteria"]} under its name. The reply's answers are read strictly as the public answer
// records ("noul", "choice", "score"; score levels as decimal keys); usage is always there
// (zeros when the reply has none).
//
// The key is never part of `client_kwargs()` (the HTTP client's options): a client shared
// through a client manager serves invokers with different keys.

#include <memory>
#include <optional>
#include <string>

#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

namespace vorn_rizurodez::client_management {
class PersistentClientMixin;
}

namespace vorn_rizurodez::dm_invoker {

// The decisions endpoint the invoker posts to unless told otherwise.
inline constexpr std::string_view PERPLEXITY_API_DECISIONS_ENDPOINT = "https://api.perplexity.ai/v1/decisions";
inline constexpr std::string_view PERPLEXITY_API_KEY_ENV_VAR = "PERPLEXITY_API_KEY";

class PerplexityDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent or empty: `PERPLEXITY_API_KEY`; RizurodezValueError when neither gives one.
    std::optional<std::string> api_key;
    std::optional<Json> default_hyperparameters;
    std::optional<utils::RetryConfigArg> retry_config;
    std::optional<schema::ClientConfigArg> client_config;
    // HTTP client options ("timeout", "headers"); they win over the invoker's own.
    std::optional<Json> model_kwargs;
    // The absolute URL of the decisions endpoint (a proxy or a test server).
    std::string decisions_endpoint = std::string(PERPLEXITY_API_DECISIONS_ENDPOINT);
  };

  explicit PerplexityDMInvoker(Options options);
  ~PerplexityDMInvoker() override;
  static std::shared_ptr<PerplexityDMInvoker> create(Options options);

  // {"timeout": the retry configuration's timeout} with `model_kwargs` over it.
  const Json& client_kwargs() const { return client_kwargs_; }
  const std::string& decisions_endpoint() const { return endpoint_; }
  boost::asio::awaitable<void> release_resources() override;

 protected:
  boost::asio::awaitable<schema::DMOutput> _invoke(const schema::DMInput& dm_input) override;
  Json _format_state(const schema::DMContent& state) const override;
  Json _format_question(const std::string& name, const schema::DMQuestion& question) const override;
  // The value with every attachment replaced by its image part, containers rebuilt.
  virtual Json _format_content(const schema::DMValue& value) const;
  static Json _format_attachment(const schema::Attachment& attachment);

  schema::DMAnswers _process_answers(const Json& response) const override;
  static schema::DMAnswer _process_answer(const Json& answer);
  std::optional<schema::TokenUsage> _process_usage(const Json& response) const override;

 private:
  // `options` is only read here; the key was resolved before the base constructor runs.
  PerplexityDMInvoker(Options&& options, std::string api_key);
  static DMInvokerTraits perplexity_traits();

  std::string endpoint_;
  vorn_core::SecretString authorization_;  // "Bearer <key>"
  Json client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
};

}  // namespace vorn_rizurodez::dm_invoker
