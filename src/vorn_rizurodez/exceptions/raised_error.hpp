#pragma once
// What the extraction stages read of a raised error, decoded once per resolution.
//
//   RaisedError raised(std::current_exception());
//   raised.qualified_name();           // "openai.RateLimitError", "builtins.TimeoutError", ...
//   raised.message();                  // the error's text
//   if (const Json* code = raised.attribute("code")) ...
//   raised.response_status();          // the HTTP status of the failed response, if any
//
// A strategy treats a raised error as an object with named attributes that may be missing,
// a text form, a response (status and headers) that may be missing, and a class known as
// "module.ClassName". Provider clients throw RawProviderError, which carries all of these in
// the provider library's terms. The transport's own error is named as the HTTP client
// library would name the failure ("httpx.ReadTimeout", "httpx.HTTPStatusError" with its
// response, ...). Other errors get the host's names for their kind: the core
// layer's time-out is "builtins.TimeoutError", a standard exception "builtins.Exception"
// (or the matching host class), a package error its own class under
// "vorn_rizurodez.exceptions.exceptions".

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_rizurodez::exceptions {

class RaisedError {
 public:
  explicit RaisedError(std::exception_ptr error);

  const std::exception_ptr& error() const noexcept { return error_; }
  const std::string& qualified_name() const noexcept { return qualified_name_; }
  const std::string& message() const noexcept { return message_; }

  // The provider client's raw error, the package error or the core-layer error behind this
  // one, each nullptr when it is something else.
  const RawProviderError* raw() const noexcept { return raw_; }
  const BaseRizurodezError* package_error() const noexcept { return package_error_; }
  const vorn_core::BaseError* base_error() const noexcept { return base_error_; }

  // The named attribute of the error, or nullptr when it has none.
  const Json* attribute(std::string_view name) const noexcept;

  // The response the error carries: its status (absent without a response) and headers.
  const std::optional<int>& response_status() const noexcept { return response_status_; }
  const HeaderFields& response_headers() const noexcept { return response_headers_; }

  // An Asio cancellation (operation_aborted): it must pass every translation untouched.
  bool is_cancellation() const noexcept { return is_cancellation_; }

 private:
  std::exception_ptr error_;
  std::string qualified_name_;
  std::string message_;
  const RawProviderError* raw_ = nullptr;
  const BaseRizurodezError* package_error_ = nullptr;
  const vorn_core::BaseError* base_error_ = nullptr;
  std::optional<int> response_status_;
  HeaderFields response_headers_;
  bool is_cancellation_ = false;
};

// Whether `error` is an Asio cancellation (a system error with operation_aborted).
bool is_cancellation(const std::exception& error) noexcept;

}  // namespace vorn_rizurodez::exceptions
