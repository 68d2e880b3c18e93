/*
 * Validates and serialises five configuration records: auto-upload, thinking, prompt selection,
 * truncation and client settings. Each constructor enforces its own rules, such as minimum values,
 * non-empty names, object-valued kwargs and client ownership. Every JSON reader fills an Options
 * and goes through that constructor, so values from JSON and from code meet the same checks.
 * Failures raise ValidationError naming the record and field. ClientConfig is shared as a const
 * shared_ptr made by create, and build_client_config chooses between a given config, a JSON
 * mapping and defaults.
 */
#include "vorn_rizurodez/schema/config.hpp"

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
using namespace record_fields;

// Record names serve both as ValidationError record names and as class names in the text forms.
constexpr std::string_view kAutoUpload = "AutoUploadConfig";
constexpr std::string_view kThinking = "ThinkingConfig";
constexpr std::string_view kPromptSelection = "PromptSelectionConfig";
constexpr std::string_view kTruncation = "TruncationConfig";
constexpr std::string_view kClient = "ClientConfig";

// Renders a name map as a Python-style dict in the map's own iteration order, e.g. {'gpt-x':
// 'default'}.
template <class Map>
std::string names_repr(const Map& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, name] : names) {
    if (!first) out += ", ";
    first = false;
    out += pystyle::repr(key);
    out += ": ";
    out += pystyle::repr(name);
  }
  return out + "}";
}
}  // namespace

// Names are stripped before the check and stored stripped: "  chat " becomes "chat", while "   "
// fails as empty.
PromptBuilderName validate_prompt_builder_name(std::string_view name, std::string_view record, std::string_view field) {
  const std::string_view stripped = pystyle::strip(name);
  if (stripped.empty()) throw ValidationError(record, field, "String should have at least 1 character");
  return PromptBuilderName(stripped);
}

AutoUploadConfig::AutoUploadConfig(const Options& options)
    : enabled(options.enabled), max_concurrency(options.max_concurrency) {
  // Zero or negative concurrency is rejected.
  check_at_least(max_concurrency, 1, kAutoUpload, "max_concurrency");
}

std::string AutoUploadConfig::to_string() const {
  return pystyle::ReprBuilder(kAutoUpload).field("enabled", enabled).field("max_concurrency", max_concurrency).str();
}

ThinkingConfig::ThinkingConfig(Options options)
    : enabled(options.enabled), effort(std::move(options.effort)), kwargs(std::move(options.kwargs)) {
  // An absent effort is allowed, but a present empty string is not; it is not stripped, so " "
  // passes.
  if (effort && effort->empty()) throw ValidationError(kThinking, "effort", "String should have at least 1 character");
  require_object(kwargs, kThinking, "kwargs");
}

std::string ThinkingConfig::to_string() const {
  return pystyle::ReprBuilder(kThinking).field("enabled", enabled).field("effort", effort).field("kwargs", kwargs).str();
}

PromptSelectionConfig::PromptSelectionConfig(Options options) {
  // Every name in both maps and the default goes through validate_prompt_builder_name, so stored
  // names are stripped and non-empty.
  for (auto& [model_id, name] : options.model_id_prompt_names) {
    model_id_prompt_names.emplace(model_id, validate_prompt_builder_name(name, kPromptSelection, "model_id_prompt_names"));
  }
  for (auto& [provider, name] : options.provider_prompt_names) {
    provider_prompt_names.emplace(provider, validate_prompt_builder_name(name, kPromptSelection, "provider_prompt_names"));
  }
  if (options.default_prompt_name) {
    default_prompt_name = validate_prompt_builder_name(*options.default_prompt_name, kPromptSelection, "default_prompt_name");
  }
}

// Lookup precedence: exact model id, then provider, then the default, which may itself be empty.
// E.g. if both the model id and its provider are listed, the model id's name wins.
std::optional<PromptBuilderName> PromptSelectionConfig::prompt_name_for(std::string_view model_id,
                                                                        ModelProvider provider) const {
  if (auto found = model_id_prompt_names.find(std::string(model_id)); found != model_id_prompt_names.end()) {
    return found->second;
  }
  if (auto found = provider_prompt_names.find(provider); found != provider_prompt_names.end()) return found->second;
  return default_prompt_name;
}

