#pragma once
// The client of the Portkey AI gateway's Universal API that the Portkey invoker calls: an
// OpenAI-Chat-Completions-shaped interface in front of many providers, routed by headers.
//
//   auto options = provider_clients::portkey::PortkeyClientOptions::from_client_kwargs(
//       {{"api_key", portkey_key}, {"provider", "openai"}, {"Authorization", provider_key},
//        {"request_timeout", 30000}, {"max_retries", 0}});
//   provider_clients::portkey::AsyncPortkey client(std::move(options));
//   Json completion = co_await client.chat.completions.create({{"model", "gpt-5-nano"}, {"messages", messages}});
//   client.close();
//
// Options become headers of every request: "api_key" x-portkey-api-key, "config"
// x-portkey-config, "provider" x-portkey-provider, "custom_host" x-portkey-custom-host,
// "strict_open_ai_compliance" x-portkey-strict-open-ai-compliance ("true"/"false"), and the
// provider's own key "Authorization" as `Authorization: Bearer <key>` (a value that already
// starts with "Bearer " is sent as it is). The client never retries: retries belong to the
// invoker. Failures are named as the OpenAI library names them (the Portkey invoker's error
// translation reads those names). With no "api_key", `PORTKEY_API_KEY` is read, but only
// for the gateway's own address, so the Portkey key never travels to another server.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/openai/chat_completions.hpp"

namespace vorn_net {
class HttpClient;
}
namespace provider_clients::openai {
class AsyncOpenAI;
}

namespace provider_clients::portkey {

using Json = nlohmann::ordered_json;

inline constexpr const char* PORTKEY_DEFAULT_BASE_URL = "https://api.portkey.ai/v1";

struct PortkeyClientOptions {
  std::optional<std::string> api_key;
  std::string base_url = PORTKEY_DEFAULT_BASE_URL;
  std::optional<std::string> config;
  std::optional<std::string> provider;
  std::optional<std::string> custom_host;
  std::optional<std::string> authorization;  // the provider's own key
  std::optional<double> request_timeout_ms;   // each step of a request; the transport's default when absent
  std::optional<bool> strict_open_ai_compliance;
  vorn_net::Headers default_headers;          // sent with every request, after the routing headers
  std::shared_ptr<vorn_net::HttpClient> http_client;  // the caller's transport, never closed here

  // The options of an invoker's `client_kwargs` ("api_key", "base_url", "config", "provider",
  // "custom_host", "Authorization", "request_timeout" in milliseconds, "max_retries",
  // "strict_open_ai_compliance", "default_headers"); null values count as absent.
  // std::invalid_argument for an unknown key, a value of the wrong type, a timeout that is
  // not positive, or a "max_retries" other than 0.
  static PortkeyClientOptions from_client_kwargs(const Json& kwargs);
};

class AsyncPortkey {
 public:
  explicit AsyncPortkey(PortkeyClientOptions options);
  ~AsyncPortkey();
  AsyncPortkey(const AsyncPortkey&) = delete;
  AsyncPortkey& operator=(const AsyncPortkey&) = delete;

  const std::string& base_url() const noexcept;
  // Closes the client's own transport (a caller's transport stays open).
  void close();
  bool is_closed() const noexcept;

 private:
  std::unique_ptr<openai::AsyncOpenAI> openai_;

 public:
  // `chat.completions.create` and `create_stream`.
  openai::Chat& chat;
};

}  // namespace provider_clients::portkey
