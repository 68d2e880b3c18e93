// The Portkey gateway client: options become routing headers, the gateway key never becomes
// a Bearer key, and options it does not take are refused.
#include <string>

#include <gtest/gtest.h>

#include "provider_clients/portkey/async_portkey.hpp"
#include "support/chat_completions_fake.hpp"
#include "support/error_message.hpp"
#include "support/portkey_fake.hpp"
#include "support/run_coroutine.hpp"

namespace {

using provider_clients::portkey::AsyncPortkey;
using provider_clients::portkey::PortkeyClientOptions;
using Json = nlohmann::ordered_json;

TEST(AsyncPortkey, OptionsBecomeRoutingHeaders) {
  struct Case {
    const char* name;
    Json kwargs;
    Json headers;
  };
  const Case cases[] = {
      {"gateway key and config", {{"api_key", "pk"}, {"config", "pc-1"}},
       {{"x-portkey-api-key", "pk"}, {"x-portkey-config", "pc-1"}}},
      {"provider with its key, strict compliance on", {{"provider", "openai"}, {"Authorization", "sk-1"},
                                                       {"strict_open_ai_compliance", true}},
       {{"x-portkey-provider", "openai"}, {"x-portkey-strict-open-ai-compliance", "true"}, {"authorization", "Bearer sk-1"}}},
      {"null values count as absent", {{"api_key", nullptr}, {"custom_host", nullptr}, {"strict_open_ai_compliance", nullptr}},
       Json::object()},
      {"extra headers", {{"custom_host", "https://h"}, {"default_headers", {{"x-portkey-trace-id", "t-1"}}}},
       {{"x-portkey-custom-host", "https://h"}, {"x-portkey-trace-id", "t-1"}}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    vorn_test::ChatCompletionsFake gateway("/v1");
    gateway.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
    Json kwargs = test_case.kwargs;
    kwargs["base_url"] = gateway.base_url();
    kwargs["request_timeout"] = 5000;
    kwargs["max_retries"] = 0;
    AsyncPortkey client(PortkeyClientOptions::from_client_kwargs(kwargs));
    const Json completion = vorn_test::run(client.chat.completions.create({{"model", "m"}, {"messages", Json::array()}}));
    EXPECT_EQ(completion["choices"][0]["message"]["content"], "ok");
    const Json received = vorn_test::portkey_headers(gateway.last_request());
    EXPECT_EQ(nlohmann::json::parse(received.dump()), nlohmann::json::parse(test_case.headers.dump()));
    client.close();
    EXPECT_TRUE(client.is_closed());
  }
}

TEST(AsyncPortkey, RefusesOptionsItDoesNotTake) {
  struct Case {
    Json kwargs;
    std::string message;
  };
  const Case cases[] = {
      {{{"max_retries", 1}}, "Portkey client option 'max_retries' must be 0: retries belong to the invoker"},
      {{{"request_timeout", 0}}, "Portkey client option 'request_timeout' must be a positive number of milliseconds"},
      {{{"strict_open_ai_compliance", "false"}}, "Portkey client option 'strict_open_ai_compliance' must be a boolean"},
      {{{"provider", 7}}, "Portkey client option 'provider' must be a string"},
      {{{"virtual_key", "vk"}}, "unknown Portkey client option 'virtual_key'"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.kwargs.dump());
    EXPECT_EQ(vorn_test::message_of<std::invalid_argument>([&] { PortkeyClientOptions::from_client_kwargs(test_case.kwargs); }),
              test_case.message);
  }
}

}  // namespace