std::string PromptSelectionConfig::to_string() const {
  // The provider map is rendered inline rather than through names_repr, with keys shown via
  // pystyle::repr of the enum.
  std::string providers = "{";
  bool first = true;
  for (const auto& [provider, name] : provider_prompt_names) {
    if (!first) providers += ", ";
    first = false;
    providers += pystyle::repr(provider) + ": " + pystyle::repr(name);
  }
  providers += "}";
  return pystyle::ReprBuilder(kPromptSelection)
      .raw_field("model_id_prompt_names", names_repr(model_id_prompt_names))
      .raw_field("provider_prompt_names", providers)
      .field("default_prompt_name", default_prompt_name)
      .str();
}

TruncationConfig::TruncationConfig(const Options& options)
    : max_length(options.max_length), truncate_side(options.truncate_side) {
  check_at_least(max_length, 1, kTruncation, "max_length");
}

std::string TruncationConfig::to_string() const {
  return pystyle::ReprBuilder(kTruncation).field("max_length", max_length).field("truncate_side", truncate_side).str();
}

// Ownership rule: an ephemeral config may not hold an injected http_client or manager, since it
// would close a client it does not own; a persistent config accepts either.
ClientConfig::ClientConfig(Options options) : options_(std::move(options)) {
  if (options_.lifecycle != ClientLifecycle::EPHEMERAL) return;
  if (options_.http_client != nullptr || options_.manager != nullptr) {
    throw exceptions::RizurodezValueError(
        "client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; an "
        "ephemeral client config would close a client it does not own. Use a persistent client lifecycle for a "
        "shared client.");
  }
}

std::shared_ptr<const ClientConfig> ClientConfig::create(Options options) {
  return std::make_shared<const ClientConfig>(std::move(options));
}

std::string ClientConfig::to_string() const {
  // Live objects appear only as placeholders, never with their contents.
  return pystyle::ReprBuilder(kClient)
      .field("lifecycle", options_.lifecycle)
      .raw_field("http_client", options_.http_client ? "<HttpClient>" : "None")
      .raw_field("manager", options_.manager ? "<ClientManager>" : "None")
      .str();
}

std::ostream& operator<<(std::ostream& out, const AutoUploadConfig& config) { return out << config.to_string(); }
std::ostream& operator<<(std::ostream& out, const ThinkingConfig& config) { return out << config.to_string(); }
std::ostream& operator<<(std::ostream& out, const PromptSelectionConfig& config) { return out << config.to_string(); }
std::ostream& operator<<(std::ostream& out, const TruncationConfig& config) { return out << config.to_string(); }
std::ostream& operator<<(std::ostream& out, const ClientConfig& config) { return out << config.to_string(); }

void to_json(Json& j, const AutoUploadConfig& config) {
  j = Json{{"enabled", config.enabled}, {"max_concurrency", config.max_concurrency}};
}

// Missing keys keep the Options defaults, and unknown keys are not rejected here, unlike in the
// ThinkingConfig reader. The result is built through the constructor, so a max_concurrency below 1
// still fails.
void from_json(const Json& j, AutoUploadConfig& config) {
  require_object(j, kAutoUpload, "__root__");
  AutoUploadConfig::Options options;
  if (const Json* value = member(j, "enabled")) options.enabled = to_bool(*value, kAutoUpload, "enabled");
  if (const Json* value = member(j, "max_concurrency")) {
    options.max_concurrency = to_int(*value, kAutoUpload, "max_concurrency");
  }
  config = AutoUploadConfig(options);
}

void to_json(Json& j, const ThinkingConfig& config) {
  j = Json{{"enabled", config.enabled}};
  j["effort"] = config.effort ? Json(*config.effort) : Json(nullptr);
  j["kwargs"] = config.kwargs;
}

void from_json(const Json& j, ThinkingConfig& config) {
  require_object(j, kThinking, "__root__");
  // Only enabled, effort and kwargs are accepted; any other key is rejected.
  reject_unknown(j, {"enabled", "effort", "kwargs"}, kThinking);
  ThinkingConfig::Options options;
  if (const Json* value = member(j, "enabled")) options.enabled = to_bool(*value, kThinking, "enabled");
  // A null effort is treated as absent.
  if (const Json* value = member(j, "effort"); value && !value->is_null()) {
    options.effort = to_text(*value, kThinking, "effort");
  }
  // kwargs is copied as given; the constructor rejects a non-object.
  if (const Json* value = member(j, "kwargs")) options.kwargs = *value;
  config = ThinkingConfig(std::move(options));
}

void to_json(Json& j, const PromptSelectionConfig& config) {
  Json by_model = Json::object();
  for (const auto& [model_id, name] : config.model_id_prompt_names) by_model[model_id] = name;
  Json by_provider = Json::object();
  for (const auto& [provider, name] : config.provider_prompt_names) by_provider[std::string(to_string(provider))] = name;
  j = Json{{"model_id_prompt_names", by_model}, {"provider_prompt_names", by_provider}};
  j["default_prompt_name"] = config.default_prompt_name ? Json(*config.default_prompt_name) : Json(nullptr);
}

