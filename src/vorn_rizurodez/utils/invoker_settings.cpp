/*
 * Turns the optional retry argument into a core RetryConfig: a default one with the package's
 * invoker timeout, the given record as is, or a validated mapping.
 */
#include "vorn_rizurodez/utils/invoker_settings.hpp"

#include "vorn_rizurodez/constants.hpp"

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

}  // namespace vorn_rizurodez::utils
