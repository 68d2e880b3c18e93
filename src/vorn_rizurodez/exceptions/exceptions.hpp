#pragma once
// The package's error tree: one root, `BaseRizurodezError`, the invoker errors under
// `BaseInvokerError`, and the catalogue of concrete errors with their stable codes.
//
//   throw RizurodezValueError("Requests cannot be empty. Provide at least one request and retry.");
//
//   ProviderRateLimitError error({.class_name = "OpenAILMInvoker", .error = raw});
//   error.message();      // "[OpenAILMInvoker] The request was rate limited. Please try again later."
//   error.code();         // "VORN-INF-RATE-LIMIT"
//   error.recovery();     // {"retryable": true}
//   error.to_string();    // the verbose dump, or the clean message in ErrorStrMode::MESSAGE
//
//   try { ... } catch (const vorn_core::ValueErrorKind&) { ... }   // mirrors carry a kind marker
//
// Every class declares an `ErrorClassInfo` (`ProviderRateLimitError::info`): its name, code,
// default message and whether it is retryable. A subclass that leaves a field empty inherits
// it from the class it names as `parent`. Errors travel as `std::exception_ptr`; never
// rethrow one through a base reference.
//
// A custom invoker error:
//
//   class QuotaWindowError : public ProviderRateLimitError {
//    public:
//     static constexpr ErrorClassInfo info{.name = "QuotaWindowError", .code = "VORN-INF-QUOTA-WINDOW",
//                                          .parent = &ProviderRateLimitError::info};
//     explicit QuotaWindowError(InvokerErrorArgs args = {}) : ProviderRateLimitError(info, std::move(args)) {}
//   };

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pystyle/enumeration.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_rizurodez::exceptions {

using Json = nlohmann::ordered_json;
using vorn_core::DebugInfo;
using vorn_core::RecoveryInfo;

// At most this many deprecated positional constructor arguments (class name, message).
inline constexpr int MAX_POSITIONAL_ARGS = 2;

// The code of an invoker-error subclass that declares none.
inline constexpr std::string_view UNKNOWN_ERROR_CODE = "VORN-INF-UNKNOWN";

// What an error class declares about itself. Empty fields (and an unset `retryable`) are
// inherited from `parent`. An abstract class is a base for others: it gets no fallback code.
struct ErrorClassInfo {
  std::string_view name;
  std::string_view code = {};
  std::string_view default_message = {};
  std::optional<bool> retryable = std::nullopt;
  const ErrorClassInfo* parent = nullptr;
  bool abstract = false;
};

// The code, default message and retryability a class ends up with after inheritance.
// An invoker class that is not abstract and finds no code gets UNKNOWN_ERROR_CODE.
std::string_view resolved_code(const ErrorClassInfo& info);
std::string_view resolved_default_message(const ErrorClassInfo& info);
bool resolved_retryable(const ErrorClassInfo& info);

// Root of every error of the package.
class BaseRizurodezError : public vorn_core::BaseError {
 public:
  static constexpr ErrorClassInfo info{.name = "BaseRizurodezError", .abstract = true};

  // `message` absent: the class's default message. `debug_info` entries come first in the
  // error's debug information; `error` is the raw error this one stands for.
  explicit BaseRizurodezError(std::optional<std::string> message = std::nullopt,
                              DebugInfo debug_info = nullptr, std::exception_ptr error = nullptr);

  std::string_view class_name() const noexcept override { return info_->name; }
  std::string_view code() const noexcept { return code_; }
  std::string_view default_message() const noexcept { return resolved_default_message(*info_); }
  const ErrorClassInfo& class_info() const noexcept { return *info_; }

  // {"retryable": true} for the retryable classes, null for the rest; an instance may hold a
  // copy of its own (with "retry_after_seconds", say).
  const RecoveryInfo& recovery() const noexcept { return recovery_; }
  bool is_retryable() const;
  // Replaces this instance's recovery information. An integer "retry_after_seconds" entry also
  // becomes the retry hint that the retry loop honours.
  void set_recovery(RecoveryInfo recovery);

  // The debug information of an error of class `info`: the caller's entries in their order,
  // then "class_name" (the caller's when non-empty, else `raising_class_name` when non-empty,
  // else the error class's own name), then for a raw error "error_type", "original_message"
  // and, when the raw error has a chain of causes, "traceback". Keys the caller already gave
  // keep their place.
  static DebugInfo build_debug_info(const ErrorClassInfo& info, std::string_view raising_class_name,
                                    const DebugInfo& caller_debug_info, const std::exception_ptr& error);

  // The raw error and its chain of causes as text, oldest cause first, or nothing when the
  // error has no cause. C++ keeps no frames, so each link is the error's class and message.
  static std::optional<std::string> format_traceback(const std::exception_ptr& error);

 protected:
  BaseRizurodezError(const ErrorClassInfo& info, std::optional<std::string> message, DebugInfo debug_info,
                     std::exception_ptr error, std::string_view raising_class_name = {});

 private:
  const ErrorClassInfo* info_;
  std::string_view code_;
  RecoveryInfo recovery_;
};

// How `to_string()` and `repr()` of invoker errors read.
VORN_STRING_ENUM(ErrorStrMode, (VERBOSE, "verbose"), (MESSAGE, "message"))

// Keyword arguments of invoker errors. `class_name` names the class that raised the error
// (usually the invoker); when empty the message gets no "[Name] " prefix.
struct InvokerErrorArgs {
  std::string message = {};
  std::string class_name = {};
  DebugInfo debug_info = nullptr;
  std::exception_ptr error = nullptr;
};

// The older calling form: (class name) or (class name, message). Still accepted, with a
// deprecation warning on every use.
struct PositionalArgs {
  std::vector<std::optional<std::string>> values;
};

// Base of every error that reports a failed model invocation.
class BaseInvokerError : public BaseRizurodezError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "BaseInvokerError",
      .default_message = "An error occurred during model invocation. Check the request and try again.",
      .parent = &BaseRizurodezError::info,
      .abstract = true};

  BaseInvokerError() : BaseInvokerError(info, InvokerErrorArgs{}) {}
  explicit BaseInvokerError(InvokerErrorArgs args) : BaseInvokerError(info, std::move(args)) {}
  BaseInvokerError(PositionalArgs positional, InvokerErrorArgs args = {})
      : BaseInvokerError(info, std::move(positional), std::move(args)) {}

  // The class that raised the error, as given at construction (may be empty).
  const std::string& invoker_class_name() const noexcept { return invoker_class_name_; }

  // The str() and repr() forms: the verbose dump in ErrorStrMode::VERBOSE, else the clean
  // message (repr: `ClassName('message')`). The first verbose conversion in the process logs
  // a deprecation warning.
  std::string to_string() const;
  std::string repr() const;
  // "ClassName: message", then "Debug Info:" and one indented line per debug entry.
  std::string verbose() const;

  // The mode of every invoker error that has none of its own. Process-wide.
  static ErrorStrMode default_str_mode() noexcept;
  static void set_default_str_mode(ErrorStrMode mode) noexcept;
  ErrorStrMode str_mode() const noexcept;
  void set_str_mode(std::optional<ErrorStrMode> mode) noexcept { str_mode_ = mode; }

  // Each continuation line of `value`'s text indented by four spaces.
  static std::string indent_continuation_lines(const Json& value);

 protected:
  BaseInvokerError(const ErrorClassInfo& info, InvokerErrorArgs args);
  BaseInvokerError(const ErrorClassInfo& info, PositionalArgs positional, InvokerErrorArgs args);

 private:
  std::string invoker_class_name_;
  std::optional<ErrorStrMode> str_mode_;
};

