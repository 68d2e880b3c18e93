#pragma once
// Model ids: "provider/model-name", where for some providers the rest carries a base URL,
// a class path or a deployment URL in front of (or instead of) the model name.
//
//   auto id = ModelId::from_string("openai/https://proxy.internal:8000/v1:gpt-5-nano");
//   id.provider;           // ModelProvider::OPENAI
//   id.path;               // "https://proxy.internal:8000/v1"
//   id.name;               // "gpt-5-nano"
//   id.to_string();        // the text given, with any credentials redacted
//   id.to_log_string();    // "openai/gpt-5-nano": never the path
//
//   ModelId::from_string("anthropic/claude-x", {{"anthropic", {"claude-sonnet-4-20250514"}}});  // throws
//
// A base URL is read as a URL: a port belongs to it, never to the model name, and a base
// URL with credentials in it is refused. Other parts of an id (the name of a provider
// without a path, a class path, a deployment URL) are kept as given, credentials and all,
// since requests are routed by them; every text form of an id and every message that
// quotes a caller text redact them.

#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view PROVIDER_SEPARATOR = "/";  // only its first occurrence splits
inline constexpr std::string_view PATH_SEPARATOR = ":";      // between a path and the model name
// Group 1 is the base URL (scheme, host, an optional port of digits, path segments), group 2
// the model name. Possessive quantifiers keep a port inside the URL.
inline constexpr std::string_view URL_NAME_REGEX_PATTERN =
    R"(^(https?://[^:\s/@]++(?::\d++(?=[/:]|$))?+(?:/[^:\s/]*)*/?):(.+)$)";

// The rest of an id may start with a base URL.
inline constexpr std::array<ModelProvider, 6> PROVIDERS_OPTIONAL_PATH = {
    ModelProvider::COHERE,    ModelProvider::JINA,     ModelProvider::OPENAI, ModelProvider::OPENAI_CHAT_COMPLETIONS,
    ModelProvider::SNOWFLAKE, ModelProvider::VLLM};
// The rest of an id is read by the path parse.
inline constexpr std::array<ModelProvider, 9> PROVIDERS_SUPPORT_PATH = {
    ModelProvider::COHERE,    ModelProvider::JINA,   ModelProvider::OPENAI,       ModelProvider::OPENAI_CHAT_COMPLETIONS,
    ModelProvider::SNOWFLAKE, ModelProvider::VLLM,   ModelProvider::VOZADA,       ModelProvider::AZURE_OPENAI,
    ModelProvider::LANGCHAIN};

// Accepted model names per provider value; providers without an entry accept any name.
using ModelNameValidationMap = std::map<std::string, std::set<std::string>>;

// Defines a representation of a valid model id.
struct ModelId {
  ModelProvider provider = ModelProvider::OPENAI;
  std::optional<std::string> name;  // the name of the model
  std::optional<std::string> path;  // a base URL, a class path or a deployment URL

  // Parses and validates an id text. Throws vorn_core::ValueError (from validate_enum) for a
  // provider (or a map key) that is no provider value, and RizurodezValueError for the format and name errors.
  static ModelId from_string(std::string_view model_id, const ModelNameValidationMap& validation_map = {});

  // Splits the rest of an id into path and model name: by the base-URL pattern when
  // `validate_url`, else at the first ":". When nothing fits, the whole text is the name if
  // `optional_path`, else RizurodezValueError.
  static std::pair<std::optional<std::string>, std::string> parse_path(std::string_view model_name, bool optional_path,
                                                                       bool validate_url);

  // The id text: provider, "/", then path and name (each only when not empty) joined by ":",
  // with credentials redacted. For display and logs: the fields and the JSON form keep
  // the id as given.
  std::string to_string() const;
  // Provider and model name only, credentials redacted; never the path.
  std::string to_log_string() const;

  bool operator==(const ModelId&) const = default;
};

// Replaces by "***" the user information of every URL inside `text` (what stands before
// the last "@" of an authority, "scheme://key@host" and "//user:pw@host" alike) and every
// "user:password@" written without a scheme. A word such as "claude-x@20241022", with no
// ":" before its "@", is left alone.
//
//   redact_url_credentials("see https://u:p@h/x");   // "see https://***@h/x"
//   redact_url_credentials("user:pw@gw:chat");        // "***@gw:chat"
std::string redact_url_credentials(std::string_view text);

// ModelId(provider=<ModelProvider.OPENAI: 'openai'>, name='gpt-5', path=None), with any
// credentials in the name or the path redacted.
std::string repr(const ModelId& model_id);
std::ostream& operator<<(std::ostream& out, const ModelId& model_id);

void to_json(Json& j, const ModelId& model_id);
void from_json(const Json& j, ModelId& model_id);

}  // namespace vorn_rizurodez::schema
