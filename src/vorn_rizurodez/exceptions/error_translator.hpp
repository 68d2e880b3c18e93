#pragma once
// Translates raw provider errors into invoker errors inside an invoker's retry loop.
//
//   InvokerErrorTranslator translator(ModelProvider::OPENAI, "OpenAILMInvoker");
//   retry_config.error_translators.push_back(translator);
//   std::exception_ptr out = translator(raw);   // a package error comes back as the same object
//
// Errors of the package's tree (invoker errors and the Rizurodez* mirrors) and Asio
// cancellations pass unchanged; anything else goes to the provider's extractor, made once
// here, which returns the recognised invoker error or InvokerRuntimeError. The translator
// returns its result and never throws it. Copies share the one stateless extractor, so a
// translator may serve concurrent calls.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::exceptions {

class InvokerErrorTranslator {
 public:
  // Initialize the translator.
  InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name);
  InvokerErrorTranslator(std::string_view provider, std::string class_name);

  // Translate a raw exception into a BaseInvokerError subclass.
  std::exception_ptr operator()(const std::exception_ptr& error) const;

  const error_extractor::BaseErrorExtractor& extractor() const noexcept { return *extractor_; }
  const std::string& class_name() const noexcept { return class_name_; }

 private:
  InvokerErrorTranslator(const error_extractor::ExtractorClassPtr& extractor_class, std::string class_name);

  std::shared_ptr<const error_extractor::BaseErrorExtractor> extractor_;
  std::string class_name_;
};

// `config` with `translator` appended as its last error translator, the way an invoker
// keeps its retry configuration: inside the loop a timed-out attempt stays the timeout it
// is, every other failure goes through the translator. `config` is a copy, so a record
// shared by several invokers gets exactly one translator in each.
vorn_core::RetryConfig with_invoker_translator(vorn_core::RetryConfig config, InvokerErrorTranslator translator);

}  // namespace vorn_rizurodez::exceptions
