/*
 * Builds language-model invokers from catalog records and later attaches prompt builders to them.
 * Each record goes through `_init_component`, which checks the columns, fills environment
 * references in the model id, resolves credentials from "env:"/"raw:" prefixes or a bare variable
 * name, reads the config cell and looks up its "obj:" references in the caller's registry, and
 * builds an inline prompt when templates or kwargs are given. `_build_catalog` also keeps, per
 * invoker name, the prompt builder name a record gave. `apply_prompt_selection` is called
 * afterwards with a prompt builder catalog: it checks that every wanted builder exists, then gives
 * a builder to each invoker that has none.
 */
#include "vorn_rizurodez/catalog/lm_invoker_catalog.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "pystyle/json.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"

namespace vorn_rizurodez::catalog {

namespace {

using exceptions::RizurodezValueError;
using utils::KwargValue;

// A function-local static, so the logger is fetched once on first use and shared by every later
// call.
const vorn_core::Logger& lm_invoker_catalog_logger() {
  static const auto logger = vorn_core::LoggerManager().get_logger("LMInvokerCatalog");
  return *logger;
}

// True for identifier-like text: not empty, no leading digit, only letters, digits and
// underscores. "API_KEY_2" passes; "sk-abc" fails on '-', and "2KEY" fails on its first character.
bool is_variable_name(std::string_view text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Empty when the name cell is absent or empty in any of the ways `_extract_string_data` treats as
// empty.
std::string record_name(const CatalogRecord& data) { return detail::text_of_cell(_extract_string_data(data, "name")); }

// Null when the variable is unset, so callers check it before building a std::string from the
// result.
const char* environment_value(const std::string& name) { return std::getenv(name.c_str()); }

// Object references ("obj:<key>") inside a JSON value: a key whose registry entry is a JSON
// value is put in place; a live object cannot stand inside JSON and is refused.
Json resolve_nested_references(const Json& value, const Objects& objects, std::vector<std::string>& missing_keys,
                               std::vector<std::string>& live_objects) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(KeywordPrefix::OBJECT)) return value;
    const std::string key = text.substr(KeywordPrefix::OBJECT.size());
    // An "obj:" with nothing after it is never looked up; it is reported under the name "<empty>".
    auto found = key.empty() ? objects.end() : objects.find(key);
    if (found == objects.end()) {
      missing_keys.push_back(key.empty() ? "<empty>" : key);
      return value;
    }
    if (const Json* json = found->second.json()) return *json;
    // The reference string stays in place and only its key is recorded; `_load_config` raises for
    // all such keys once the whole config has been scanned.
    live_objects.push_back(key);
    return value;
  }
  // Objects and arrays are rebuilt item by item in their original key order, so references at any
  // depth are resolved.
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = resolve_nested_references(item, objects, missing_keys, live_objects);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(resolve_nested_references(item, objects, missing_keys, live_objects));
    return out;
  }
  return value;
}

// {"A", "B"} gives "A, B"; an empty list gives "".
std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// ---- environment references and credentials ----

