/*
 * Parses "provider/rest" id texts into ModelId values, splitting the rest into path and name in a
 * way chosen by provider, and checks the name against an optional per-provider list of allowed
 * names. Each error message that quotes caller input, and each text form of an id, first passes
 * through redact_url_credentials, which replaces user information by "***". The fields and the
 * JSON form keep the id exactly as given. from_json builds a whole new value before assigning it,
 * so a failed read leaves the target unchanged.
 */
#include "vorn_rizurodez/schema/model_id.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
using exceptions::RizurodezValueError;

// A function-local static, so the pattern is compiled once, on the first call, and then shared by
// every later parse.
const pystyle::Regex& url_name_regex() {
  static const pystyle::Regex regex(URL_NAME_REGEX_PATTERN);
  return regex;
}

// The provider a text names; an unknown value raises the core layer's enumeration error.
ModelProvider validate_provider(std::string_view text) {
  // The dereference on the next line relies on validate_enum having thrown for any text that
  // from_value could not map.
  vorn_core::validate_enum<ModelProvider>(text);
  return *pystyle::enum_traits<ModelProvider>::from_value(text);
}

template <std::size_t N>
bool contains(const std::array<ModelProvider, N>& providers, ModelProvider provider) {
  return std::find(providers.begin(), providers.end(), provider) != providers.end();
}

// Redacts before quoting, so no error message built from caller text ever shows the credentials in
// it.
std::string quote_caller_text(std::string_view caller_text) { return pystyle::repr(redact_url_credentials(caller_text)); }

// std::set keeps names sorted, so {"b", "a"} prints as {'a', 'b'}; an empty set prints as "set()".
std::string quoted_set(const std::set<std::string>& names) {
  if (names.empty()) return "set()";
  std::string out = "{";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += quote_caller_text(name);
  }
  return out + "}";
}

// Whether `text` starts as a URL (any scheme, any case) whose authority holds user
// information.
bool has_url_credentials(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = text[i];
    const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool is_scheme_char = is_letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'));
    if (!is_scheme_char) return false;
  }
  const std::string_view after = text.substr(scheme_end + 3);
  return after.substr(0, after.find('/')).find('@') != std::string_view::npos;
}

// The failure text travels as an invalid_argument cause, given both to the error and through
// with_cause, while the message shows only the redacted caller text.
[[noreturn]] void throw_format_error(std::string_view text, std::string_view expected, std::string_view failure) {
  auto cause = std::make_exception_ptr(std::invalid_argument(std::string(failure)));
  throw vorn_core::with_cause(
      RizurodezValueError("Invalid format: " + quote_caller_text(text) + ". Expected " + pystyle::repr(expected) +
                              ". Use the expected format and retry.",
                          nullptr, cause),
      cause);
}
}  // namespace

std::string redact_url_credentials(std::string_view text) {
  // Words end at spaces, slashes, quotes and brackets, so an authority ends where a URL's
  // path begins; within a word, the user information runs up to its last "@".
  auto ends_word = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\'' || c == '"' || c == '<' || c == '>' ||
           c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}';
  };
  std::string out;
  std::size_t copied = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    if (ends_word(text[index])) {
      ++index;
      continue;
    }
    const std::size_t word_start = index;
    while (index < text.size() && !ends_word(text[index])) ++index;
    const std::string_view word = text.substr(word_start, index - word_start);
    const std::size_t at = word.rfind('@');
    // A word with no "@", or one that starts with "@", has no user information, and the loop moves
    // on from the word's end. Trace "user:pw@gw:chat": the word is the whole text, "@" is at 7,
    // "user:pw" holds ":", so "***" is written and copying resumes at the "@", giving
    // "***@gw:chat".
    if (at == std::string_view::npos || at == 0) continue;
    // After "//" the word is an authority, so anything before its "@" is user information;
    // elsewhere only "user:password@" is, as "model@version" names are common.
    const bool is_authority = word_start >= 2 && text.substr(word_start - 2, 2) == "//";
    if (!is_authority && word.substr(0, at).find(':') == std::string_view::npos) continue;
    out.append(text.substr(copied, word_start - copied));
    out += "***";
    // Copying resumes at the "@", so the "@" and the host are kept and only the user information
    // is replaced.
    copied = word_start + at;
  }
  out.append(text.substr(copied));
  return out;
}

std::pair<std::optional<std::string>, std::string> ModelId::parse_path(std::string_view model_name, bool optional_path,
                                                                       bool validate_url) {
  if (validate_url) {
    // Credentials are checked before the pattern match, so a base URL with user information is
    // refused even when it would otherwise match.
    if (has_url_credentials(model_name)) {
      throw_format_error(model_name, "base-url:name", "The base URL holds credentials.");
    }
    if (auto match = url_name_regex().match(model_name)) {
      return {std::string(match->group(1)), std::string(match->group(2))};
    }
    if (optional_path) return {std::nullopt, std::string(model_name)};
    throw_format_error(model_name, "base-url:name", "No base URL followed by ':' and a model name.");
  }
  // Without URL reading the split is at the first ":", so "x:y:z" gives path "x" and name "y:z".
  const std::size_t separator = model_name.find(PATH_SEPARATOR);
  if (separator != std::string_view::npos) {
    return {std::string(model_name.substr(0, separator)), std::string(model_name.substr(separator + 1))};
  }
  if (optional_path) return {std::nullopt, std::string(model_name)};
  throw_format_error(model_name, "path:name", "No ':' separates the path from the model name.");
}