std::ostream& operator<<(std::ostream& out, const BaseInvokerError& error);

// The constructors every class of the catalogue offers.
#define VORN_RIZURODEZ_MIRROR_ERROR_BODY(Name)                                                       \
 public:                                                                                           \
  explicit Name(std::optional<std::string> message = std::nullopt, DebugInfo debug_info = nullptr, \
                std::exception_ptr error = nullptr)                                                \
      : BaseRizurodezError(info, std::move(message), std::move(debug_info), std::move(error)) {}   \
                                                                                                   \
 protected:                                                                                        \
  Name(const ErrorClassInfo& subclass_info, std::optional<std::string> message,                   \
       DebugInfo debug_info = nullptr, std::exception_ptr error = nullptr)                         \
      : BaseRizurodezError(subclass_info, std::move(message), std::move(debug_info), std::move(error)) {}

#define VORN_RIZURODEZ_INVOKER_ERROR_BODY(Name, Base)                                             \
 public:                                                                                        \
  Name() : Base(info, InvokerErrorArgs{}) {}                                                    \
  explicit Name(InvokerErrorArgs args) : Base(info, std::move(args)) {}                         \
  Name(PositionalArgs positional, InvokerErrorArgs args = {})                                   \
      : Base(info, std::move(positional), std::move(args)) {}                                   \
                                                                                                \
 protected:                                                                                     \
  Name(const ErrorClassInfo& subclass_info, InvokerErrorArgs args)                              \
      : Base(subclass_info, std::move(args)) {}                                                 \
  Name(const ErrorClassInfo& subclass_info, PositionalArgs positional, InvokerErrorArgs args)   \
      : Base(subclass_info, std::move(positional), std::move(args)) {}

