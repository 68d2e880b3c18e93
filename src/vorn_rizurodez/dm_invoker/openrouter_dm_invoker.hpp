#pragma once
// [BETA] The ZivuRovo System One operation reached through OpenRouter, with a provider
// routing preference.
//
//   auto invoker = OpenRouterDMInvoker::create({.model_name = "zivurovo/jev-latest",
//                                               .provider = std::string("zivurovo")});   // OPENROUTER_API_KEY
//   DMOutput output = co_await invoker->invoke(DMValue::Sequence{"Is this a cat?", photo},
//                                              {{"cat", DMQuestion::noul("Cat?")}});
//
// Every request option travels inside "extra_body" (the client writes its members at the
// top of the body), so no option collides with the call's own arguments. An option named
// "model", "state" or "questions" is left out of the body with a warning: the body keeps
// the call's own model, state and questions. The routing preference ({"order": [...]} from
// a name or a list, a mapping as it is) is the built-in "provider" option, which a call's
// own "provider" replaces. The state may hold inline images, sent as {"type": "image_url",
// "image_url": {"url": data URL}} in their place (a lone image as a list of one).
// Everything else is ZivuRovoDMInvoker's.

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/dm_invoker/zivurovo_dm_invoker.hpp"
#include "vorn_rizurodez/utils/openrouter.hpp"

namespace vorn_rizurodez::dm_invoker {

// OpenRouter's API root, under which it serves the System One operation.
inline constexpr std::string_view ZIVUROVO_OPENROUTER_BASE_URL = "https://openrouter.ai/api";
inline constexpr std::string_view OPENROUTER_API_KEY_ENV_VAR = "OPENROUTER_API_KEY";

class OpenRouterDMInvoker : public ZivuRovoDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Absent or empty: `OPENROUTER_API_KEY`; RizurodezValueError when neither gives one.
    std::optional<std::string> api_key;
    // A provider name, an ordered list of names, or a complete preference mapping.
    std::optional<utils::OpenRouterProviderArg> provider;
    std::optional<Json> default_hyperparameters;
    std::optional<utils::RetryConfigArg> retry_config;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<Json> model_kwargs;
  };

  explicit OpenRouterDMInvoker(Options options);
  static std::shared_ptr<OpenRouterDMInvoker> create(Options options);

  // The routing preference as sent; null when none was given.
  const Json& provider_config() const { return provider_config_; }

 protected:
  void _build_config() override;
  boost::asio::awaitable<schema::DMOutput> _invoke(const schema::DMInput& dm_input) override;
  Json _format_state(const schema::DMContent& state) const override;
  Json _serialize_state(const schema::DMValue& value) const;
  static Json _format_attachment(const schema::Attachment& attachment);

 private:
  static Setup openrouter_setup(Options& options);

  Json provider_config_;
};

}  // namespace vorn_rizurodez::dm_invoker
