#pragma once
// What an operation namespace reads of the invoker that owns it, on its own so that the
// invoker's header can name the interface without the namespaces' machinery.
//
// The invoker implements it (BaseLMInvoker does); a namespace reads it, for example in a
// refusal:
//   raise_unsupported(invoker(), "skill.version");   // "'AcmeLMInvoker' does not support `skill.version`. ..."

#include <exception>
#include <string>

#include "vorn_core/retry_config.hpp"

namespace vorn_core {
class Logger;
}

namespace vorn_rizurodez::lm_invoker::operations {

// What a namespace reads of the invoker that owns it. The invoker outlives its namespaces.
class OperationsInvoker {
 public:
  virtual ~OperationsInvoker() = default;
  // The invoker's concrete class name ("OpenAILMInvoker"), for refusals and error resolution.
  virtual std::string invoker_class_name() const = 0;
  // The retry configuration a whole batch run repeats under.
  virtual const vorn_core::RetryConfig& invoker_retry_config() const = 0;
  // The invoker error a foreign failure stands for (the provider's error extractor); an
  // invoker error comes back as it is.
  virtual std::exception_ptr resolve_invoker_error(const std::exception_ptr& error) const = 0;
  virtual const vorn_core::Logger& invoker_logger() const = 0;
};

}  // namespace vorn_rizurodez::lm_invoker::operations
