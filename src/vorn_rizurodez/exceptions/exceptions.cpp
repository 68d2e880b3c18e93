/*
 * Implements the error tree's behaviour. Each class's code, default message and retryability are
 * resolved by walking its parent chain; debug information and a cause-chain text are assembled
 * from a raw error; and invoker errors get their string forms here. Classes are identified by the
 * address of their static ErrorClassInfo, and each error keeps a pointer to that record. Two
 * pieces of state are process-wide: the default string mode and the set of classes already warned
 * about.
 */
#include "vorn_rizurodez/exceptions/exceptions.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/module_logger.hpp"

namespace vorn_rizurodez::exceptions {
namespace {

bool is_invoker_class(const ErrorClassInfo& info) {
  // Matches by address, so a class counts only when BaseInvokerError::info itself is somewhere on
  // its parent chain.
  for (const ErrorClassInfo* current = &info; current != nullptr; current = current->parent) {
    if (current == &BaseInvokerError::info) return true;
  }
  return false;
}


RecoveryInfo class_recovery(const ErrorClassInfo& info) {
  // Returns null rather than an empty object for non-retryable classes, so recovery() reads as
  // null for them.
  if (!resolved_retryable(info)) return nullptr;
  return RecoveryInfo{{"retryable", true}};
}

std::optional<RecoveryInfo> base_recovery(const ErrorClassInfo& info) {
  RecoveryInfo recovery = class_recovery(info);
  // BaseError takes an optional, so a null recovery is passed as absent rather than as a JSON
  // null.
  if (recovery.is_null()) return std::nullopt;
  return recovery;
}

// The error a chained error was raised from: the core layer's cause, or a nested exception.
std::exception_ptr cause_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const vorn_core::BaseError& base) {
    if (base.cause()) return base.cause();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&base)) return nested->nested_ptr();
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

// The process-wide string mode and the one-time warning about the verbose default.
std::atomic<ErrorStrMode> default_mode{ErrorStrMode::VERBOSE};
std::atomic<bool> verbose_warned{false};

void warn_if_verbose(ErrorStrMode mode) {
  if (mode != ErrorStrMode::VERBOSE) return;
  // exchange lets exactly one caller see false, so several first conversions running at once still
  // log only once.
  if (verbose_warned.exchange(true)) return;
  module_warning(
      "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will return only "
      "the clean message in v0.7. Use `.verbose()` to get the debug dump explicitly.");
}

// A class without a code of its own is reported once, the first time one of its errors is built.
void warn_if_code_missing(const ErrorClassInfo& info) {
  // Checks the class's own code, not the resolved one. A subclass that inherits
  // VORN-INF-RATE-LIMIT from its parent is still reported, and the message names that inherited
  // code.
  if (info.abstract || !info.code.empty()) return;
  static std::mutex mutex;
  static std::set<const ErrorClassInfo*> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(&info).second) return;
  }
  // The lock covers only the set, and logging happens after the lock is released.
  module_warning(std::string(info.name) + " does not define a `code`. Using " + std::string(resolved_code(info)) +
                 ". Define a `code` such as `VORN-INF-<NAME>` to make this error identifiable.");
}

std::string prefixed_message(const ErrorClassInfo& info, const InvokerErrorArgs& args) {
  // An explicit message replaces the default entirely. For example, message "boom" with class name
  // "X" gives "[X] boom", and with no class name it gives just "boom".
  std::string message = args.message.empty() ? std::string(resolved_default_message(info)) : args.message;
  if (args.class_name.empty()) return message;
  return "[" + args.class_name + "] " + message;
}

InvokerErrorArgs resolve_positional(PositionalArgs positional, InvokerErrorArgs args) {
  const std::size_t given = positional.values.size();
  if (given == 0) return args;
  // Logs the warning before the count check, so a call that then throws has still warned.
  module_warning("Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments instead.");
  if (given > static_cast<std::size_t>(MAX_POSITIONAL_ARGS)) {
    throw RizurodezTypeError("BaseInvokerError() takes at most " + std::to_string(MAX_POSITIONAL_ARGS) +
                             " positional arguments but " + std::to_string(given) +
                             " were given. Pass at most one positional argument and retry.");
  }
  // An absent first value clears any keyword class_name. A present second value overrides the
  // keyword message: {"X", "boom"} gives class "X" and message "boom", while {"X", nullopt} keeps
  // the keyword message.
  args.class_name = positional.values[0].value_or("");
  if (given == 2 && positional.values[1]) args.message = *positional.values[1];
  return args;
}

}  // namespace

