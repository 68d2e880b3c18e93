/*
 * Adapts the ZivuRovo invoker to OpenRouter. A static setup step resolves the API key and fills
 * the model id, traits, base URL and base options before the base constructor runs; the
 * constructor then builds the routing preference from `options.provider`. `_build_config` adds
 * that preference under "provider" once the base has filled its built-in config. Each call wraps
 * the caller's options in one "extra_body" object, warns about any option named like a body field,
 * and passes a copy of the input to the base `_invoke`. State formatting turns each image
 * attachment into an image_url part.
 */
#include "vorn_rizurodez/dm_invoker/openrouter_dm_invoker.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/dm_invoker/dm_provider_support.hpp"
#include "vorn_rizurodez/dm_invoker/schema/openrouter.hpp"

namespace vorn_rizurodez::dm_invoker {

using OpenRouterKey = openrouter_schema::Key;
using OpenRouterInputType = openrouter_schema::InputType;
using schema::DMValue;

namespace {

// The fields of the request body that the call itself fills. The client writes the members
// of "extra_body" beside them and never lets one replace them.
constexpr std::array<std::string_view, 3> REQUEST_FIELDS = {"model", "state", "questions"};

// The options named like one of those fields, as their repr, joined by ", ".
std::string options_named_like_request_fields(const Json& options) {
  std::string named;
  // Keys are reported in the order `options.items()` yields them. A key can match at most one of
  // the three distinct field names, so it is never listed twice.
  for (const auto& [key, value] : options.items()) {
    for (std::string_view field : REQUEST_FIELDS) {
      if (key != field) continue;
      if (!named.empty()) named += ", ";
      named += pystyle::repr(key);
    }
  }
  return named;
}

}  // namespace

// Takes `options` by non-const reference because it moves the hyperparameters, retry config,
// client config and model kwargs out of it. It leaves `provider` in place for the constructor to
// read afterwards.
ZivuRovoDMInvoker::Setup OpenRouterDMInvoker::openrouter_setup(Options& options) {
  // The key comes first: a missing key is reported before anything else runs.
  std::string api_key = provider_support::resolve_api_key(options.api_key, OPENROUTER_API_KEY_ENV_VAR);
  DMInvokerTraits traits;
  traits.class_name = "OpenRouterDMInvoker";
  // Only image attachments are declared for state; `_format_state` and `_serialize_state` rely on
  // this when they turn attachments into image_url parts.
  traits.supported_state_attachments = {schema::AttachmentType::IMAGE};
  traits.supports_client_config = true;
  return Setup{.model_id = schema::ModelId{.provider = schema::ModelProvider::OPENROUTER, .name = options.model_name},
               .traits = std::move(traits),
               .api_key = std::move(api_key),
               .base_url = std::string(ZIVUROVO_OPENROUTER_BASE_URL),
               .base = BaseDMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                              .retry_config = std::move(options.retry_config),
                                              .client_config = std::move(options.client_config)},
               .model_kwargs = std::move(options.model_kwargs)};
}

// The base is built first from `openrouter_setup`, so a missing key fails before
// `provider_config_` is derived from the untouched `options.provider`.
OpenRouterDMInvoker::OpenRouterDMInvoker(Options options)
    : ZivuRovoDMInvoker(openrouter_setup(options)),
      provider_config_(utils::build_openrouter_provider_config(options.provider)) {}

std::shared_ptr<OpenRouterDMInvoker> OpenRouterDMInvoker::create(Options options) {
  return BaseDMInvoker::create<OpenRouterDMInvoker>(std::move(options));
}

void OpenRouterDMInvoker::_build_config() {
  ZivuRovoDMInvoker::_build_config();
  // Runs after the base fills the built-in config, so a given preference overwrites anything
  // already under "provider". A null preference (none given) leaves that key untouched.
  if (!provider_config_.is_null()) mutable_builtin_config()[OpenRouterKey::PROVIDER] = provider_config_;
}

boost::asio::awaitable<schema::DMOutput> OpenRouterDMInvoker::_invoke(const schema::DMInput& dm_input) {
  // Every option rides in "extra_body", whatever its name; the caller's input stays as it is.
  const bool has_options =
      dm_input.hyperparameters && dm_input.hyperparameters->is_object() && !dm_input.hyperparameters->empty();
  // The name check only logs. The options object itself is forwarded unchanged inside extra_body
  // below.
  if (has_options) {
    const std::string shadowed = options_named_like_request_fields(*dm_input.hyperparameters);
    if (!shadowed.empty()) {
      _logger().warning("The decision options " + shadowed +
                        " name fields of the request itself, so they were left out of the request body: the call's "
                        "own model, state and questions were sent.");
    }
  }
  Json wrapped = Json::object();
  // With no usable options, extra_body is still written, as null. For example, hyperparameters of
  // {} or a non-object give {"extra_body": null}.
  wrapped[OpenRouterKey::EXTRA_BODY] = has_options ? *dm_input.hyperparameters : Json(nullptr);
  // Works on a copy so the caller's input keeps its own hyperparameters. `routed` is a coroutine
  // local, so it stays alive across the co_await.
  schema::DMInput routed = dm_input;
  routed.hyperparameters = std::move(wrapped);
  co_return co_await ZivuRovoDMInvoker::_invoke(routed);
}

Json OpenRouterDMInvoker::_format_attachment(const schema::Attachment& attachment) {
  Json url = Json::object();
  url[OpenRouterKey::URL] = attachment.to_data_url();
  Json part = Json::object();
  part[OpenRouterKey::TYPE] = OpenRouterInputType::IMAGE_URL;
  part[OpenRouterKey::IMAGE_URL] = std::move(url);
  return part;
}

Json OpenRouterDMInvoker::_format_state(const schema::DMContent& state) const {
  // Only a non-null lone image is wrapped in a list of one. A null attachment pointer falls
  // through to `_serialize_state`, which gives JSON null.
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&state.resolved().value); attachment && *attachment) {
    return Json::array({_format_attachment(**attachment)});
  }
  return _serialize_state(state);
}

// Recurses through mappings and sequences, rebuilding each container so that images at any depth
// become image_url parts. Every other value goes through `dm_value_to_json`.
Json OpenRouterDMInvoker::_serialize_state(const DMValue& value) const {
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.resolved().value)) {
    return *attachment ? _format_attachment(**attachment) : Json(nullptr);
  }
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&value.resolved().value)) {
    Json out = Json::object();
    for (const auto& [key, item] : *mapping) out[key] = _serialize_state(item);
    return out;
  }
  if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.resolved().value)) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(_serialize_state(item));
    return out;
  }
  return schema::dm_value_to_json(value);
}

}  // namespace vorn_rizurodez::dm_invoker
