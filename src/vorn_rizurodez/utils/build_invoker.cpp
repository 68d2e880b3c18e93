/*
 * Turns a model id and credentials into the settings for one invoker and picks which row of the
 * caller's provider table builds it. route_invoker resolves the id and finds the provider's row,
 * then writes the path and model name into the config. It then logs the config and only after that
 * merges in the credentials, so credentials passed separately never reach the log. The logged text
 * comes from logged_config, which drops credential keywords, masks secret-looking keys at any
 * depth and shows values with no JSON form only as <object>. The credential helpers assign under
 * provider-specific keys, replacing what the config held there, except LangChain, which merges.
 */
#include "vorn_rizurodez/utils/build_invoker.hpp"

#include <algorithm>
#include <cctype>

#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::utils {

namespace {

using exceptions::RizurodezValueError;
using schema::ModelId;
using schema::ModelProvider;

// Settings that carry credentials: never logged.
constexpr std::string_view CREDENTIAL_KEYWORDS[] = {Key::API_KEY,          Key::CLIENT_CONFIG,   Key::ACCESS_KEY_ID,
                                                    Key::SECRET_ACCESS_KEY, Key::CREDENTIALS_INFO, Key::JWE_SECRET_OR_CONFIG,
                                                    Key::PORTKEY_API_KEY,   Key::PROVIDER_API_KEY};

// Exact, case-sensitive match against the fixed list; a matching key is left out of the log
// entirely rather than masked.
bool is_credential_keyword(std::string_view key) {
  return std::find(std::begin(CREDENTIAL_KEYWORDS), std::end(CREDENTIAL_KEYWORDS), key) != std::end(CREDENTIAL_KEYWORDS);
}

// Keys inside nested settings (client options, headers) whose values are secrets.
bool is_secret_name(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matching ignores case and looks for substrings, so "X-Api-Key" lowers to "x-api-key", contains
  // "key" and is masked.
  for (std::string_view marker : {"key", "secret", "password", "authorization", "credential", "cookie"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  // "token" counts only as a suffix: "access_token" is masked, while "max_tokens" ends in
  // "tokens", contains no marker and stays visible.
  return lower.ends_with("token");
}

Json masked(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // A key judged secret hides its whole value, however deeply nested; every other value is
    // masked recursively in turn.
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
    // Skipped keys are dropped before the separator is written, so a skipped first entry leaves no
    // leading comma.
    if (is_credential_keyword(key)) continue;
    if (!first) text += ", ";
    first = false;
    text += pystyle::repr(key) + ": ";
    if (is_secret_name(key)) {
      text += pystyle::repr("**********");
    } else if (const Json* json = value.json()) {
      text += pystyle::repr(masked(*json));
    } else {
      // Values with no JSON form are named by kind only, so none of their content is printed.
      text += "<object>";
    }
  }
  return text + "}";
}

const vorn_core::Logger& build_invoker_logger() {
  // Function-local static: fetched once on first use, with initialisation made thread-safe by the
  // language.
  static const auto logger = vorn_core::LoggerManager().get_logger("vorn_rizurodez.utils.build_invoker");
  return *logger;
}

template <std::size_t Size>
bool is_one_of(ModelProvider provider, const std::array<ModelProvider, Size>& providers) {
  return std::find(providers.begin(), providers.end(), provider) != providers.end();
}

// The first matching row of MODEL_NAME_KEY_MAP wins; providers absent from it fall back to
// DEFAULT_MODEL_NAME_KEY.
std::string_view model_name_key(ModelProvider provider) {
  for (const auto& [mapped, key] : MODEL_NAME_KEY_MAP) {
    if (mapped == provider) return key;
  }
  return DEFAULT_MODEL_NAME_KEY;
}

Json path_or_null(const ModelId& id) { return id.path ? Json(*id.path) : Json(nullptr); }

// Branches are tried in order. Providers that require a base URL get an explicit null without a
// path, while optional-path providers get an entry only for a non-empty path. Any other provider
// gets nothing.
void place_path(const ModelId& id, InvokerConfig& config) {
  if (id.provider == ModelProvider::AZURE_OPENAI) {
    config[std::string(Key::AZURE_ENDPOINT)] = path_or_null(id);
  } else if (id.provider == ModelProvider::LANGCHAIN) {
    config[std::string(Key::MODEL_CLASS_PATH)] = path_or_null(id);
  } else if (is_one_of(id.provider, PROVIDERS_REQUIRE_BASE_URL)) {
    config[std::string(Key::BASE_URL)] = path_or_null(id);
  } else if (is_one_of(id.provider, schema::PROVIDERS_OPTIONAL_PATH) && id.path && !id.path->empty()) {
    config[std::string(Key::BASE_URL)] = *id.path;
  }
}

void process_str_credentials(const std::string& credentials, ModelProvider provider, InvokerConfig& config) {
  // A Google string ending in ".json" is taken as a file path; any other Google string becomes the
  // API key.
  if (provider == ModelProvider::GOOGLE && credentials.ends_with(".json")) {
    config[std::string(Key::CREDENTIALS_PATH)] = credentials;
  } else if (provider == ModelProvider::DATASAUR && !credentials.starts_with(DATASAUR_API_KEY_PREFIX)) {
    config[std::string(Key::JWE_SECRET_OR_CONFIG)] = credentials;
  } else {
    config[std::string(Key::API_KEY)] = credentials;
  }
}

Json entry_or_null(const Json& fields, std::string_view key) {
  auto found = fields.find(key);
  return found == fields.end() ? Json(nullptr) : *found;
}

void process_dict_credentials(const Json& credentials, ModelProvider provider, InvokerConfig& config) {
  switch (provider) {
    case ModelProvider::BEDROCK:
      // Missing fields become explicit nulls rather than being left out.
      config[std::string(Key::ACCESS_KEY_ID)] = entry_or_null(credentials, Key::ACCESS_KEY_ID);
      config[std::string(Key::SECRET_ACCESS_KEY)] = entry_or_null(credentials, Key::SECRET_ACCESS_KEY);
      break;
    case ModelProvider::DATASAUR:
      config[std::string(Key::JWE_SECRET_OR_CONFIG)] = credentials;
      break;
    case ModelProvider::GOOGLE:
      config[std::string(Key::CREDENTIALS_INFO)] = credentials;
      break;
    case ModelProvider::LANGCHAIN: {
      // Merged into a copy of the caller's model keywords, credentials winning.
      Json model_kwargs = Json::object();
      // An existing model-kwargs value that is not a JSON object is discarded.
      if (auto existing = config.find(std::string(Key::MODEL_KWARGS)); existing != config.end()) {
        const Json* json = existing->second.json();
        if (json && json->is_object()) model_kwargs = *json;
      }
      // Credential fields override caller keywords of the same name: caller {a:1, b:2} with
      // credentials {b:3} gives {a:1, b:3}.
      for (const auto& [key, value] : credentials.items()) model_kwargs[key] = value;
      config[std::string(Key::MODEL_KWARGS)] = std::move(model_kwargs);
      break;
    }
    case ModelProvider::PORTKEY:
      // Only the listed keys that are present get copied; other fields are ignored and absent ones
      // leave the config as it was.
      for (std::string_view key : {Key::PORTKEY_API_KEY, Key::PROVIDER_API_KEY, Key::API_KEY, Key::PROVIDER,
                                   Key::CONFIG, Key::CUSTOM_HOST}) {
        if (auto found = credentials.find(key); found != credentials.end()) config[std::string(key)] = *found;
      }
      break;
    default:
      break;
  }
}

void process_credentials(const Credentials& credentials, ModelProvider provider, InvokerConfig& config) {
  if (const std::string* text = credentials.text()) {
    process_str_credentials(*text, provider, config);
  } else if (const Json* fields = credentials.fields(); fields && fields->is_object()) {
    process_dict_credentials(*fields, provider, config);
  }
}

}  // namespace

namespace detail {

std::size_t route_invoker(ModelIdInput model_id, const Credentials& credentials, InvokerConfig& config,
                          const std::vector<std::pair<ModelProvider, std::string_view>>& classes) {
  ModelId id = std::holds_alternative<std::string>(model_id) ? ModelId::from_string(std::get<std::string>(model_id))
                                                              : std::get<ModelId>(std::move(model_id));
  // The first row for the provider wins, and its position is what the caller gets back.
  auto entry = std::find_if(classes.begin(), classes.end(), [&](const auto& row) { return row.first == id.provider; });
  if (entry == classes.end()) {
    std::string valid;
    for (const auto& [provider, class_name] : classes) {
      if (!valid.empty()) valid += "\n";
      valid += "- " + pystyle::repr(std::string(schema::to_string(provider)));
    }
    // Every provider in the table is listed, one per line, so the error names the valid choices.
    throw RizurodezValueError("Invalid model provider: " + pystyle::repr(std::string(schema::to_string(id.provider))) +
                              ".\nValid providers include:\n" + valid + ". Use one of the valid providers and retry.");
  }

  place_path(id, config);
  // Datasaur gets no model-name entry, not even a null.
  if (id.provider != ModelProvider::DATASAUR) {
    config[std::string(model_name_key(id.provider))] = id.name ? Json(*id.name) : Json(nullptr);
  }

  // Logging happens before credentials are processed, so credentials added below never appear in
  // the logged text.
  build_invoker_logger().info("Building " + pystyle::repr(std::string(entry->second)) +
                              " with the following config:\n" + logged_config(config));

  process_credentials(credentials, id.provider, config);
  // The row index tells the caller which builder in its table to run.
  return static_cast<std::size_t>(entry - classes.begin());
}

}  // namespace detail

}  // namespace vorn_rizurodez::utils
