#pragma once
// Builds a language-model invoker of the right provider class from a model id, optional
// credentials and a map of constructor settings.
//
//   auto invoker = build_lm_invoker("openai/gpt-5-nano");                  // key from OPENAI_API_KEY
//   auto local = build_lm_invoker("openai/http://localhost:8000/v1:my-model", "placeholder-key",
//                                 InvokerConfig{{"default_hyperparameters", Json{{"temperature", 0.2}}},
//                                               {"tools", KwargValue::object(std::vector<LMTool>{weather})}});
//   auto azure = build_lm_invoker("azure-openai/https://res.openai.azure.com/openai/v1:my-deployment", key);
//
// The settings are the invoker class's constructor options by name. JSON values are read
// as the option's JSON form; live objects (tools with functions, a retry or client
// configuration, hooks) go in as `KwargValue::object(value)` of the option's own type. A
// name the class does not take, or a value of the wrong type, is a RizurodezTypeError.
//
// Credentials belong in `credentials`, never in the settings: the settings are logged
// (without "api_key" and "client_config") before the credentials are merged in.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"

namespace vorn_rizurodez::lm_invoker {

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

// The invoker of the class registered for the id's provider. Throws RizurodezValueError for
// a provider without an invoker class (listing those that have one), the model id's
// parsing errors, RizurodezTypeError for a setting the class does not take, and whatever
// the class's constructor raises.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(ModelIdInput model_id, Credentials credentials = {},
                                                std::optional<InvokerConfig> config = std::nullopt);

}  // namespace vorn_rizurodez::lm_invoker
