#pragma once
// The completion call the LiteLLM invoker makes: `acompletion` with a LiteLLM model string
// ("openai/gpt-4o-mini"), the Chat Completions messages, the stream switch and the call's
// further settings, answered in Chat Completions shapes (a completion, or its chunks).
//
//   GatewayCompletionBackend gateway({.base_url = "http://localhost:4000", .api_key = key});
//   CompletionResult result = co_await gateway.acompletion(
//       CompletionCall{.model = "openai/gpt-4o-mini", .messages = messages, .stream = false,
//                      .kwargs = {{"temperature", 0.2}}});
//   Json completion = std::get<Json>(result);
//
//   CompletionCall streamed{.model = "openai/gpt-4o-mini", .messages = messages, .stream = true};
//   auto chunks = std::get<std::unique_ptr<CompletionChunks>>(co_await gateway.acompletion(std::move(streamed)));
//   while (const Json* chunk = co_await chunks->next()) use(*chunk);
//
// An application that reaches models another way implements `CompletionBackend` itself.
//
// The default backend is an OpenAI-compatible gateway (a LiteLLM proxy is one): POST
// <base URL>/chat/completions with {"model", "messages", the settings}, "stream": true for a
// stream. Base URL and key come from the options, else from `LITELLM_PROXY_API_BASE` and
// `LITELLM_PROXY_API_KEY` (read at each call); a call without a base URL is refused. The
// gateway never retries; failures are raw errors named as the LiteLLM library names them
// ("litellm.RateLimitError", "litellm.AuthenticationError", ...; transport failures as
// "httpx.ConnectError" and "httpx.ReadTimeout"). The key appears in no error text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::litellm {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LITELLM_BASE_URL_VARIABLE = "LITELLM_PROXY_API_BASE";
inline constexpr std::string_view LITELLM_API_KEY_VARIABLE = "LITELLM_PROXY_API_KEY";

struct CompletionCall {
  std::string model;
  Json messages = Json::array();
  bool stream = false;
  // Further named settings of the call (tools, response_format, temperature, ...).
  Json kwargs = Json::object();
};

// The chunks of one streamed completion: the next chunk (valid until the next call), or
// null once the stream has ended.
class CompletionChunks {
 public:
  virtual ~CompletionChunks() = default;
  virtual boost::asio::awaitable<const Json*> next() = 0;
};

using CompletionResult = std::variant<Json, std::unique_ptr<CompletionChunks>>;

class CompletionBackend {
 public:
  virtual ~CompletionBackend() = default;
  // A completion when `call.stream` is false, its chunks when true.
  virtual boost::asio::awaitable<CompletionResult> acompletion(CompletionCall call) = 0;
};

class GatewayCompletionBackend : public CompletionBackend {
 public:
  struct Options {
    std::optional<std::string> base_url;  // absent: LITELLM_PROXY_API_BASE
    std::optional<std::string> api_key;   // absent: LITELLM_PROXY_API_KEY; none at all: no Authorization
    std::optional<double> timeout;        // seconds, each step of a request; the transport's default when absent
    // The caller's transport, shared and never closed here; a one-shot client per call when absent.
    std::shared_ptr<vorn_net::HttpClient> http_client;
  };

  explicit GatewayCompletionBackend(Options options = {});
  ~GatewayCompletionBackend() override;

  // RizurodezTypeError for settings named "model", "messages" or "stream" (they are the
  // call's own); RizurodezValueError when no base URL is given or set.
  boost::asio::awaitable<CompletionResult> acompletion(CompletionCall call) override;

 private:
  Options options_;
};

}  // namespace provider_clients::litellm
