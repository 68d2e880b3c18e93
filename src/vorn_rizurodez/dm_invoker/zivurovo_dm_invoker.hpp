#pragma once
// [BETA] The decision-model invoker of the ZivuRovo System One operation.
//
//   auto invoker = ZivuRovoDMInvoker::create({.model_name = "jev-latest"});   // ZIVUROVO_API_KEY
//   DMOutput output = co_await invoker->invoke(DMValue::Mapping{{"ticket", "Checkout fails"}},
//                                              {{"team", DMQuestion::choice("Team?", {{"web", std::nullopt}})}});
//   output.metadata;   // {"provider": "...", "is_byok": false} when the reply says so
//
// The state goes out as it is (no attachments are accepted); each question as
// {"type", "instructions", "criteria"} under its name. Answers are read strictly as the
// public answer records; usage is always there (zeros when the reply has none). The reply's
// provider and BYOK flag become metadata (and span attributes).
//
// Client: our ZivuRovo client (provider_clients/zivurovo), one per call or one kept, with the
// retry configuration's timeout and no retries of its own. The key goes to the client
// only: `client_kwargs()` never holds it (a key given in `model_kwargs` is taken out). A
// client manager shares clients by the client arguments and a digest of the key.
//
// OpenRouterDMInvoker (openrouter_dm_invoker.hpp) reaches the same operation through
// OpenRouter and derives from this class.

#include <memory>
#include <optional>
#include <string>

#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

namespace provider_clients::zivurovo {
class AsyncZivuRovoClient;
}
namespace vorn_rizurodez::client_management {
class PersistentClientMixin;
}

namespace vorn_rizurodez::dm_invoker {

// The ZivuRovo service's default endpoint.
inline constexpr std::string_view ZIVUROVO_BASE_URL = "https://api.zivurovo.com";
inline constexpr std::string_view ZIVUROVO_API_KEY_ENV_VAR = "ZIVUROVO_API_KEY";

class ZivuRovoDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent or empty: `ZIVUROVO_API_KEY`; RizurodezValueError when neither gives one.
    std::optional<std::string> api_key;
    std::optional<Json> default_hyperparameters;
    std::optional<utils::RetryConfigArg> retry_config;
    std::optional<schema::ClientConfigArg> client_config;
    // Further client options ("base_url", "model", "timeout", "retry"); they win over the
    // invoker's own.
    std::optional<Json> model_kwargs;
  };

  explicit ZivuRovoDMInvoker(Options options);
  ~ZivuRovoDMInvoker() override;
  static std::shared_ptr<ZivuRovoDMInvoker> create(Options options);

  // "base_url", "model", "retry" ({"max_retries": 0}), "timeout", then `model_kwargs`.
  const Json& client_kwargs() const { return client_kwargs_; }
  // The retained client (persistent lifecycle); RizurodezRuntimeError in ephemeral mode.
  std::shared_ptr<provider_clients::zivurovo::AsyncZivuRovoClient> client() const;
  boost::asio::awaitable<void> release_resources() override;

 protected:
  // What a subclass decides before the base constructor runs.
  struct Setup {
    schema::ModelId model_id;
    DMInvokerTraits traits;
    std::string api_key;
    std::string base_url;
    BaseDMInvoker::Options base;
    std::optional<Json> model_kwargs;
  };
  explicit ZivuRovoDMInvoker(Setup setup);

  boost::asio::awaitable<schema::DMOutput> _invoke(const schema::DMInput& dm_input) override;
  Json _format_question(const std::string& name, const schema::DMQuestion& question) const override;

  schema::DMAnswers _process_answers(const Json& response) const override;
  static schema::DMAnswer _process_answer(const Json& answer);
  std::optional<schema::TokenUsage> _process_usage(const Json& response) const override;
  Json _process_metadata(const Json& response) const override;
  // The response's typed field, else the field of the raw reply body; null when neither has it.
  static Json _response_field(const Json& response, std::string_view field);

 private:
  static Setup zivurovo_setup(Options&& options);

  std::optional<vorn_core::SecretString> api_key_;
  Json client_kwargs_ = Json::object();
  std::shared_ptr<client_management::PersistentClientMixin> clients_;
};

}  // namespace vorn_rizurodez::dm_invoker