std::string_view resolved_code(const ErrorClassInfo& info) {
  for (const ErrorClassInfo* current = &info; current != nullptr; current = current->parent) {
    if (!current->code.empty()) return current->code;
  }
  // Reached only when no class on the chain has a code. A concrete invoker class then gets
  // UNKNOWN_ERROR_CODE, while a mirror or abstract class gets an empty code.
  if (!info.abstract && is_invoker_class(info)) return UNKNOWN_ERROR_CODE;
  return {};
}

std::string_view resolved_default_message(const ErrorClassInfo& info) {
  for (const ErrorClassInfo* current = &info; current != nullptr; current = current->parent) {
    if (!current->default_message.empty()) return current->default_message;
  }
  return {};
}

bool resolved_retryable(const ErrorClassInfo& info) {
  for (const ErrorClassInfo* current = &info; current != nullptr; current = current->parent) {
    // The nearest class that sets retryable decides, even when it sets false. No setting anywhere
    // on the chain means not retryable.
    if (current->retryable) return *current->retryable;
  }
  return false;
}

// ---- BaseRizurodezError ----

BaseRizurodezError::BaseRizurodezError(std::optional<std::string> message, DebugInfo debug_info,
                                       std::exception_ptr error)
    : BaseRizurodezError(info, std::move(message), std::move(debug_info), std::move(error)) {}

// code_ is a view into the static info strings, into UNKNOWN_ERROR_CODE or empty, so it stays
// valid as long as the info record does.
BaseRizurodezError::BaseRizurodezError(const ErrorClassInfo& info, std::optional<std::string> message,
                                       DebugInfo debug_info, std::exception_ptr error,
                                       std::string_view raising_class_name)
    : BaseError(message ? std::move(*message) : std::string(resolved_default_message(info)),
                build_debug_info(info, raising_class_name, debug_info, error), base_recovery(info)),
      info_(&info),
      code_(resolved_code(info)),
      recovery_(class_recovery(info)) {}

bool BaseRizurodezError::is_retryable() const {
  // Reads the instance copy, so set_recovery can turn retrying on or off for one error without
  // touching its class.
  if (!recovery_.is_object()) return false;
  auto found = recovery_.find("retryable");
  return found != recovery_.end() && pystyle::truthy(*found);
}

void BaseRizurodezError::set_recovery(RecoveryInfo recovery) {
  recovery_ = std::move(recovery);
  if (recovery_.is_object()) {
    auto hint = recovery_.find("retry_after_seconds");
    // Only a numeric hint reaches the retry hint. A string or a missing entry leaves the hint as
    // it was.
    if (hint != recovery_.end() && hint->is_number()) set_retry_after_seconds(hint->get<double>());
  }
}

DebugInfo BaseRizurodezError::build_debug_info(const ErrorClassInfo& info, std::string_view raising_class_name,
                                               const DebugInfo& caller_debug_info,
                                               const std::exception_ptr& error) {
  DebugInfo built = Json::object();
  if (caller_debug_info.is_object()) {
    for (const auto& [key, value] : caller_debug_info.items()) built[key] = value;
  } else if (!caller_debug_info.is_null()) {
    // Only an object or null is accepted; an array or a scalar aborts construction of the error.
    throw RizurodezTypeError("debug_info must be a mapping. Pass a JSON object and retry.");
  }
  auto class_name = built.find("class_name");
  // A caller class_name that pystyle::truthy rejects is overwritten in place, so it keeps its
  // position among the caller's keys.
  if (class_name == built.end() || !pystyle::truthy(*class_name)) {
    built["class_name"] = raising_class_name.empty() ? info.name : raising_class_name;
  }
  if (!error) return built;
  built["error_type"] = vorn_core::class_name_of(error);
  built["original_message"] = vorn_core::message_of(error);
  if (auto traceback = format_traceback(error)) built["traceback"] = std::move(*traceback);
  return built;
}

