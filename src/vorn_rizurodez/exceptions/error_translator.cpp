/*
 * Wraps a provider's error extractor in a callable that turns raw exceptions into invoker errors,
 * and appends that callable to a retry configuration. Each public constructor resolves the
 * extractor class through the registry and instantiates it once, and every later call reuses that
 * one instance.
 */
#include "vorn_rizurodez/exceptions/error_translator.hpp"

#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/raised_error.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_rizurodez::exceptions {

InvokerErrorTranslator::InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name)
    : InvokerErrorTranslator(error_extractor::get_error_extractor(provider), std::move(class_name)) {}

InvokerErrorTranslator::InvokerErrorTranslator(std::string_view provider, std::string class_name)
    : InvokerErrorTranslator(error_extractor::get_error_extractor(provider), std::move(class_name)) {}

InvokerErrorTranslator::InvokerErrorTranslator(const error_extractor::ExtractorClassPtr& extractor_class,
                                               std::string class_name)
    : extractor_((*extractor_class)()), class_name_(std::move(class_name)) {}

std::exception_ptr InvokerErrorTranslator::operator()(const std::exception_ptr& error) const {
  // Returns a package error as the very same pointer, so an error that was already translated is
  // never wrapped again.
  if (package_error_of(error) != nullptr) return error;
  return extractor_->resolve(error, class_name_);
}

vorn_core::RetryConfig with_invoker_translator(vorn_core::RetryConfig config, InvokerErrorTranslator translator) {
  config.error_translators.push_back([translator = std::move(translator)](std::exception_ptr error) {
    // Rethrowing is the only way to test the dynamic type behind an exception_ptr. The empty
    // catch-all lets every other type fall through to the translator.
    try {
      std::rethrow_exception(error);
    } catch (const vorn_core::TimeoutError&) {
      return error;
    } catch (...) {
    }
    return translator(error);
  });
  return config;
}

}  // namespace vorn_rizurodez::exceptions
