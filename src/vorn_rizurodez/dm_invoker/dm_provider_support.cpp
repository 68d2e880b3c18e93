/*
 * Provides the helpers provider invokers use to build clients and read replies. `resolve_api_key`
 * takes a key from the argument or the environment, and `merge_client_kwargs` folds `model_kwargs`
 * into client options, pulling out `api_key`. `client_identity` describes a client by its options
 * plus a SHA-256 hex of the key, and `json_text` dumps JSON. The reply readers check types field
 * by field and throw TypeError or ValueError naming the field or the object described by `what`.
 */
#include "vorn_rizurodez/dm_invoker/dm_provider_support.hpp"

#include <cstdint>
#include <cstdlib>

#include <openssl/evp.h>

#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::dm_invoker::provider_support {

namespace {

// Lowercase hex, high nibble first, two characters per byte; a 32-byte SHA-256 digest gives 64
// characters.
std::string sha256_hex_of_key(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; any other result throws.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// A non-empty explicit key wins, and an empty string counts as absent; an environment variable
// that is set but empty is also rejected.
std::string resolve_api_key(const std::optional<std::string>& api_key, std::string_view env_var) {
  if (api_key && !api_key->empty()) return *api_key;
  const std::string name(env_var);
  if (const char* value = std::getenv(name.c_str()); value && *value) return value;
  throw exceptions::RizurodezValueError("The API key is missing. Provide `api_key` or set the '" + name +
                                        "' environment variable and retry.");
}

// Keys in `model_kwargs` override `own`, `api_key` is pulled out and a null `api_key` is skipped.
// For example, own {"timeout":10} with {"timeout":30,"api_key":"k"} gives kwargs {"timeout":30}
// and api_key "k".
ClientArguments merge_client_kwargs(Json own, const std::optional<Json>& model_kwargs) {
  ClientArguments out{.kwargs = std::move(own)};
  // A null `model_kwargs` is treated as absent.
  if (!model_kwargs || model_kwargs->is_null()) return out;
  if (!model_kwargs->is_object()) {
    throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
  }
  for (const auto& [key, value] : model_kwargs->items()) {
    if (key == "api_key") {
      if (value.is_null()) continue;
      if (!value.is_string()) {
        throw exceptions::RizurodezTypeError("`model_kwargs` 'api_key' must be a text. Pass the key as a text and retry.");
      }
      out.api_key = value.get<std::string>();
      continue;
    }
    out.kwargs[key] = value;
  }
  return out;
}

// The key appears in the identity only as its hex digest under "api_key_sha256"; without a key,
// the identity is just the kwargs.
Json client_identity(const Json& kwargs, const std::optional<std::string>& api_key) {
  Json identity = kwargs;
  if (api_key) identity["api_key_sha256"] = sha256_hex_of_key(*api_key);
  return identity;
}

std::string json_text(const Json& value, std::optional<int> indent) {
  // `ensure_ascii` false leaves non-ASCII characters as they are instead of escaping them.
  pystyle::DumpOptions options{.indent = indent, .ensure_ascii = false};
  return pystyle::dumps(value, options);
}

ReplyReader::ReplyReader(const Json& value, std::string_view what) : value_(value), what_(what) {
  if (!value_.is_object()) throw vorn_core::TypeError(what_ + " is not an object: " + value_.dump());
}

const Json& ReplyReader::at(std::string_view key) const {
  auto found = value_.find(key);
  if (found == value_.end()) throw vorn_core::ValueError(what_ + " has no '" + std::string(key) + "'");
  return *found;
}

// A missing key returns a shared static null, so missing and explicit null look the same to
// callers.
const Json& ReplyReader::get(std::string_view key) const {
  static const Json null_value;
  auto found = value_.find(key);
  return found == value_.end() ? null_value : *found;
}

// Integer values are accepted and converted to double.
double reply_number(const Json& value, std::string_view field) {
  if (!value.is_number()) {
    throw vorn_core::TypeError("'" + std::string(field) + "' must be a number, got " + value.dump());
  }
  return value.get<double>();
}

// Floats such as 3.0 are rejected, and unsigned values above INT64_MAX are rejected rather than
// wrapped.
std::int64_t reply_integer(const Json& value, std::string_view field) {
  if (!value.is_number_integer()) {
    throw vorn_core::TypeError("'" + std::string(field) + "' must be an integer, got " + value.dump());
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw vorn_core::TypeError("'" + std::string(field) + "' is out of range: " + value.dump());
  }
  return value.get<std::int64_t>();
}

const std::string& reply_text(const Json& value, std::string_view field) {
  if (!value.is_string()) {
    throw vorn_core::TypeError("'" + std::string(field) + "' must be a text, got " + value.dump());
  }
  return value.get_ref<const std::string&>();
}

// A null (including a missing field read through `get`) counts as zero tokens.
std::int64_t reply_token_count(const Json& value, std::string_view field) {
  if (value.is_null()) return 0;
  return reply_integer(value, field);
}

// Matches "type" against the text of NOUL, CHOICE and SCORE.
schema::DMQuestionType answer_question_type(const Json& answer) {
  if (!answer.is_object()) {
    throw exceptions::RizurodezTypeError("The decisions answer is not an object. Retry the request.");
  }
  const auto type = answer.find("type");
  if (type != answer.end() && type->is_string()) {
    for (auto kind : {schema::DMQuestionType::NOUL, schema::DMQuestionType::CHOICE, schema::DMQuestionType::SCORE}) {
      if (type->get_ref<const std::string&>() == to_string(kind)) return kind;
    }
  }
  // A missing or null type shows as "None", a string as its repr and anything else as its dump;
  // for example, type 5 gives "5 is not a valid DMQuestionType".
  const std::string shown = type == answer.end() || type->is_null() ? "None"
                            : type->is_string()                      ? pystyle::repr(type->get<std::string>())
                                                                     : type->dump();
  auto conversion = std::make_exception_ptr(vorn_core::ValueError(shown + " is not a valid DMQuestionType"));
  throw vorn_core::with_cause(
      exceptions::RizurodezValueError("The decisions answer has an unknown type. Retry the request.", nullptr, conversion),
      conversion);
}

}  // namespace vorn_rizurodez::dm_invoker::provider_support
