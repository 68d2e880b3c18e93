#pragma once
// The one error our provider clients throw. It carries what the error extraction tables
// read, in the terms of the provider's own client library:
//
//   throw RawProviderError({
//       .type_name = "openai.RateLimitError",          // "module.ClassName"
//       .message = "Error code: 429 - {'error': {...}}",
//       .status_code = 429,                            // the response's status, if there was one
//       .headers = {{"retry-after", "7"}},
//       .body = Json::parse(reply_body),               // or a Json string for a text body
//       .attributes = {{"status_code", 429}, {"code", "rate_limit_exceeded"}, {"type", "requests"}},
//   });
//
// `attributes` are the library exception's named attributes (`code`, `type`, `param`, `body`,
// `status_code`, `error_code`, ...); an attribute that is missing reads as absent. The
// response fields (`status_code`, `headers`) stand for the exception's `response`: a raw
// error without a status has no response. Headers are kept as given: pass the transport's
// redacted ones, so that no credential travels with the error.
//
// `class_name()` is the provider class's own name ("RateLimitError"), so the error type that
// debug information and spans record reads as it would for the provider's library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/exceptions.hpp"

namespace vorn_rizurodez::exceptions {

using Json = nlohmann::ordered_json;

// Response header fields in the order received; names compare without regard to case.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RawProviderErrorArgs {
  std::string type_name;
  std::string message = {};
  std::optional<int> status_code = std::nullopt;
  HeaderFields headers = {};
  Json body = nullptr;
  Json attributes = Json::object();
};

class RawProviderError : public vorn_core::BaseError {
 public:
  // Throws std::invalid_argument when `attributes` is neither an object nor null.
  explicit RawProviderError(RawProviderErrorArgs args);

  std::string_view class_name() const noexcept override;

  // "openai.RateLimitError": the module, a dot and the class name.
  const std::string& type_name() const noexcept { return type_name_; }
  // "openai": everything before the last dot ("" when there is none).
  std::string_view module_name() const noexcept;

  bool has_response() const noexcept { return status_code_.has_value(); }
  const std::optional<int>& status_code() const noexcept { return status_code_; }
  const HeaderFields& headers() const noexcept { return headers_; }
  const Json& body() const noexcept { return body_; }
  const Json& attributes() const noexcept { return attributes_; }

  // The named attribute, or nullptr when the error has none.
  const Json* attribute(std::string_view name) const noexcept;

 private:
  std::string type_name_;
  std::optional<int> status_code_;
  HeaderFields headers_;
  Json body_;
  Json attributes_;
};

}  // namespace vorn_rizurodez::exceptions
