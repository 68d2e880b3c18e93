#pragma once
// The root of every error the library raises, and the markers that say which host
// error family an error also belongs to.
//
//   class QuotaError : public vorn_core::BaseError, public vorn_core::ValueErrorKind {
//    public:
//     using BaseError::BaseError;
//     VORN_ERROR_CLASS(QuotaError)
//   };
//
//   try {
//     ...
//   } catch (const vorn_core::ValueErrorKind& kind) {       // every value-kind error
//     const vorn_core::BaseError* error = vorn_core::as_base_error(kind);
//   }
//
//   throw vorn_core::with_cause(QuotaError("over quota", {{"limit", 10}}),
//                               std::current_exception());   // like "raise ... from e"
//
// Errors travel as std::exception_ptr. Never rethrow one through a base reference
// (`throw base_ref;` slices it); use std::rethrow_exception or `throw;`.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_core/json.hpp"

namespace vorn_core {

// Free-form mappings attached to an error: what happened (for logs and developers) and
// how a caller could recover. Insertion order is kept.
using DebugInfo = Json;
using RecoveryInfo = Json;

// Declares the class's own name, so an error can report it without run-time type names.
// Put it in the public part of every concrete error class.
#define VORN_ERROR_CLASS(Name)                                                         \
  std::string_view class_name() const noexcept override { return #Name; }

// Host error families. They are empty polymorphic markers (never std:: classes), so an
// error can belong to one or more families while keeping one std::exception base.
// Catch by `const vorn_core::ValueErrorKind&`.
struct ValueErrorKind {
  virtual ~ValueErrorKind() = default;
};
struct TypeErrorKind {
  virtual ~TypeErrorKind() = default;
};
struct KeyErrorKind {
  virtual ~KeyErrorKind() = default;
};
struct NotImplementedErrorKind {
  virtual ~NotImplementedErrorKind() = default;
};
struct OSErrorKind {
  virtual ~OSErrorKind() = default;
};
struct RuntimeErrorKind {
  virtual ~RuntimeErrorKind() = default;
};
struct TimeoutErrorKind {
  virtual ~TimeoutErrorKind() = default;
};

class BaseError : public std::exception {
 public:
  // `debug_info` must be a JSON object or null (null is taken as an empty object);
  // `recovery_info` is absent unless given.
  explicit BaseError(std::string message, DebugInfo debug_info = Json::object(),
                     std::optional<RecoveryInfo> recovery_info = std::nullopt);

  BaseError(const BaseError&) = default;
  BaseError(BaseError&&) noexcept = default;
  BaseError& operator=(const BaseError&) = default;
  BaseError& operator=(BaseError&&) noexcept = default;
  ~BaseError() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const DebugInfo& debug_info() const noexcept { return debug_info_; }
  DebugInfo& debug_info() noexcept { return debug_info_; }
  const std::optional<RecoveryInfo>& recovery_info() const noexcept { return recovery_info_; }

  virtual std::string_view class_name() const noexcept { return "BaseError"; }

  // The error this one was raised from, if any.
  std::exception_ptr cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

  // How long the failing peer asked us to wait before trying again, in seconds.
  // `retry` honours it (clamped to its configured maximum).
  virtual std::optional<double> retry_after_seconds() const noexcept { return retry_after_seconds_; }
  void set_retry_after_seconds(std::optional<double> seconds) noexcept { retry_after_seconds_ = seconds; }

 private:
  std::string message_;
  DebugInfo debug_info_;
  std::optional<RecoveryInfo> recovery_info_;
  std::exception_ptr cause_;
  std::optional<double> retry_after_seconds_;
};

// Returns `error` with its cause set, by value, so that `throw with_cause(E(...), ptr)`
// throws an E and not a sliced base.
template <class Error>
Error with_cause(Error error, std::exception_ptr cause) {
  error.set_cause(std::move(cause));
  return error;
}

// Returns `error` after recording `cause` as its cause, when `error` is a BaseError other
// than `cause` that names no cause yet (an error translated from a foreign one keeps the
// way back to it); anything else is returned untouched.
std::exception_ptr with_cause_if_unset(std::exception_ptr error, const std::exception_ptr& cause);

// The BaseError behind a family marker, or nullptr when the marker belongs to some
// other exception type.
template <class Kind>
const BaseError* as_base_error(const Kind& kind) noexcept {
  return dynamic_cast<const BaseError*>(&kind);
}

// The class name of any exception: a BaseError's own name, "Exception" for other
// std::exception types, "UnknownError" for anything else.
std::string_view class_name_of(const std::exception_ptr& error) noexcept;

// The message of any exception ("" when it carries none).
std::string message_of(const std::exception_ptr& error);

// Raised by `retry` when an attempt runs past its time limit.
class TimeoutError : public BaseError, public TimeoutErrorKind {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(TimeoutError)
};

// A value given to the core layer is not acceptable (unknown enumeration value, bad
// configuration field, ...).
class ValueError : public BaseError, public ValueErrorKind {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(ValueError)
};

// An argument of the wrong kind (a mapping expected, a text given, ...).
class TypeError : public BaseError, public TypeErrorKind {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(TypeError)
};

// Something a subclass or a build was expected to provide is not there.
class NotImplementedError : public BaseError, public NotImplementedErrorKind {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(NotImplementedError)
};

}  // namespace vorn_core