// ---- The catalogue, in declaration order. ----

class APIConnectionError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "APIConnectionError",
      .code = "VORN-INF-API-CONNECTION",
      .default_message =
          "Unable to connect to the provider due to network issues or service downtime. Please try again later.",
      .retryable = true,
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(APIConnectionError, BaseInvokerError)
};

class APITimeoutError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "APITimeoutError",
      .code = "VORN-INF-API-TIMEOUT",
      .default_message = "The request to the model provider timed out. Try again or adjust the timeout setting.",
      .retryable = true,
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(APITimeoutError, BaseInvokerError)
};

class ContextOverflowError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ContextOverflowError",
      .code = "VORN-INF-CONTEXT-OVERFLOW",
      .default_message = "The input size is too large. Please reduce the input size and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ContextOverflowError, BaseInvokerError)
};

class FileOperationError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "FileOperationError",
      .code = "VORN-INF-FILE-OPERATION",
      .default_message = "File operation failed. Check the file and its status, then try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(FileOperationError, BaseInvokerError)
};

// The host has an attribute-error family but the core layer keeps no marker for it: catch
// this class itself.
class RizurodezAttributeError : public BaseRizurodezError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "RizurodezAttributeError",
      .code = "VORN-INF-ATTRIBUTE",
      .default_message = "A required attribute is not available. Initialize the component before use and retry.",
      .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezAttributeError)
};

class RizurodezFileNotFoundError : public BaseRizurodezError, public vorn_core::OSErrorKind {
 public:
  static constexpr ErrorClassInfo info{.name = "RizurodezFileNotFoundError",
                                       .code = "VORN-INF-FILE-NOT-FOUND",
                                       .default_message = "The file was not found. Check the file path and retry.",
                                       .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezFileNotFoundError)
};

class RizurodezNotImplementedError : public BaseRizurodezError,
                                     public vorn_core::NotImplementedErrorKind,
                                     public vorn_core::RuntimeErrorKind {
 public:
  static constexpr ErrorClassInfo info{
      .name = "RizurodezNotImplementedError",
      .code = "VORN-INF-NOT-IMPLEMENTED",
      .default_message = "This functionality is not implemented. Override it in a subclass.",
      .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezNotImplementedError)
};

class RizurodezOSError : public BaseRizurodezError, public vorn_core::OSErrorKind {
 public:
  static constexpr ErrorClassInfo info{.name = "RizurodezOSError",
                                       .code = "VORN-INF-OS",
                                       .default_message = "An operating system or environment error occurred. "
                                                          "Check the environment and resources, then retry.",
                                       .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezOSError)
};

class RizurodezRuntimeError : public BaseRizurodezError, public vorn_core::RuntimeErrorKind {
 public:
  static constexpr ErrorClassInfo info{.name = "RizurodezRuntimeError",
                                       .code = "VORN-INF-RUNTIME-ERR",
                                       .default_message = "The operation failed unexpectedly. Retry, and if it "
                                                          "keeps failing, report the issue with the error code.",
                                       .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezRuntimeError)
};

class RizurodezTypeError : public BaseRizurodezError, public vorn_core::TypeErrorKind {
 public:
  static constexpr ErrorClassInfo info{
      .name = "RizurodezTypeError",
      .code = "VORN-INF-TYPE",
      .default_message = "The value has an unsupported type. Provide a supported type and try again.",
      .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezTypeError)
};

class RizurodezValueError : public BaseRizurodezError, public vorn_core::ValueErrorKind {
 public:
  static constexpr ErrorClassInfo info{
      .name = "RizurodezValueError",
      .code = "VORN-INF-VALIDATION",
      .default_message = "The value or configuration is invalid. Check the provided values and try again.",
      .parent = &BaseRizurodezError::info};
  VORN_RIZURODEZ_MIRROR_ERROR_BODY(RizurodezValueError)
};

class InvokerRuntimeError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{.name = "InvokerRuntimeError",
                                       .code = "VORN-INF-RUNTIME",
                                       .default_message = "An unexpected error occurred during model invocation. "
                                                          "Please try again or contact support if the problem persists.",
                                       .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(InvokerRuntimeError, BaseInvokerError)
};

