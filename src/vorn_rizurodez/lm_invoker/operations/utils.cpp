/*
 * Supplies the default, empty supported-operations declaration and the error raised for operations
 * a provider left unregistered.
 */
#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"

#include "pystyle/repr.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

const std::set<std::string>& SupportedMethodsMixin::supported_methods() const {
  static const std::set<std::string> none;
  return none;
}

// The invoker's class name heads the message, quoted by pystyle::repr, and also becomes the
// error's class name.
void raise_unsupported(const OperationsInvoker& invoker, std::string_view target) {
  const std::string class_name = invoker.invoker_class_name();
  throw exceptions::OperationUnsupportedError(exceptions::InvokerErrorArgs{
      .message = pystyle::repr(class_name) + " does not support `" + std::string(target) +
                 "`. Use a provider that supports it and retry.",
      .class_name = class_name});
}

}  // namespace vorn_rizurodez::lm_invoker::operations
