/*
 * Inspects exceptions carried as std::exception_ptr by rethrowing them and catching by type, and
 * builds a BaseError with a null debug mapping replaced by an empty object.
 */
#include "vorn_core/exceptions.hpp"

namespace vorn_core {

BaseError::BaseError(std::string message, DebugInfo debug_info,
                     std::optional<RecoveryInfo> recovery_info)
    : message_(std::move(message)),
      debug_info_(debug_info.is_null() ? Json::object() : std::move(debug_info)),
      recovery_info_(std::move(recovery_info)) {}

std::string_view class_name_of(const std::exception_ptr& error) noexcept {
  if (!error) return "UnknownError";
  try {
    std::rethrow_exception(error);
  } catch (const BaseError& base) {
    return base.class_name();
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
}

std::exception_ptr with_cause_if_unset(std::exception_ptr error, const std::exception_ptr& cause) {
  // Comparing with cause keeps an error from being recorded as its own cause.
  if (!error || error == cause) return error;
  try {
    std::rethrow_exception(error);
  } catch (BaseError& base) {
    if (!base.cause()) base.set_cause(cause);
  } catch (...) {
  }
  return error;
}

std::string message_of(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return {};
  }
}

}  // namespace vorn_core
