#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace {

using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using schema::ModelId;
using schema::ModelProvider;

// ---- reading one setting as an option of the class ----

template <class T>
struct is_variant_with_json : std::false_type {};
template <class... Alternatives>
struct is_variant_with_json<std::variant<Alternatives...>>
    : std::bool_constant<(std::same_as<Alternatives, Json> || ...)> {};

template <class T>
struct is_variant_with_text : std::false_type {};
template <class... Alternatives>
struct is_variant_with_text<std::variant<Alternatives...>>
    : std::bool_constant<(std::same_as<Alternatives, std::string> || ...)> {};

template <class T>
struct is_vector : std::false_type {};
template <class Item>
struct is_vector<std::vector<Item>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class Item>
struct is_optional<std::optional<Item>> : std::true_type {};

[[noreturn]] void wrong_type(std::string_view class_name, std::string_view key) {
  throw RizurodezTypeError("Invalid value for `" + std::string(key) + "` of " + std::string(class_name) +
                           ". Pass a value of the setting's type and retry.");
}

// One element of a list setting whose items are variants with a JSON form (tools,
// transformers): texts stay texts where the item takes one, the rest is JSON.
template <class Item>
std::optional<Item> item_from_json(const Json& json) {
  if constexpr (is_variant_with_text<Item>::value) {
    if (json.is_string()) return Item(std::in_place_type<std::string>, json.get<std::string>());
  }
  if constexpr (is_variant_with_json<Item>::value) return Item(std::in_place_type<Json>, json);
  return std::nullopt;
}

// A live object given as one alternative of a variant option (a client configuration
// record for an option that also takes its JSON form).
template <class T>
std::optional<T> alternative_held(const KwargValue& value) {
  if constexpr (requires { std::variant_size<T>::value; }) {
    return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
      std::optional<T> found;
      ((found ? void() : [&] {
         using Alternative = std::variant_alternative_t<Index, T>;
         if (const Alternative* held = value.object_if<Alternative>()) found.emplace(std::in_place_index<Index>, *held);
       }()), ...);
      return found;
    }(std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return std::nullopt;
  }
}

template <class T>
T take(const KwargValue& value, std::string_view key, std::string_view class_name) {
  if (const T* held = value.object_if<T>()) return *held;
  if (auto alternative = alternative_held<T>(value)) return std::move(*alternative);
  if (const Json* json = value.json()) {
    if constexpr (std::same_as<T, Json>) {
      return *json;
    } else if constexpr (is_variant_with_json<T>::value) {
      return T(std::in_place_type<Json>, *json);
    } else if constexpr (std::same_as<T, std::string>) {
      if (json->is_string()) return json->get<std::string>();
    } else if constexpr (std::same_as<T, bool>) {
      if (json->is_boolean()) return json->get<bool>();
    } else if constexpr (is_vector<T>::value) {
      if (json->is_array()) {
        T items;
        for (const auto& element : *json) {
          auto item = item_from_json<typename T::value_type>(element);
          if (!item) wrong_type(class_name, key);
          items.push_back(std::move(*item));
        }
        return items;
      }
    }
  }
  wrong_type(class_name, key);
}

// Writes one setting into an option field; null clears an optional field.
template <class Field>
void assign(Field& field, const KwargValue& value, std::string_view key, std::string_view class_name) {
  if constexpr (is_optional<Field>::value) {
    if (const Json* json = value.json(); json && json->is_null()) {
      field.reset();
      return;
    }
    if (const Field* held = value.object_if<Field>()) {
      field = *held;
      return;
    }
    field = take<typename Field::value_type>(value, key, class_name);
  } else {
    field = take<Field>(value, key, class_name);
  }
}

template <class Options>
using Binder = std::function<void(Options&, const KwargValue&, std::string_view class_name)>;

template <class Options>
using BindingTable = std::vector<std::pair<std::string_view, Binder<Options>>>;

#define VORN_BIND_OPTION(Options, field)                                                   \
  std::pair<std::string_view, Binder<Options>> {                                         \
    #field, [](Options& options, const KwargValue& value, std::string_view class_name) { \
      assign(options.field, value, #field, class_name);                                  \
    }                                                                                     \
  }

template <class Options>
Options bind_options(const InvokerConfig& config, const BindingTable<Options>& table, std::string_view class_name) {
  Options options;
  for (const auto& [key, value] : config) {
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == key; });
    if (row == table.end()) {
      throw RizurodezTypeError(std::string(class_name) + "() got an unexpected keyword argument " +
                               pystyle::repr(key));
    }
    row->second(options, value, class_name);
  }
  return options;
}