class MissingOutputItemError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{.name = "MissingOutputItemError",
                                       .code = "VORN-INF-MISSING-OUTPUT-ITEM",
                                       .default_message = "The model output is missing required output item types. "
                                                          "Please try again or adjust the requested output types.",
                                       .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(MissingOutputItemError, BaseInvokerError)
};

class ModelNotFoundError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ModelNotFoundError",
      .code = "VORN-INF-MODEL-NOT-FOUND",
      .default_message = "Model not found. Please check your model configuration and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ModelNotFoundError, BaseInvokerError)
};

class OperationUnsupportedError : public BaseInvokerError,
                                  public vorn_core::NotImplementedErrorKind,
                                  public vorn_core::RuntimeErrorKind {
 public:
  static constexpr ErrorClassInfo info{
      .name = "OperationUnsupportedError",
      .code = "VORN-INF-UNSUPPORTED-OPERATION",
      .default_message = "Operation is unsupported. Please use a supported operation or provider and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(OperationUnsupportedError, BaseInvokerError)
};

class ProviderAuthError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ProviderAuthError",
      .code = "VORN-INF-AUTH",
      .default_message = "Authorization failed due to issue with API Key. Check your API key and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderAuthError, BaseInvokerError)

 public:
  // The API key belongs to no valid organization. A subclass calls it as
  // `ProviderAuthError::no_organization<MySubclass>(...)` to get an instance of itself.
  template <class Self = ProviderAuthError>
  static Self no_organization(std::string class_name = {}, DebugInfo debug_info = nullptr,
                              std::exception_ptr error = nullptr) {
    return Self(InvokerErrorArgs{.message = "Ensure the API key belongs to a valid organization.",
                                 .class_name = std::move(class_name),
                                 .debug_info = std::move(debug_info),
                                 .error = std::move(error)});
  }
};

class ProviderBillingError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ProviderBillingError",
      .code = "VORN-INF-BILLING",
      .default_message = "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit "
                         "has been reached. Update the account billing details and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderBillingError, BaseInvokerError)
};

class ProviderConflictError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ProviderConflictError",
      .code = "VORN-INF-CONFLICT",
      .default_message = "The request could not be completed due to a conflict with the current state of the "
                         "resource. Please refresh the resource state and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderConflictError, BaseInvokerError)
};

class ProviderInternalError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ProviderInternalError",
      .code = "VORN-INF-PROVIDER-INTERNAL",
      .default_message = "Internal server error from the model provider. Please try again later.",
      .retryable = true,
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderInternalError, BaseInvokerError)
};

class ProviderInvalidArgsError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ProviderInvalidArgsError",
      .code = "VORN-INF-INVALID-ARGS",
      .default_message = "Invalid model parameters format or structure. Check your request and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderInvalidArgsError, BaseInvokerError)
};

class ProviderOverloadedError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "ProviderOverloadedError",
      .code = "VORN-INF-OVERLOADED",
      .default_message = "The model provider engine is currently overloaded. Please try again later.",
      .retryable = true,
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderOverloadedError, BaseInvokerError)
};

class ProviderRateLimitError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{.name = "ProviderRateLimitError",
                                       .code = "VORN-INF-RATE-LIMIT",
                                       .default_message = "The request was rate limited. Please try again later.",
                                       .retryable = true,
                                       .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(ProviderRateLimitError, BaseInvokerError)

 public:
  // The account's quota is used up. Still a rate-limit error (and retryable): the code and
  // recovery information stay the class's.
  template <class Self = ProviderRateLimitError>
  static Self insufficient_quota(std::string class_name = {}, DebugInfo debug_info = nullptr,
                                 std::exception_ptr error = nullptr) {
    return Self(InvokerErrorArgs{.message = "The account has insufficient quota. Check your plan and billing details.",
                                 .class_name = std::move(class_name),
                                 .debug_info = std::move(debug_info),
                                 .error = std::move(error)});
  }
};

class SkillOperationError : public BaseInvokerError {
 public:
  static constexpr ErrorClassInfo info{
      .name = "SkillOperationError",
      .code = "VORN-INF-SKILL-OPERATION",
      .default_message = "Skill operation failed. Please check the skill and operation status and try again.",
      .parent = &BaseInvokerError::info};
  VORN_RIZURODEZ_INVOKER_ERROR_BODY(SkillOperationError, BaseInvokerError)
};

// The package error behind `error`, or nullptr when it is some other exception. The pointer
// refers to the exception object that `error` keeps alive.
BaseRizurodezError* package_error_of(const std::exception_ptr& error) noexcept;

}  // namespace vorn_rizurodez::exceptions
