#pragma once
// Shared pieces of the Google invoker tests: a fake of both interfaces and invokers on it.
//
//   GoogleInvokerFake fake;                                 // answers "Hello from the fake."
//   auto invoker = fake.invoker({.tools = {weather_tool()}});
//   LMOutput output = vorn_test::run(invoker->invoke("Hi"));
//   Json body = fake.google.generate_bodies().back();

#include <memory>
#include <string>
#include <vector>

#include "support/google_fake.hpp"
#include "support/retry_configs.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"

namespace vorn_test {

inline constexpr const char* kGoogleTestKey = "AIza-test-request-key";

inline vorn_core::Tool google_weather_tool() {
  return vorn_core::Tool::from_function("weather", "Weather of a city.",
                                        Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                        [](Json args) { return Json("sunny in " + args.value("city", std::string("?"))); });
}

// The kinds of an output's items, in order.
inline std::vector<std::string> google_item_types(const vorn_rizurodez::schema::LMOutput& output) {
  std::vector<std::string> types;
  for (const auto& item : output.outputs) types.push_back(item.type);
  return types;
}

struct GoogleInvokerFake {
  GoogleFake google{"gemini-test"};

  // A Gen AI invoker on the fake; the model name, key and base URL are filled in when empty.
  std::shared_ptr<vorn_rizurodez::lm_invoker::GoogleLMInvoker> invoker(
      vorn_rizurodez::lm_invoker::GoogleLMInvoker::Options options = {}) const {
    if (options.model_name.empty()) options.model_name = "gemini-test";
    if (!options.api_key && !options.credentials_info && !options.credentials_path) options.api_key = kGoogleTestKey;
    options.base_url = google.base_url();
    if (!options.retry_config) options.retry_config = fast_retries(0, 10.0);
    return vorn_rizurodez::lm_invoker::GoogleLMInvoker::create(std::move(options));
  }
};

}  // namespace vorn_test