ModelId ModelId::from_string(std::string_view model_id, const ModelNameValidationMap& validation_map) {
  // Every map key is checked, even keys for providers other than the one in the id, so a map with
  // a bad key fails on any id.
  for (const auto& [provider_key, names] : validation_map) validate_provider(provider_key);

  const std::size_t separator = model_id.find(PROVIDER_SEPARATOR);
  if (separator == std::string_view::npos) {
    throw RizurodezValueError("Invalid format: " + quote_caller_text(model_id) +
                              ". Expected 'provider/model-name'. Use the format 'provider/model-name' and retry.");
  }
  const std::string_view provider_text = model_id.substr(0, separator);
  const std::string_view rest = model_id.substr(separator + 1);
  const ModelProvider provider = validate_provider(provider_text);

  ModelId result{.provider = provider};
  if (contains(PROVIDERS_SUPPORT_PATH, provider)) {
    // LANGCHAIN is the only path provider whose rest is not read as a URL; it is split at its
    // first ":" instead.
    auto [path, name] = parse_path(rest, contains(PROVIDERS_OPTIONAL_PATH, provider), provider != ModelProvider::LANGCHAIN);
    result.path = std::move(path);
    result.name = std::move(name);
  } else if (provider == ModelProvider::DATASAUR) {
    // For DATASAUR the whole rest becomes the path and the name stays empty, so a map entry for
    // "datasaur" always rejects the id, with the name shown as None.
    result.path = std::string(rest);
  } else {
    result.name = std::string(rest);
  }

  if (auto entry = validation_map.find(std::string(provider_text)); entry != validation_map.end()) {
    const auto& valid_names = entry->second;
    if (!result.name || !valid_names.contains(*result.name)) {
      throw RizurodezValueError("Invalid " + pystyle::repr(provider_text) + " model: " +
                                (result.name ? quote_caller_text(*result.name) : std::string("None")) +
                                ". Valid model names: " + quoted_set(valid_names) +
                                ". Use one of the valid model names and retry.");
    }
  }
  return result;
}

std::string ModelId::to_string() const {
  std::string parts;
  for (const auto* component : {&path, &name}) {
    // Null and empty components are skipped, so an id with only a name prints as "openai/gpt-5",
    // with no leading ":".
    if (!*component || (*component)->empty()) continue;
    if (!parts.empty()) parts += PATH_SEPARATOR;
    parts += **component;
  }
  std::string out(schema::to_string(provider));
  out += PROVIDER_SEPARATOR;
  // Redacted as a whole: a class path split at its first ":" leaves "https" in the path and
  // "//user:pw@host..." in the name.
  return out + redact_url_credentials(parts);
}

std::string ModelId::to_log_string() const {
  std::string out(schema::to_string(provider));
  // An id with no name, such as a DATASAUR id, gives the provider text alone.
  if (!name || name->empty()) return out;
  out += PROVIDER_SEPARATOR;
  return out + redact_url_credentials(*name);
}

std::string repr(const ModelId& model_id) {
  const auto redacted = [](const std::optional<std::string>& text) {
    return text ? pystyle::repr(redact_url_credentials(*text)) : std::string("None");
  };
  return pystyle::ReprBuilder("ModelId")
      .field("provider", model_id.provider)
      .raw_field("name", redacted(model_id.name))
      .raw_field("path", redacted(model_id.path))
      .str();
}

std::ostream& operator<<(std::ostream& out, const ModelId& model_id) { return out << repr(model_id); }

void to_json(Json& j, const ModelId& model_id) {
  j = Json{{"provider", std::string(to_string(model_id.provider))}};
  // Name and path are written unredacted, and null when absent, so the JSON form round-trips
  // through from_json.
  j["name"] = model_id.name ? Json(*model_id.name) : Json(nullptr);
  j["path"] = model_id.path ? Json(*model_id.path) : Json(nullptr);
}

void from_json(const Json& j, ModelId& model_id) {
  using namespace record_fields;
  require_object(j, "ModelId", "__root__");
  const std::string provider_text = to_text(require(j, "ModelId", "provider"), "ModelId", "provider");
  // The provider is read with from_value rather than validate_enum, so an unknown value raises a
  // field ValidationError instead.
  const auto provider = pystyle::enum_traits<ModelProvider>::from_value(provider_text);
  if (!provider) throw ValidationError("ModelId", "provider", "Input should be a ModelProvider value");
  ModelId read{.provider = *provider};
  // A missing or null name or path stays unset; any other value must pass to_text.
  if (const Json* name = member(j, "name"); name && !name->is_null()) read.name = to_text(*name, "ModelId", "name");
  if (const Json* path = member(j, "path"); path && !path->is_null()) read.path = to_text(*path, "ModelId", "path");
  model_id = std::move(read);
}

}  // namespace vorn_rizurodez::schema
