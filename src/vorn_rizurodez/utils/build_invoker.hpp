#pragma once
// The routing core behind the three invoker factories (`build_lm_invoker`,
// `build_em_invoker`, `build_dm_invoker`): a model id, credentials and constructor
// settings become one invoker of the class that the factory's table names for the id's
// provider. Applications call the factories, not this.
//
//   const ProviderToInvokerMap<BaseEMInvoker>& table = ...;  // provider -> class, in order
//   auto invoker = build_invoker<BaseEMInvoker>("openai/text-embedding-3-small", key, std::nullopt, table);
//
// The core places the id's path and model name under the keywords the class takes, logs the
// settings (credential keywords left out, secret-like keys masked at every depth), then adds
// the credentials under the class's credential keywords and constructs. It works on its own
// copy of the settings: the caller's map is never written.

#include <any>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/model_id.hpp"

namespace vorn_rizurodez::utils {

using Json = nlohmann::ordered_json;

// A model id as text ("provider/model-name") or already parsed.
using ModelIdInput = std::variant<std::string, schema::ModelId>;

// An API key (or a credentials file path, for the providers that take one), a map of
// credential fields, or none (the provider's environment variable applies).
class Credentials {
 public:
  Credentials() = default;
  Credentials(std::nullopt_t) {}
  Credentials(std::string key) : value_(std::move(key)) {}
  Credentials(const char* key) : value_(std::string(key)) {}
  Credentials(Json fields) : value_(std::move(fields)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const Json* fields() const { return std::get_if<Json>(&value_); }

 private:
  std::variant<std::monostate, std::string, Json> value_;
};

// One constructor setting: a JSON value, or a live object of the option's own type.
class KwargValue {
 public:
  KwargValue() = default;
  // JSON values and what converts to one plainly (texts, numbers, booleans, null).
  template <class T>
    requires(std::same_as<std::decay_t<T>, Json> || std::is_arithmetic_v<std::decay_t<T>> ||
             std::is_convertible_v<T, std::string_view> || std::same_as<std::decay_t<T>, std::nullptr_t>)
  KwargValue(T&& value) : json_(Json(std::forward<T>(value))), is_json_(true) {}

  // A live object, taken as the option of exactly this type.
  template <class T>
  static KwargValue object(T value) {
    KwargValue held;
    held.object_ = std::move(value);
    return held;
  }

  const Json* json() const { return is_json_ ? &json_ : nullptr; }
  template <class T>
  const T* object_if() const {
    return std::any_cast<T>(&object_);
  }
  bool has_object() const { return object_.has_value(); }

 private:
  Json json_;
  std::any object_;
  bool is_json_ = false;
};

// Constructor settings by option name, in the order given.
using InvokerConfig = nlohmann::ordered_map<std::string, KwargValue>;

// The constructor keywords the core writes.
struct Key {
  static constexpr std::string_view ACCESS_KEY_ID = "access_key_id";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view AZURE_DEPLOYMENT = "azure_deployment";
  static constexpr std::string_view AZURE_ENDPOINT = "azure_endpoint";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view CLIENT_CONFIG = "client_config";
  static constexpr std::string_view CONFIG = "config";
  static constexpr std::string_view CREDENTIALS_INFO = "credentials_info";
  static constexpr std::string_view CREDENTIALS_PATH = "credentials_path";
  static constexpr std::string_view CUSTOM_HOST = "custom_host";
  static constexpr std::string_view JWE_SECRET_OR_CONFIG = "jwe_secret_or_config";
  static constexpr std::string_view MODEL_ID = "model_id";
  static constexpr std::string_view MODEL_KWARGS = "model_kwargs";
  static constexpr std::string_view MODEL_NAME = "model_name";
  static constexpr std::string_view MODEL_CLASS_PATH = "model_class_path";
  static constexpr std::string_view PORTKEY_API_KEY = "portkey_api_key";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view PROVIDER_API_KEY = "provider_api_key";
  static constexpr std::string_view SECRET_ACCESS_KEY = "secret_access_key";
};

// Providers whose id path is always their base URL.
inline constexpr std::array<schema::ModelProvider, 2> PROVIDERS_REQUIRE_BASE_URL = {schema::ModelProvider::VOZADA,
                                                                                    schema::ModelProvider::DATASAUR};
// Providers whose model name goes under another keyword than `DEFAULT_MODEL_NAME_KEY`.
inline constexpr std::array<std::pair<schema::ModelProvider, std::string_view>, 2> MODEL_NAME_KEY_MAP = {{
    {schema::ModelProvider::AZURE_OPENAI, Key::AZURE_DEPLOYMENT},
    {schema::ModelProvider::LITELLM, Key::MODEL_ID},
}};
inline constexpr std::string_view DEFAULT_MODEL_NAME_KEY = Key::MODEL_NAME;

// A Datasaur text credential that starts with this is a Deployment API key; any other text
// is an AgentKit secret.
inline constexpr std::string_view DATASAUR_API_KEY_PREFIX = "ds-";

// One class of a factory's table: its name (for the log line and argument errors) and how
// it is built from the settings.
template <class Invoker>
struct InvokerClass {
  std::string_view name;
  std::shared_ptr<Invoker> (*construct)(const InvokerConfig& config, std::string_view class_name);
};

// A factory's table, in the order a refusal lists the providers.
template <class Invoker>
using ProviderToInvokerMap = std::vector<std::pair<schema::ModelProvider, InvokerClass<Invoker>>>;

namespace detail {

// Steps shared by every factory: parses the id, refuses a provider outside `classes`
// (RizurodezValueError listing them), places path and name, logs, adds the credentials.
// Returns the index of the provider's class.
std::size_t route_invoker(ModelIdInput model_id, const Credentials& credentials, InvokerConfig& config,
                          const std::vector<std::pair<schema::ModelProvider, std::string_view>>& classes);

}  // namespace detail

template <class Invoker>
std::shared_ptr<Invoker> build_invoker(ModelIdInput model_id, const Credentials& credentials,
                                       std::optional<InvokerConfig> config,
                                       const ProviderToInvokerMap<Invoker>& provider_to_invoker_map) {
  std::vector<std::pair<schema::ModelProvider, std::string_view>> classes;
  classes.reserve(provider_to_invoker_map.size());
  for (const auto& [provider, invoker_class] : provider_to_invoker_map) classes.emplace_back(provider, invoker_class.name);
  InvokerConfig settings = config ? std::move(*config) : InvokerConfig{};
  const std::size_t index = detail::route_invoker(std::move(model_id), credentials, settings, classes);
  const InvokerClass<Invoker>& invoker_class = provider_to_invoker_map[index].second;
  return invoker_class.construct(settings, invoker_class.name);
}

}  // namespace vorn_rizurodez::utils