const BindingTable<OpenAILMInvoker::Options>& openai_bindings() {
  using O = OpenAILMInvoker::Options;
  static const BindingTable<O> table{
      VORN_BIND_OPTION(O, model_name),          VORN_BIND_OPTION(O, api_key),
      VORN_BIND_OPTION(O, base_url),            VORN_BIND_OPTION(O, model_kwargs),
      VORN_BIND_OPTION(O, default_hyperparameters), VORN_BIND_OPTION(O, tools),
      VORN_BIND_OPTION(O, response_schema),     VORN_BIND_OPTION(O, output_analytics),
      VORN_BIND_OPTION(O, retry_config),        VORN_BIND_OPTION(O, thinking),
      VORN_BIND_OPTION(O, image_generation),    VORN_BIND_OPTION(O, data_stores),
      VORN_BIND_OPTION(O, input_transformers),  VORN_BIND_OPTION(O, output_transformers),
      VORN_BIND_OPTION(O, input_transformer),   VORN_BIND_OPTION(O, output_transformer),
      VORN_BIND_OPTION(O, output_hooks),        VORN_BIND_OPTION(O, streaming_hooks),
      VORN_BIND_OPTION(O, client_config),
  };
  return table;
}

const BindingTable<AzureOpenAILMInvoker::Options>& azure_openai_bindings() {
  using O = AzureOpenAILMInvoker::Options;
  static const BindingTable<O> table{
      VORN_BIND_OPTION(O, azure_endpoint),      VORN_BIND_OPTION(O, azure_deployment),
      VORN_BIND_OPTION(O, api_key),             VORN_BIND_OPTION(O, model_kwargs),
      VORN_BIND_OPTION(O, default_hyperparameters), VORN_BIND_OPTION(O, tools),
      VORN_BIND_OPTION(O, response_schema),     VORN_BIND_OPTION(O, output_analytics),
      VORN_BIND_OPTION(O, retry_config),        VORN_BIND_OPTION(O, thinking),
      VORN_BIND_OPTION(O, input_transformers),  VORN_BIND_OPTION(O, output_transformers),
      VORN_BIND_OPTION(O, input_transformer),   VORN_BIND_OPTION(O, output_transformer),
      VORN_BIND_OPTION(O, client_config),
  };
  return table;
}

#undef VORN_BIND_OPTION

// ---- routing ----

struct InvokerClass {
  std::string_view name;
  std::function<std::shared_ptr<BaseLMInvoker>(const InvokerConfig&)> construct;
};

// The providers that have an invoker class, in the order the refusal lists them.
const std::vector<std::pair<ModelProvider, InvokerClass>>& provider_to_lm_invoker_map() {
  static const std::vector<std::pair<ModelProvider, InvokerClass>> map{
      {ModelProvider::AZURE_OPENAI,
       {"AzureOpenAILMInvoker",
        [](const InvokerConfig& config) -> std::shared_ptr<BaseLMInvoker> {
          return AzureOpenAILMInvoker::create(bind_options(config, azure_openai_bindings(), "AzureOpenAILMInvoker"));
        }}},
      {ModelProvider::OPENAI,
       {"OpenAILMInvoker",
        [](const InvokerConfig& config) -> std::shared_ptr<BaseLMInvoker> {
          return OpenAILMInvoker::create(bind_options(config, openai_bindings(), "OpenAILMInvoker"));
        }}},
  };
  return map;
}

// Chat-Completions-compatible providers whose key this factory reads itself, with the
// environment variable that holds it.
const std::vector<std::pair<ModelProvider, std::string_view>>& compatible_provider_key_variables() {
  static const std::vector<std::pair<ModelProvider, std::string_view>> table{
      {ModelProvider::ALIBABA, "ALIBABA_API_KEY"},   {ModelProvider::DEEPINFRA, "DEEPINFRA_API_KEY"},
      {ModelProvider::GROQ, "GROQ_API_KEY"},         {ModelProvider::MOONSHOTAI, "MOONSHOT_API_KEY"},
      {ModelProvider::NOVITAAI, "NOVITA_API_KEY"},   {ModelProvider::TOGETHERAI, "TOGETHER_API_KEY"},
      {ModelProvider::ZAI, "ZAI_API_KEY"},
  };
  return table;
}