void LMInvokerCatalog::_validate_env_vars(const std::vector<std::string>& env_var_keys) {
  // Every unset name is collected before throwing, so one error lists all the missing variables.
  std::vector<std::string> missing;
  for (const auto& name : env_var_keys) {
    if (!environment_value(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw RizurodezValueError("Missing environment variable(s): " + joined_names(missing) +
                              ". Set them in the environment and retry.");
  }
}

// The placeholder regex's first group is taken as the variable name. If it matches "${MODEL_NAME}"
// in "provider/${MODEL_NAME}" and MODEL_NAME is "m1", the result is "provider/m1".
std::string LMInvokerCatalog::_load_model_id(const CatalogRecord& data) {
  std::string model_id = detail::text_of_cell(_extract_string_data(data, "model_id"));
  static const std::regex placeholder{std::string(MODEL_ID_ENV_VAR_REGEX_PATTERN)};
  std::vector<std::string> names;
  for (auto match = std::sregex_iterator(model_id.begin(), model_id.end(), placeholder); match != std::sregex_iterator();
       ++match) {
    std::string name = (*match)[1].str();
    // Names are kept once each, in first-seen order, so each variable is checked and replaced only
    // once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // Checked before any replacement: an unset variable throws here instead of handing a null
  // pointer to the std::string below.
  _validate_env_vars(names);
  for (const auto& name : names) {
    const std::string reference = "${" + name + "}";
    const std::string value = environment_value(name);
    // The search resumes after the inserted value, so a value that itself contains the reference
    // is not expanded again and the loop ends.
    for (std::size_t at = model_id.find(reference); at != std::string::npos; at = model_id.find(reference, at + value.size())) {
      model_id.replace(at, reference.size(), value);
    }
  }
  return model_id;
}

std::string LMInvokerCatalog::_resolve_credential_value(const std::string& raw_value) {
  // "raw:" is tested first; the rest is returned verbatim, even when it is empty or itself starts
  // with "env:".
  if (raw_value.starts_with(KeywordPrefix::RAW)) return raw_value.substr(KeywordPrefix::RAW.size());
  std::string name;
  if (raw_value.starts_with(KeywordPrefix::ENV)) {
    name = raw_value.substr(KeywordPrefix::ENV.size());
    // Throws when the variable is unset, so the final `environment_value` never returns null on
    // this path.
    _validate_env_vars({name});
  } else {
    // The older form, a bare variable name. Anything else may be a pasted secret: it is
    // refused without being repeated.
    if (!is_variable_name(raw_value)) {
      throw RizurodezValueError(
          "A credentials value must start with \"env:\" (the name of an environment variable) or \"raw:\" (the value "
          "itself). Add the prefix and retry.");
    }
    // A bare variable name is still accepted for now, with a warning.
    lm_invoker_catalog_logger().warning(
        "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required.");
    name = raw_value;
    if (!environment_value(name)) {
      throw RizurodezValueError(
          "The environment variable named by a credentials value without prefix is not set. Set it, or write the "
          "value as \"env:<variable>\" or \"raw:<value>\", and retry.");
    }
  }
  return environment_value(name);
}

// Three outcomes. An object cell, or text that parses as a JSON object, gives a mapping with each
// value resolved. An empty cell gives default credentials. Text that is not JSON at all is
// resolved as one value. For example, `{"api_key": "env:KEY"}` gives a mapping, while `env:KEY`
// fails to parse and is taken as one value.
utils::Credentials LMInvokerCatalog::_load_credentials(const CatalogRecord& data) {
  const auto resolve_mapping = [](const Json& credentials) {
    Json resolved = Json::object();
    for (const auto& [key, value] : credentials.items()) {
      // Only string values can be resolved; {"api_key": 5} is refused.
      if (!value.is_string()) {
        throw RizurodezValueError("Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
      }
      resolved[key] = _resolve_credential_value(value.get<std::string>());
    }
    return resolved;
  };
  if (auto found = data.find("credentials"); found != data.end() && found->is_object()) {
    return utils::Credentials(resolve_mapping(*found));
  }
  const Json cell = _extract_string_data(data, "credentials");
  if (cell.is_string() && cell.get_ref<const std::string&>().empty()) return utils::Credentials();
  // This is reached by a cell `_extract_string_data` returns unconverted, such as a nonzero
  // number.
  if (!cell.is_string()) {
    throw RizurodezValueError("Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
  }
  const auto& text = cell.get_ref<const std::string&>();
  Json parsed;
  try {
    parsed = pystyle::loads(text);
  } catch (const pystyle::JsonDecodeError&) {
    return utils::Credentials(_resolve_credential_value(text));
  }
  // Text that parses as JSON but not as an object, such as `[1]` or `"x"`, is refused rather than
  // used as one value.
  if (!parsed.is_object()) {
    throw RizurodezValueError("Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
  }
  return utils::Credentials(resolve_mapping(parsed));
}

// ---- configuration cells and object references ----

utils::InvokerConfig LMInvokerCatalog::_load_config(const CatalogRecord& data, const Objects* objects) {
  Json config = Json::object();
  // Object cells occur only in records given directly; CSV and sheet cells are text or numbers.
  if (auto found = data.find("config"); found != data.end() && found->is_object()) {
    config = *found;
  } else {
    const Json cell = _extract_string_data(data, "config");
    if (!cell.is_string()) {
      throw RizurodezValueError("The 'config' cell of record " + pystyle::repr(record_name(data)) +
                                " must hold a JSON object. Fix the cell and retry.");
    }
    // Empty text leaves the config as an empty object.
    if (const auto& text = cell.get_ref<const std::string&>(); !text.empty()) {
      try {
        config = pystyle::loads(text);
      } catch (const pystyle::JsonDecodeError&) {
        throw RizurodezValueError("The 'config' cell of record " + pystyle::repr(record_name(data)) +
                                  " is not valid JSON. Fix the cell and retry.");
      }
      if (!config.is_object()) {
        throw RizurodezValueError("The 'config' cell of record " + pystyle::repr(record_name(data)) +
                                  " must hold a JSON object. Fix the cell and retry.");
      }
    }
  }

  // A null `objects` pointer counts as an empty registry, so every "obj:" reference is then
  // reported missing.
  static const Objects no_objects;
  const Objects& registry = objects ? *objects : no_objects;
  std::vector<std::string> missing_keys;
  std::vector<std::string> live_objects;
  utils::InvokerConfig settings;
  for (const auto& [key, value] : config.items()) {
    // A whole setting may be any registered object, taken as it is.
    if (value.is_string() && value.get_ref<const std::string&>().starts_with(KeywordPrefix::OBJECT)) {
      const std::string object_key = value.get<std::string>().substr(KeywordPrefix::OBJECT.size());
      auto entry = object_key.empty() ? registry.end() : registry.find(object_key);
      if (entry == registry.end()) {
        missing_keys.push_back(object_key.empty() ? "<empty>" : object_key);
      } else {
        // The registry entry is copied in as it is, so a whole setting may hold a live object as
        // well as JSON.
        settings[key] = entry->second;
      }
      continue;
    }
    // Inside nested JSON, only registry entries that are JSON values can be put in place.
    settings[key] = resolve_nested_references(value, registry, missing_keys, live_objects);
  }
  // Missing keys are reported before live objects, so a config with both problems names only the
  // missing keys.
  if (!missing_keys.empty()) {
    throw RizurodezValueError("Missing object reference(s): " + joined_names(missing_keys) +
                              ". Define the missing objects in the catalog and retry.");
  }
  if (!live_objects.empty()) {
    throw RizurodezValueError("Object reference(s) " + joined_names(live_objects) +
                              " stand inside a setting but name objects that are not JSON values. Register the whole "
                              "setting as one object and reference it as the setting's value, then retry.");
  }
  return settings;
}

// ---- records ----

std::pair<std::string, std::shared_ptr<lm_invoker::BaseLMInvoker>> LMInvokerCatalog::_init_component(
    const CatalogRecord& data, const Objects* objects) {
  // Validation comes first, so a missing column fails before any environment or credential lookup.
  _validate_columns(data, LM_INVOKER_REQUIRED_COLUMNS, LM_INVOKER_OPTIONAL_COLUMNS);
  std::string name = record_name(data);
  std::string model_id = _load_model_id(data);
  utils::Credentials credentials = _load_credentials(data);
  utils::InvokerConfig config = _load_config(data, objects);
  // The invoker is built before the prompt columns are read, so a conflicting prompt input still
  // throws after the build and the built invoker is discarded.
  auto invoker = lm_invoker::build_lm_invoker(std::move(model_id), std::move(credentials), std::move(config));

  std::string system_template = detail::text_of_cell(_extract_string_data(data, "system_template"));
  std::string user_template = detail::text_of_cell(_extract_string_data(data, "user_template"));
  const Json prompt_builder_kwargs = _extract_dict_data(data, "prompt_builder_kwargs");
  const std::string prompt_builder_name = detail::text_of_cell(_extract_string_data(data, "prompt_builder_name"));
  // An empty kwargs object is not truthy, so "{}" does not count as inline prompt input.
  const bool has_kwargs = pystyle::truthy(prompt_builder_kwargs);
  const bool has_inline_prompt = !system_template.empty() || !user_template.empty() || has_kwargs;
  if (!prompt_builder_name.empty() && has_inline_prompt) {
    throw RizurodezValueError("Invoker record " + pystyle::repr(name) +
                              " cannot combine prompt_builder_name with inline prompt input. Use only one of them and "
                              "retry.");
  }
  if (has_inline_prompt) {
    invoker->prompt().build(
        std::nullopt,
        lm_invoker::operations::PromptTemplates{
            .system_template = std::move(system_template),
            .user_template = std::move(user_template),
            .prompt_builder_kwargs = prompt_builder::prompt_builder_kwargs_from_json(
                has_kwargs ? prompt_builder_kwargs : Json::object())});
  }
  return {std::move(name), std::move(invoker)};
}

LMInvokerCatalog LMInvokerCatalog::_build_catalog(const std::vector<CatalogRecord>& data_list, const Objects* objects) {
  Components components;
  PromptBuilderNames names;
  for (const CatalogRecord& data : data_list) {
    auto [name, invoker] = _init_component(data, objects);
    // A later record replaces the whole entry, its prompt builder reference included.
    const std::string prompt_builder_name = detail::text_of_cell(_extract_string_data(data, "prompt_builder_name"));
    if (prompt_builder_name.empty()) {
      // Erasing here means a later record without a builder name drops an earlier record's
      // reference under the same invoker name.
      names.erase(name);
    } else {
      names[name] = prompt_builder_name;
    }
    // In the ordered map, a repeated name keeps its first position but takes the new invoker.
    components[std::move(name)] = std::move(invoker);
  }
  LMInvokerCatalog catalog;
  catalog.components_ = std::move(components);
  catalog.prompt_builder_names_ = std::move(names);
  return catalog;
}

// ---- prompt selection ----

LMInvokerCatalog& LMInvokerCatalog::apply_prompt_selection(
    const PromptBuilderCatalog& prompt_builder_catalog,
    const std::variant<std::monostate, schema::PromptSelectionConfig, Json>& prompt_selection) {
  // A monostate or JSON null leaves the default selection.
  schema::PromptSelectionConfig selection;
  if (const auto* given = std::get_if<schema::PromptSelectionConfig>(&prompt_selection)) {
    selection = *given;
  } else if (const auto* json = std::get_if<Json>(&prompt_selection); json && !json->is_null()) {
    selection = json->get<schema::PromptSelectionConfig>();
  }

  std::set<std::string> wanted;
  for (const auto& [invoker_name, builder_name] : prompt_builder_names_) wanted.insert(builder_name);
  for (const auto& [model_id, builder_name] : selection.model_id_prompt_names) wanted.insert(builder_name);
  for (const auto& [provider, builder_name] : selection.provider_prompt_names) wanted.insert(builder_name);
  if (selection.default_prompt_name) wanted.insert(*selection.default_prompt_name);
  std::string missing;
  for (const auto& name : wanted) {  // std::set: ascending code points
    // All wanted names are checked before any invoker is changed, so a missing name leaves every
    // invoker untouched.
    if (prompt_builder_catalog.components().count(name) != 0) continue;
    missing += (missing.empty() ? "" : ", ") + pystyle::repr(name);
  }
  if (!missing.empty()) {
    throw RizurodezValueError("Missing prompt builder names: [" + missing +
                              "]. Define the prompt builders in the catalog and retry.");
  }

  for (const auto& [invoker_name, invoker] : components_) {
    // Invokers that already have a prompt builder are skipped, so a second call does not replace
    // builders set by the first.
    if (invoker->prompt().prompt_builder) continue;
    std::optional<std::string> chosen;
    // A record's own builder name takes precedence over the selection's model-id, provider and
    // default choices.
    if (auto own = prompt_builder_names_.find(invoker_name); own != prompt_builder_names_.end() && !own->second.empty()) {
      chosen = own->second;
    } else {
      chosen = selection.prompt_name_for(invoker->model_id(), invoker->parsed_model_id().provider);
    }
    // When nothing applies, or the choice is empty, the invoker is left without a builder.
    if (!chosen || chosen->empty()) continue;
    // The invoker gets the catalog's builder pointer, so invokers given the same name share one
    // builder object.
    invoker->prompt().build(prompt_builder_catalog.components().at(*chosen));
  }
  // Returns the catalog itself so calls can be chained.
  return *this;
}

}  // namespace vorn_rizurodez::catalog
