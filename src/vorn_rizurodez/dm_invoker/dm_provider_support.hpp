#pragma once
// What the decision-model provider invokers share: API-key resolution, the client
// arguments built from the invoker's own values and the caller's `model_kwargs` (keys kept
// out of them), the identity under which a client manager shares a client, and a strict
// reader of provider replies whose failures name what is missing or of the wrong kind.
//
//   std::string key = resolve_api_key(options.api_key, "PERPLEXITY_API_KEY");   // or throws
//   ClientArguments args = merge_client_kwargs({{"timeout", 30.0}}, options.model_kwargs);
//   // args.kwargs never holds "api_key": a key given there moves into args.api_key
//   Json identity = client_identity(args.kwargs, key);   // kwargs + a digest of the key
//
//   ReplyReader reply(response, "reply");
//   const Json& answers = reply.at("answers");           // vorn_core::ValueError when absent
//   double p = reply_number(entry.at("probability"), "probability");

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::dm_invoker {

using Json = nlohmann::ordered_json;

namespace provider_support {

// `api_key` when it is a non-empty text, else the environment variable's value when that
// is non-empty; otherwise RizurodezValueError "The API key is missing. Provide `api_key`
// or set the '<NAME>' environment variable and retry."
std::string resolve_api_key(const std::optional<std::string>& api_key, std::string_view env_var);

struct ClientArguments {
  Json kwargs = Json::object();
  // A key the caller put into `model_kwargs` ("api_key"); it wins over the invoker's.
  std::optional<std::string> api_key;
};

// `own` with every entry of `model_kwargs` copied over it in order; an "api_key" entry
// (text) is taken out into `api_key`, so no key ever sits in the client arguments.
// RizurodezTypeError when `model_kwargs` is neither absent, null nor a mapping, or its
// "api_key" is not a text.
ClientArguments merge_client_kwargs(Json own, const std::optional<Json>& model_kwargs);

// The arguments a client manager compares to share clients: `kwargs`, plus the SHA-256
// digest of the key when there is one (so invokers with different keys never share a
// client, and the key itself is stored nowhere).
Json client_identity(const Json& kwargs, const std::optional<std::string>& api_key);

// JSON text for model-facing content: non-ASCII kept as it is, NaN/Infinity as words,
// whole floats with one decimal. `indent` absent: one line with ", " and ": ".
std::string json_text(const Json& value, std::optional<int> indent = std::nullopt);

// Reads a provider reply: every failure names the missing key or the wrong kind, so the
// error wrapped by output assembly says what the reply lacked.
class ReplyReader {
 public:
  // vorn_core::TypeError "<what> is not an object" unless `value` is a JSON object.
  ReplyReader(const Json& value, std::string_view what);
  // The value under `key`; vorn_core::ValueError "<what> has no '<key>'" when absent.
  const Json& at(std::string_view key) const;
  // The value under `key`, or null when absent.
  const Json& get(std::string_view key) const;
  bool contains(std::string_view key) const { return value_.contains(key); }
  const Json& json() const { return value_; }

 private:
  const Json& value_;
  std::string what_;
};

// A JSON number (booleans refused) as a double; vorn_core::TypeError naming `field` otherwise.
double reply_number(const Json& value, std::string_view field);
// A JSON integer (booleans and floats refused); vorn_core::TypeError naming `field` otherwise.
std::int64_t reply_integer(const Json& value, std::string_view field);
// A JSON text; vorn_core::TypeError naming `field` otherwise.
const std::string& reply_text(const Json& value, std::string_view field);
// A token count: null counts as 0; a non-integer is a vorn_core::TypeError.
std::int64_t reply_token_count(const Json& value, std::string_view field);

// The question type of an answer object whose "type" is a public question type ("noul",
// "choice", "score"). RizurodezTypeError "The decisions answer is not an object. Retry the
// request." for a non-object; RizurodezValueError "The decisions answer has an unknown type.
// Retry the request." (the failed conversion as its cause) for any other type.
schema::DMQuestionType answer_question_type(const Json& answer);

}  // namespace provider_support
}  // namespace vorn_rizurodez::dm_invoker
