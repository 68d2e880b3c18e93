#pragma once
// Shared pieces of the OpenAI invoker tests: fixtures from tests/data/openai/, a loopback
// server that answers like the Responses interface, and invokers pointed at it.
//
//   ResponsesServer server;                               // POST /v1/responses -> a text reply
//   auto invoker = server.invoker({.tools = {weather}});  // persistent client, one-shot transport
//   LMOutput output = vorn_test::run(invoker->invoke("Hi"));
//   Json body = server.last_body();

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/fake_server.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "support/test_data.hpp"

namespace vorn_test {

inline constexpr const char* kTestKey = "sk-test-request-key";

// A client configuration whose transport opens one connection per request: every test
// runs on its own io_context, so no pooled connection may outlive a run.
inline std::shared_ptr<const vorn_rizurodez::schema::ClientConfig> one_shot_persistent_config() {
  return vorn_rizurodez::schema::ClientConfig::create(
      {.lifecycle = vorn_rizurodez::schema::ClientLifecycle::PERSISTENT,
       .http_client = std::make_shared<vorn_net::HttpClient>(
           vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot})});
}

class ResponsesServer {
 public:
  ResponsesServer() {
    server.on("POST", "/v1/responses", FakeReply::text(openai_fixture("response_text.json"), 200, "application/json"));
    server.on("POST", "/v1/responses/input_tokens",
              FakeReply::json({{"object", "response.input_tokens"}, {"input_tokens", 42}}));
  }

  std::string base_url() const { return server.url("/v1"); }

  // An invoker on this server; the options' model name, key, base URL and client
  // configuration are filled in when left empty.
  std::shared_ptr<vorn_rizurodez::lm_invoker::OpenAILMInvoker> invoker(
      vorn_rizurodez::lm_invoker::OpenAILMInvoker::Options options = {}) const {
    if (options.model_name.empty()) options.model_name = "gpt-test";
    if (!options.api_key) options.api_key = kTestKey;
    options.base_url = base_url();
    if (!options.client_config) options.client_config = one_shot_persistent_config();
    return vorn_rizurodez::lm_invoker::OpenAILMInvoker::create(std::move(options));
  }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }
  Json last_body() const { return server.last_request().json(); }

  FakeServer server;
};

}  // namespace vorn_test