std::optional<std::string> BaseRizurodezError::format_traceback(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  // Newest first while walking; a bounded walk also stops a cause chain that loops.
  constexpr std::size_t kMaxChain = 64;
  std::vector<std::exception_ptr> chain{error};
  // Stops after 64 links, so a cause chain that leads back to an earlier error cannot loop
  // forever.
  for (std::exception_ptr cause = cause_of(error); cause && chain.size() < kMaxChain; cause = cause_of(cause)) {
    chain.push_back(cause);
  }
  // An error without a cause yields no traceback entry at all.
  if (chain.size() == 1) return std::nullopt;
  std::string text;
  // Walks oldest first. For an error E caused by C, the text is "C: m1", then the separator, then
  // "E: m2", with each line ending in a newline.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    if (link != chain.rbegin()) text += "\nThe above exception was the direct cause of the following exception:\n\n";
    text += std::string(vorn_core::class_name_of(*link));
    const std::string message = vorn_core::message_of(*link);
    if (!message.empty()) text += ": " + message;
    text += "\n";
  }
  return text;
}

// ---- BaseInvokerError ----

BaseInvokerError::BaseInvokerError(const ErrorClassInfo& info, InvokerErrorArgs args)
    : BaseRizurodezError(info, prefixed_message(info, args), std::move(args.debug_info), std::move(args.error),
                         args.class_name),
      invoker_class_name_(std::move(args.class_name)) {
  warn_if_code_missing(info);
}

BaseInvokerError::BaseInvokerError(const ErrorClassInfo& info, PositionalArgs positional, InvokerErrorArgs args)
    : BaseInvokerError(info, resolve_positional(std::move(positional), std::move(args))) {}

ErrorStrMode BaseInvokerError::default_str_mode() noexcept { return default_mode.load(); }

void BaseInvokerError::set_default_str_mode(ErrorStrMode mode) noexcept { default_mode.store(mode); }

// A mode set through set_str_mode wins. set_str_mode(nullopt) makes the error follow the process
// default again.
ErrorStrMode BaseInvokerError::str_mode() const noexcept { return str_mode_.value_or(default_str_mode()); }

std::string BaseInvokerError::to_string() const {
  const ErrorStrMode mode = str_mode();
  warn_if_verbose(mode);
  return mode == ErrorStrMode::VERBOSE ? verbose() : message();
}

std::string BaseInvokerError::repr() const {
  const ErrorStrMode mode = str_mode();
  warn_if_verbose(mode);
  if (mode == ErrorStrMode::VERBOSE) return verbose();
  return std::string(class_name()) + "(" + pystyle::repr(message()) + ")";
}

std::string BaseInvokerError::verbose() const {
  std::string text = std::string(class_name()) + ": " + message();
  const DebugInfo& debug = debug_info();
  if (debug.empty()) return text;
  text += "\nDebug Info:\n";
  bool first = true;
  for (const auto& [key, value] : debug.items()) {
    if (!first) text += "\n";
    first = false;
    text += "  " + key + ": " + indent_continuation_lines(value);
  }
  return text;
}

std::string BaseInvokerError::indent_continuation_lines(const Json& value) {
  const std::string text = pystyle::str_of(value);
  std::string indented;
  indented.reserve(text.size());
  for (char c : text) {
    indented += c;
    // Adds four spaces after each embedded newline, so "a\nb" becomes "a\n    b" and a multi-line
    // value stays under its two-space key.
    if (c == '\n') indented += "    ";
  }
  return indented;
}

std::ostream& operator<<(std::ostream& out, const BaseInvokerError& error) { return out << error.to_string(); }

BaseRizurodezError* package_error_of(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (BaseRizurodezError& package_error) {
    return &package_error;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace vorn_rizurodez::exceptions