// Settings that carry credentials: never logged.
constexpr std::string_view CREDENTIAL_KEYS[] = {"api_key",         "client_config",   "access_key_id",
                                                "secret_access_key", "credentials_info", "jwe_secret_or_config",
                                                "portkey_api_key", "provider_api_key"};

bool is_credential_key(std::string_view key) {
  return std::find(std::begin(CREDENTIAL_KEYS), std::end(CREDENTIAL_KEYS), key) != std::end(CREDENTIAL_KEYS);
}

// Keys inside nested settings (client options, headers) whose values are secrets.
bool is_secret_name(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view marker : {"key", "secret", "password", "authorization", "credential", "cookie"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return lower.ends_with("token");
}

Json masked(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = is_secret_name(key) ? Json("**********") : masked(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(masked(item));
    return out;
  }
  return value;
}

// {'model_name': 'gpt-5', 'tools': <object>}: JSON values in the host's form, live
// objects by kind only.
std::string logged_config(const InvokerConfig& config) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : config) {
    if (is_credential_key(key)) continue;
    if (!first) text += ", ";
    first = false;
    text += pystyle::repr(key) + ": ";
    if (const Json* json = value.json()) {
      text += pystyle::repr(masked(*json));
    } else {
      text += "<object>";
    }
  }
  return text + "}";
}

const vorn_core::Logger& factory_logger() {
  static const auto logger = vorn_core::LoggerManager().get_logger("vorn_rizurodez.utils.build_invoker");
  return *logger;
}

}  // namespace

std::shared_ptr<BaseLMInvoker> build_lm_invoker(ModelIdInput model_id, Credentials credentials,
                                                std::optional<InvokerConfig> config) {
  ModelId id = std::holds_alternative<std::string>(model_id) ? ModelId::from_string(std::get<std::string>(model_id))
                                                              : std::get<ModelId>(std::move(model_id));
  InvokerConfig settings = config ? std::move(*config) : InvokerConfig{};

  const auto& key_variables = compatible_provider_key_variables();
  auto compatible = std::find_if(key_variables.begin(), key_variables.end(),
                                 [&](const auto& entry) { return entry.first == id.provider; });
  if (compatible != key_variables.end()) {
    if (credentials.is_none()) {
      const char* from_environment = std::getenv(std::string(compatible->second).c_str());
      if (from_environment) credentials = Credentials(std::string(from_environment));
    }
    const bool is_empty = credentials.is_none() || (credentials.text() && credentials.text()->empty()) ||
                          (credentials.fields() && credentials.fields()->empty());
    if (is_empty) {
      throw RizurodezValueError("The credentials are missing. Provide credentials or set the " +
                                pystyle::repr(std::string(compatible->second)) + " environment variable and retry.");
    }
  }

  const auto& map = provider_to_lm_invoker_map();
  auto entry = std::find_if(map.begin(), map.end(), [&](const auto& row) { return row.first == id.provider; });
  if (entry == map.end()) {
    std::string valid;
    for (const auto& [provider, invoker_class] : map) {
      if (!valid.empty()) valid += "\n";
      valid += "- " + pystyle::repr(std::string(schema::to_string(provider)));
    }
    throw RizurodezValueError("Invalid model provider: " + pystyle::repr(std::string(schema::to_string(id.provider))) +
                              ".\nValid providers include:\n" + valid + ". Use one of the valid providers and retry.");
  }
  const InvokerClass& invoker_class = entry->second;

  const auto path_or_null = [&]() -> Json { return id.path ? Json(*id.path) : Json(nullptr); };
  const Json name = id.name ? Json(*id.name) : Json(nullptr);
  if (id.provider == ModelProvider::AZURE_OPENAI) {
    settings["azure_endpoint"] = path_or_null();
    settings["azure_deployment"] = name;
  } else {
    if (id.path && !id.path->empty()) settings["base_url"] = *id.path;
    settings["model_name"] = name;
  }

  factory_logger().info("Building " + pystyle::repr(std::string(invoker_class.name)) +
                        " with the following config:\n" + logged_config(settings));

  // Both routed providers take a text key; maps of credential fields are for providers
  // that sign requests themselves.
  if (const std::string* key = credentials.text()) settings["api_key"] = *key;

  return invoker_class.construct(settings);
}

}  // namespace vorn_rizurodez::lm_invoker