void from_json(const Json& j, PromptSelectionConfig& config) {
  require_object(j, kPromptSelection, "__root__");
  PromptSelectionConfig::Options options;
  if (const Json* names = member(j, "model_id_prompt_names")) {
    for (const auto& [model_id, name] : require_object(*names, kPromptSelection, "model_id_prompt_names").items()) {
      options.model_id_prompt_names[model_id] = to_text(name, kPromptSelection, "model_id_prompt_names");
    }
  }
  if (const Json* names = member(j, "provider_prompt_names")) {
    for (const auto& [key, name] : require_object(*names, kPromptSelection, "provider_prompt_names").items()) {
      // Keys must parse as ModelProvider values; an unknown key raises a ValidationError instead
      // of being skipped.
      const auto provider = pystyle::enum_traits<ModelProvider>::from_value(key);
      if (!provider) {
        throw ValidationError(kPromptSelection, "provider_prompt_names",
                              "Input should be a ModelProvider value, got " + pystyle::repr(key));
      }
      options.provider_prompt_names[*provider] = to_text(name, kPromptSelection, "provider_prompt_names");
    }
  }
  // A null default_prompt_name is treated as absent.
  if (const Json* name = member(j, "default_prompt_name"); name && !name->is_null()) {
    options.default_prompt_name = to_text(*name, kPromptSelection, "default_prompt_name");
  }
  config = PromptSelectionConfig(std::move(options));
}

void to_json(Json& j, const TruncationConfig& config) {
  j = Json{{"max_length", config.max_length}};
  j["truncate_side"] = config.truncate_side ? Json(std::string(to_string(*config.truncate_side))) : Json(nullptr);
}

TruncationConfig truncation_config_from_json(const Json& j) {
  require_object(j, kTruncation, "__root__");
  // max_length is required; truncate_side is optional.
  TruncationConfig::Options options{.max_length = to_int(require(j, kTruncation, "max_length"), kTruncation, "max_length")};
  // An absent truncate_side keeps the Options default, an explicit null clears it, and any other
  // value must be text naming a TruncateSide.
  if (const Json* side = member(j, "truncate_side")) {
    if (side->is_null()) {
      options.truncate_side = std::nullopt;
    } else {
      const auto found = pystyle::enum_traits<TruncateSide>::from_value(to_text(*side, kTruncation, "truncate_side"));
      if (!found) throw ValidationError(kTruncation, "truncate_side", "Input should be 'RIGHT' or 'LEFT'");
      options.truncate_side = *found;
    }
  }
  return TruncationConfig(options);
}

std::shared_ptr<const ClientConfig> client_config_from_json(const Json& j) {
  require_object(j, kClient, "__root__");
  reject_unknown(j, {"lifecycle", "http_client", "manager"}, kClient);
  // http_client and manager may appear only as null, because live objects cannot be built from
  // JSON.
  for (std::string_view live : {"http_client", "manager"}) {
    if (const Json* value = member(j, live); value && !value->is_null()) {
      throw ValidationError(kClient, live, "A live object cannot be read from JSON; pass it in the options");
    }
  }
  ClientConfig::Options options;
  // An absent lifecycle keeps the Options default; with no objects injected, the constructor's
  // ownership check passes for either lifecycle.
  if (const Json* lifecycle = member(j, "lifecycle")) {
    const auto found = pystyle::enum_traits<ClientLifecycle>::from_value(to_text(*lifecycle, kClient, "lifecycle"));
    if (!found) throw ValidationError(kClient, "lifecycle", "Input should be 'ephemeral' or 'persistent'");
    options.lifecycle = *found;
  }
  return ClientConfig::create(std::move(options));
}

// A non-null config pointer is returned as is, and a non-null, non-empty JSON value is parsed.
// Everything else falls to a default config: nullopt, a null pointer, JSON null or an empty
// object.
std::shared_ptr<const ClientConfig> build_client_config(const std::optional<ClientConfigArg>& value) {
  if (value) {
    if (auto* config = std::get_if<std::shared_ptr<const ClientConfig>>(&*value); config && *config) return *config;
    if (auto* mapping = std::get_if<Json>(&*value); mapping && !mapping->is_null() && !mapping->empty()) {
      return client_config_from_json(*mapping);
    }
  }
  return ClientConfig::create({});
}

}  // namespace vorn_rizurodez::schema
