#include "vorn_rizurodez/utils/invoker_settings.hpp"

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace vorn_rizurodez::utils {

vorn_core::RetryConfig build_invoker_retry_config(const std::optional<RetryConfigArg>& value) {
  if (!value) {
    vorn_core::RetryConfig config;
    config.timeout = INVOKER_DEFAULT_TIMEOUT;
    return config;
  }
  if (auto* config = std::get_if<vorn_core::RetryConfig>(&*value)) return *config;
  return vorn_core::RetryConfig::model_validate(std::get<nlohmann::ordered_json>(*value));
}

vorn_core::RetryConfig with_invoker_error_translator(vorn_core::RetryConfig config, schema::ModelProvider provider,
                                                     const std::string& class_name) {
  config.error_translators.push_back(
      [translator = exceptions::InvokerErrorTranslator(provider, class_name)](std::exception_ptr error) {
        // A timed-out attempt reaches the caller as the timeout it is.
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

std::shared_ptr<const schema::ClientConfig> build_invoker_client_config(const std::optional<ClientConfigArg>& value) {
  if (value) {
    if (auto* config = std::get_if<std::shared_ptr<const schema::ClientConfig>>(&*value); config && *config) {
      return *config;
    }
    if (auto* mapping = std::get_if<nlohmann::ordered_json>(&*value); mapping && !mapping->is_null() && !mapping->empty()) {
      return schema::client_config_from_json(*mapping);
    }
  }
  return schema::ClientConfig::create({});
}

}  // namespace vorn_rizurodez::utils
