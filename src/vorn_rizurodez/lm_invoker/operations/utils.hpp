#pragma once
// What every operation namespace of an invoker shares: the invoker it belongs to, the set
// of operations it declares, the refusal of operations its provider lacks, and the
// wrapping of failures of the operations a provider implements.
//
//   class AcmeFileOperations : public FileOperations {
//    public:
//     explicit AcmeFileOperations(const OperationsInvoker& invoker) : FileOperations(invoker, "AcmeFileOperations") {
//       implementation.upload = [this](auto file) { return upload_to_acme(std::move(file)); };
//     }
//     const std::set<std::string>& supported_methods() const override { return acme_supported; }
//   };
//
// A provider registers the operations it implements; the namespace base calls them. In
// the file, skill and skill-version namespaces a registered operation that fails with
// anything but the namespace's error class surfaces as that class ("Failed to execute
// `file.upload()`. ..."), the failure as its cause; an operation left unregistered raises
// OperationUnsupportedError naming the invoker's class. Cancellation always passes.

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/operations_invoker.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

using Json = nlohmann::ordered_json;

// The operations a namespace declares it supports. Nothing consults the set before an
// operation runs: it is a declaration for callers.
class SupportedMethodsMixin {
 public:
  virtual ~SupportedMethodsMixin() = default;
  virtual const std::set<std::string>& supported_methods() const;
};

// Raises OperationUnsupportedError for `target` ("file.upload()", "skill.version"):
// class name = the invoker's, message = "'<invoker>' does not support `<target>`. ...".
[[noreturn]] void raise_unsupported(const OperationsInvoker& invoker, std::string_view target);

// Raises `failure` as `Error`: an `Error` and a cancellation pass as they are; anything else
// becomes Error(class name = `namespace_class`, message "Failed to execute `<operation>()`.
// Retry, and if it keeps failing, report the issue with the error code.") caused by it.
template <class Error>
[[noreturn]] void raise_wrapped(const std::exception_ptr& failure, std::string_view namespace_class,
                                std::string_view operation) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error&) {
    throw;
  } catch (...) {
    if (vorn_core::is_cancellation(failure)) throw;
  }
  throw vorn_core::with_cause(
      Error(exceptions::InvokerErrorArgs{
          .message = "Failed to execute `" + std::string(operation) +
                     "()`. Retry, and if it keeps failing, report the issue with the error code.",
          .class_name = std::string(namespace_class),
          .error = failure}),
      failure);
}

// Runs a registered operation, or refuses when none is registered. `Error` void: failures
// pass as raised (namespaces without wrapping).
template <class Error, class Result, class... Args>
boost::asio::awaitable<Result> run_operation(const OperationsInvoker& invoker, std::string_view namespace_class,
                                             std::string_view operation,
                                             const std::function<boost::asio::awaitable<Result>(Args...)>& implementation,
                                             Args... args) {
  if (!implementation) raise_unsupported(invoker, std::string(operation) + "()");
  if constexpr (std::is_void_v<Error>) {
    co_return co_await implementation(std::move(args)...);
  } else {
    std::exception_ptr failure;
    try {
      co_return co_await implementation(std::move(args)...);
    } catch (...) {
      failure = std::current_exception();
    }
    raise_wrapped<Error>(failure, namespace_class, operation);
  }
}

}  // namespace vorn_rizurodez::lm_invoker::operations
