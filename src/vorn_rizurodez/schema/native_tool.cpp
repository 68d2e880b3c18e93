/*
 * Builds NativeTool values, either from typed factories or from a string or JSON configuration,
 * and stores each setting in kwargs by name as a variant of plain JSON, a list of data-store
 * records, or an MCPConnectorAuth. Web search, code interpreter and image generation spread the
 * caller's keyword mapping into top-level settings; the other factories store their named settings
 * plus one nested extra-params mapping. The text and JSON forms both go through shown and masked,
 * which mask settings whose names denote credentials, mask an MCPConnectorAuth whatever its name,
 * and redact URL strings at any depth. The accessors look a setting up by key and return null when
 * it is missing or holds another alternative.
 */
#include "vorn_rizurodez/schema/native_tool.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "pystyle/repr.hpp"
#include "pystyle/urlsplit.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/_helper.hpp"

namespace vorn_rizurodez::schema {

namespace {
using native_tool::Key;
using exceptions::RizurodezValueError;

constexpr std::string_view kMasked = "**********";

// The words of a setting name in lower case, split at '_', '-', '.', spaces and where a
// lower-case letter or digit meets an upper-case one: "X-Api-Key" and "privateKey" give
// {"x", "api", "key"} and {"private", "key"}.
std::vector<std::string> setting_name_words(std::string_view name) {
  // The list starts with one empty word so the first letter has a place, and a new word opens only
  // when the current one is not empty. Repeated separators therefore make no empty words, and a
  // trailing empty word is dropped at the end.
  std::vector<std::string> words(1);
  for (std::size_t index = 0; index < name.size(); ++index) {
    const auto c = static_cast<unsigned char>(name[index]);
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    const auto previous = index > 0 ? static_cast<unsigned char>(name[index - 1]) : 0;
    // A split happens only where a lower-case letter or digit meets an upper-case one, so an
    // acronym stays together: "APIKey" gives the single word "apikey".
    if (std::isupper(c) && (std::islower(previous) || std::isdigit(previous)) && !words.back().empty()) {
      words.emplace_back();
    }
    words.back() += static_cast<char>(std::tolower(c));
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

// Setting names that carry credentials: authorization anywhere, names that end in a
// token, secret, password, credential or cookie word, and keys that say what they unlock
// ("api_key", "privateKey", "Ocp-Apim-Subscription-Key"). Count limits ("max_tokens") and
// plain lookup keys ("key", "prompt_cache_key") are settings, not credentials.
bool names_a_credential(std::string_view name) {
  const std::vector<std::string> words = setting_name_words(name);
  if (words.empty()) return false;
  std::string joined;
  for (const std::string& word : words) joined += word;
  // Words are joined before this test, so "o_auth" and "OAuth" both match "oauth", and
  // "proxy-authorization" matches through the substring.
  if (joined == "auth" || joined == "oauth" || joined.find("authorization") != std::string::npos) return true;

  static constexpr std::array<std::string_view, 8> secret_words = {
      "token", "secret", "password", "passwd", "passphrase", "credential", "credentials", "cookie"};
  // What a key unlocks, written before "key" as its own word or fused with it ("apikey").
  static constexpr std::array<std::string_view, 12> key_kinds = {
      "api", "private", "secret", "access", "client", "signing", "encryption", "auth", "session", "master",
      "subscription", "account"};
  const std::string& last = words.back();
  if (std::find(secret_words.begin(), secret_words.end(), last) != secret_words.end()) return true;
  for (std::string_view kind : key_kinds) {
    // Matches a kind fused with "key", e.g. "apikey": length 6 = 3 + 3, starts with "api", ends
    // with "key". "max_tokens" fails both tests, because its last word is "tokens", not "token",
    // and "prompt_cache_key" fails because "cache" is no kind.
    if (last.size() == kind.size() + 3 && last.starts_with(kind) && last.ends_with("key")) return true;
    if (last == "key" && words.size() > 1 && words[words.size() - 2] == kind) return true;
  }
  return false;
}

// Whether a setting's text is a URL as redact_url reads one: with an authority ("scheme://"
// or "//"), or with a scheme and an "@" left in a host-less rest ("https:user:pw@host").
// A URL holds no spaces, so a note such as "owner: ops@example.com" is no URL.
bool is_url_setting(const std::string& text) {
  try {
    const pystyle::SplitResult parts = pystyle::urlsplit(text);
    if (!parts.netloc.empty()) return true;
    const bool has_space = std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    return !parts.scheme.empty() && parts.path.find('@') != std::string::npos && !has_space;
  } catch (const std::invalid_argument&) {
    return true;  // "https://[::1/x": redact_url shows none of it
  }
}

// A copy of `value` with every credential-named entry, at any depth, masked, and every
// URL redacted as in messages (user information masked, query and fragment dropped).
Json masked(const Json& value) {
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [name, entry] : value.items()) {
      // A credential-named entry that is null stays null, so an unset secret still shows as unset
      // rather than as the mask.
      copy[name] = names_a_credential(name) && !entry.is_null() ? Json(kMasked) : masked(entry);
    }
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    // Array items have no names of their own, so only objects nested inside them can be masked by
    // name; strings in the array are still checked as URLs.
    for (const Json& entry : value) copy.push_back(masked(entry));
    return copy;
  }
  if (value.is_string() && is_url_setting(value.get_ref<const std::string&>())) {
    // NO_LENGTH_LIMIT is passed, so the redacted URL is kept at full length.
    return redact_url(value.get_ref<const std::string&>(), NO_LENGTH_LIMIT);
  }
  return value;
}

Json extra_params(Json kwargs) {
  // A null mapping means no extra settings; anything else that is not an object, such as an array
  // or a number, is refused.
  if (kwargs.is_null()) return Json::object();
  if (!kwargs.is_object()) {
    throw RizurodezValueError("Native tool keyword arguments must be a mapping. Provide a mapping and retry.");
  }
  return kwargs;
}

NativeToolKwargs flat(Json kwargs) {
  Json entries = extra_params(std::move(kwargs));
  NativeToolKwargs result;
  for (auto& [name, value] : entries.items()) result.emplace(name, std::move(value));
  return result;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An empty string counts as missing, so skill_id "" with a filled type_ still reaches the error.
bool is_filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// The JSON form of one argument with credentials masked.
Json shown(std::string_view name, const NativeToolArg& arg) {
  if (const Json* value = std::get_if<Json>(&arg)) {
    return names_a_credential(name) && !value->is_null() ? Json(kMasked) : masked(*value);
  }
  if (const auto* stores = std::get_if<std::vector<AnyRecord>>(&arg)) {
    Json listed = Json::array();
    for (const AnyRecord& store : *stores) listed.push_back(store.to_json());
    return listed;
  }
  // Any alternative other than JSON or a record list, such as an MCPConnectorAuth, is masked
  // whatever its name, since its content is never shown.
  return kMasked;
}

std::string shown_repr(std::string_view name, const NativeToolArg& arg) {
  // Data-store records print through their own to_string and are not masked by name.
  if (const auto* stores = std::get_if<std::vector<AnyRecord>>(&arg)) {
    std::string text = "[";
    for (std::size_t index = 0; index < stores->size(); ++index) {
      if (index) text += ", ";
      text += (*stores)[index].to_string();
    }
    return text + "]";
  }
  return pystyle::repr(shown(name, arg));
}
}  // namespace

NativeTool::NativeTool(NativeToolType type_, NativeToolKwargs kwargs_) : type(type_), kwargs(std::move(kwargs_)) {}

NativeTool NativeTool::code_interpreter(Json kwargs) {
  return NativeTool(NativeToolType::CODE_INTERPRETER, flat(std::move(kwargs)));
}

NativeTool NativeTool::data_store(std::vector<AnyRecord> data_stores, Json kwargs) {
  // An empty list is refused here, so data_stores() on a DATA_STORE tool built by this factory
  // never points to an empty list.
  if (data_stores.empty()) {
    throw RizurodezValueError(
        "The `data_store` native tool must have at least one data store. Provide at least one data store and retry.");
  }
  NativeToolKwargs args;
  args.emplace(Key::DATA_STORES, std::move(data_stores));
  args.emplace(Key::EXTRA_PARAMS, extra_params(std::move(kwargs)));
  return NativeTool(NativeToolType::DATA_STORE, std::move(args));
}

NativeTool NativeTool::image_generation(Json kwargs) {
  return NativeTool(NativeToolType::IMAGE_GENERATION, flat(std::move(kwargs)));
}

NativeTool NativeTool::mcp_server(std::string url, std::string name, std::optional<std::vector<std::string>> allowed_tools,
                                  Json kwargs) {
  NativeToolKwargs args;
  args.emplace(Key::URL, Json(std::move(url)));
  args.emplace(Key::NAME, Json(std::move(name)));
  // Absent allowed tools are stored as JSON null rather than left out, so the key is always
  // present.
  args.emplace(Key::ALLOWED_TOOLS, allowed_tools ? Json(std::move(*allowed_tools)) : Json(nullptr));
  args.emplace(Key::EXTRA_PARAMS, extra_params(std::move(kwargs)));
  return NativeTool(NativeToolType::MCP_SERVER, std::move(args));
}

NativeTool NativeTool::mcp_connector(std::string connector_id, std::string name, std::optional<MCPConnectorAuth> auth,
                                     Json kwargs) {
  NativeToolKwargs args;
  args.emplace(Key::CONNECTOR_ID, Json(std::move(connector_id)));
  args.emplace(Key::NAME, Json(std::move(name)));
  if (auth) {
    // Auth is stored as its own alternative, which shown always masks; when auth is absent, a JSON
    // null is stored instead, which shows as null.
    args.emplace(Key::AUTH, std::move(*auth));
  } else {
    args.emplace(Key::AUTH, Json(nullptr));
  }
  args.emplace(Key::EXTRA_PARAMS, extra_params(std::move(kwargs)));
  return NativeTool(NativeToolType::MCP_CONNECTOR, std::move(args));
}

NativeTool NativeTool::skill(std::optional<Skill> skill, SkillOptions options) {
  std::string skill_id;
  std::string skill_type;
  std::optional<std::string> version;
  // A given skill takes precedence, and options are used only when both skill_id and type_ are
  // non-empty.
  if (skill) {
    skill_id = skill->id;
    skill_type = skill->skill_type;
    version = skill->version;
  } else if (is_filled(options.skill_id) && is_filled(options.type_)) {
    skill_id = *options.skill_id;
    skill_type = *options.type_;
    version = options.version;
  } else {
    throw RizurodezValueError(
        "Either skill or both skill_id and type_ must be provided. Provide at least one template and retry.");
  }
  NativeToolKwargs args;
  args.emplace(Key::SKILL_ID, Json(std::move(skill_id)));
  args.emplace(Key::TYPE, Json(std::move(skill_type)));
  args.emplace(Key::VERSION, optional_text(version));
  args.emplace(Key::EXTRA_PARAMS, extra_params(std::move(options.kwargs)));
  return NativeTool(NativeToolType::SKILL, std::move(args));
}

NativeTool NativeTool::web_search(Json kwargs) {
  return NativeTool(NativeToolType::WEB_SEARCH, flat(std::move(kwargs)));
}

NativeTool NativeTool::from_str_or_dict(std::string_view data) {
  // The text is wrapped as {"type": text}, and the JSON overload does the rest; a JSON string
  // passed to that overload comes back here, so both forms share one path.
  return from_str_or_dict(Json{{Key::TYPE, data}});
}

NativeTool NativeTool::from_str_or_dict(const Json& data) {
  if (data.is_string()) return from_str_or_dict(std::string_view(data.get_ref<const std::string&>()));
  const std::string type_key(Key::TYPE);
  if (!data.is_object() || !data.contains(type_key)) {
    throw RizurodezValueError("Missing the " + pystyle::repr(type_key) +
                              " key in the native tool configuration. Add the 'type' key and retry.");
  }
  // The type is moved out of a copy and erased from it, so only the other entries become settings.
  Json rest = data;
  Json type_value = std::move(rest[type_key]);
  rest.erase(type_key);
  vorn_core::validate_enum<NativeToolType>(type_value);
  const NativeToolType type = *pystyle::enum_traits<NativeToolType>::from_value(type_value.get<std::string>());

  NativeToolKwargs args;
  for (auto& [name, value] : rest.items()) {
    // A string auth is wrapped as an MCPConnectorAuth around a SecretString, so it is masked in
    // every form. A non-string auth stays plain JSON and is still masked, because "auth" names a
    // credential.
    if (name == Key::AUTH && value.is_string()) {
      args.emplace(name, MCPConnectorAuth(vorn_core::SecretString(value.get<std::string>())));
    } else {
      args.emplace(name, std::move(value));
    }
  }
  return NativeTool(type, std::move(args));
}

const Json* NativeTool::json_arg(std::string_view key) const {
  auto found = kwargs.find(std::string(key));
  // Returns null both when the key is missing and when the setting holds a non-JSON alternative.
  return found == kwargs.end() ? nullptr : std::get_if<Json>(&found->second);
}

const std::vector<AnyRecord>* NativeTool::data_stores() const {
  auto found = kwargs.find(std::string(Key::DATA_STORES));
  return found == kwargs.end() ? nullptr : std::get_if<std::vector<AnyRecord>>(&found->second);
}

const MCPConnectorAuth* NativeTool::auth() const {
  auto found = kwargs.find(std::string(Key::AUTH));
  return found == kwargs.end() ? nullptr : std::get_if<MCPConnectorAuth>(&found->second);
}

std::string NativeTool::to_string() const {
  std::string shown_kwargs = "{";
  bool first = true;
  for (const auto& [name, arg] : kwargs) {
    if (!first) shown_kwargs += ", ";
    first = false;
    shown_kwargs += pystyle::repr(name) + ": " + shown_repr(name, arg);
  }
  shown_kwargs += '}';
  return pystyle::ReprBuilder("NativeTool").field("type", type).raw_field("kwargs", shown_kwargs).str();
}

std::ostream& operator<<(std::ostream& out, const NativeTool& tool) { return out << tool.to_string(); }

void to_json(Json& j, const NativeTool& tool) {
  Json args = Json::object();
  // The JSON form carries the masked and redacted values, not the stored secrets, so it matches
  // what to_string shows.
  for (const auto& [name, arg] : tool.kwargs) args[name] = shown(name, arg);
  j = Json{{"type", tool.type}, {"kwargs", std::move(args)}};
}

}  // namespace vorn_rizurodez::schema
