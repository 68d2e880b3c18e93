/*
 * Implements the default completion backend: an OpenAI-compatible gateway reached over HTTP.
 * acompletion checks the call's settings and resolves the base URL and key from the options or the
 * environment on every call. It then builds one POST to /chat/completions and either returns the
 * parsed completion or wraps the opened event stream in GatewayChunks. GatewayChunks owns the
 * stream and a share of the transport, and turns each SSE data block into a chunk object until the
 * "[DONE]" marker. Transport, status and shape failures are raised under LiteLLM's error names.
 */
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/event_stream.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/litellm/completion_backend.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/litellm_strategy.hpp"

namespace provider_clients::litellm {
namespace {

using vorn_rizurodez::exceptions::extractor_strategy::LITELLM_RAW_ERROR_NAMES;

constexpr std::string_view kDoneSentinel = "[DONE]";

// A reply that arrived but cannot be read is reported as a connection error under LiteLLM's names.
[[noreturn]] void raise_gateway_connection_error(std::string message) {
  raise_connection_error(LITELLM_RAW_ERROR_NAMES(), std::move(message));
}

std::optional<std::string> setting_or_variable(const std::optional<std::string>& given, std::string_view variable) {
  // An empty given value counts as absent, as does an empty variable; with base_url "" and the
  // variable set, the variable is used.
  if (given && !given->empty()) return given;
  if (const char* found = std::getenv(std::string(variable).c_str()); found != nullptr && *found != '\0') {
    return std::string(found);
  }
  return std::nullopt;
}

// The transport of one call: the caller's, or a one-shot client that lives as long as the
// call (or its stream) does.
std::shared_ptr<vorn_net::HttpClient> transport_of(const GatewayCompletionBackend::Options& options) {
  // A shared caller transport is reused as it is; otherwise each call gets its own one-shot
  // client.
  if (options.http_client) return options.http_client;
  return std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
}

class GatewayChunks : public CompletionChunks {
 public:
  // reader_ binds to stream_, so stream_ must stay declared before reader_; the transport pointer
  // keeps a one-shot client alive as long as the chunks are read.
  GatewayChunks(std::shared_ptr<vorn_net::HttpClient> transport, vorn_net::ResponseStream reply)
      : transport_(std::move(transport)), stream_(std::move(reply)), reader_(stream_) {}
  // Closing on destruction ends a stream that the caller dropped before its end.
  ~GatewayChunks() override { stream_.close(); }

  boost::asio::awaitable<const Json*> next() override {
    while (!is_ended_) {
      bool has_event = false;
      try {
        has_event = co_await reader_.next(event_);
      } catch (const vorn_net::TransportError& error) {
        // The stream is marked ended before raising, so later calls read nothing more and raise
        // the early-end error below.
        is_ended_ = true;
        raise_transport_error(LITELLM_RAW_ERROR_NAMES(), error);
      }
      if (!has_event) break;
      // Blocks without data, such as keep-alives, yield no chunk.
      if (event_.data.empty()) continue;
      if (event_.data == kDoneSentinel) {
        saw_done_ = true;
        is_ended_ = true;
        break;
      }
      // The reusing reader fills chunk_ in place, and the general parser decides when it declines;
      // the returned pointer stays valid only until the next call overwrites chunk_.
      if (!parse_event_data_reusing(event_.data, chunk_)) chunk_ = Json::parse(event_.data, nullptr, false);
      // Anything but a JSON object ends and closes the stream before raising.
      if (chunk_.is_discarded() || !chunk_.is_object()) {
        is_ended_ = true;
        stream_.close();
        raise_gateway_connection_error("The gateway sent a chunk whose data is not a JSON object.");
      }
      co_return &chunk_;
    }
    is_ended_ = true;
    // A stream that stops without "[DONE]" is an error; once ended, further calls return null
    // after the marker and raise this error again otherwise.
    if (!saw_done_) raise_gateway_connection_error("The gateway's event stream ended before its end marker.");
    co_return nullptr;
  }

 private:
  std::shared_ptr<vorn_net::HttpClient> transport_;
  vorn_net::ResponseStream stream_;
  vorn_net::SseReader reader_;
  vorn_net::SseEvent event_;
  Json chunk_;
  bool saw_done_ = false;
  bool is_ended_ = false;
};

}  // namespace

GatewayCompletionBackend::GatewayCompletionBackend(Options options) : options_(std::move(options)) {}
GatewayCompletionBackend::~GatewayCompletionBackend() = default;

boost::asio::awaitable<CompletionResult> GatewayCompletionBackend::acompletion(CompletionCall call) {
  // The fields the call sets itself come first, and the settings are moved in after them.
  Json body = {{"model", call.model}, {"messages", std::move(call.messages)}, {"stream", call.stream}};
  if (call.kwargs.is_object()) {
    for (auto& [key, value] : call.kwargs.items()) {
      // Settings that would override the call's own fields are refused before any URL or network
      // work, so the mistake shows even without a base URL.
      if (key == "model" || key == "messages" || key == "stream") {
        throw vorn_rizurodez::exceptions::RizurodezTypeError("acompletion() got multiple values for keyword argument '" +
                                                             key + "'");
      }
      body[key] = std::move(value);
    }
  }

  const auto base_url = setting_or_variable(options_.base_url, LITELLM_BASE_URL_VARIABLE);
  if (!base_url) {
    throw vorn_rizurodez::exceptions::RizurodezValueError(
        "The LiteLLM gateway base URL is missing. Provide `base_url` or set the '" +
        std::string(LITELLM_BASE_URL_VARIABLE) + "' environment variable and retry.");
  }
  const auto key = setting_or_variable(options_.api_key, LITELLM_API_KEY_VARIABLE);
  auto request =
      vorn_net::Request::json("POST", std::string(without_trailing_slashes(*base_url)) + "/chat/completions", body);
  request.headers.set("Accept", call.stream ? "text/event-stream" : "application/json");
  if (key) request.headers.set("Authorization", "Bearer " + vorn_core::SecretString(*key).get_secret_value());
  if (options_.timeout) {
    request.timeouts = provider_clients::each_step_timeouts(*options_.timeout);
  }

  auto transport = transport_of(options_);
  if (call.stream) {
    // The transport is handed to the chunks, so a one-shot client outlives this coroutine for as
    // long as the stream is read.
    auto reply = co_await open_event_stream(*transport, std::move(request), LITELLM_RAW_ERROR_NAMES(), nullptr);
    co_return CompletionResult(std::make_unique<GatewayChunks>(std::move(transport), std::move(reply)));
  }
  vorn_net::Response response;
  try {
    response = co_await transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(LITELLM_RAW_ERROR_NAMES(), error);
  }
  // Any non-success status is raised before the body is read as a completion.
  if (!response.is_success()) raise_status_error(LITELLM_RAW_ERROR_NAMES(), response.status, response.headers, response.body);
  Json completion;
  // The event-data reader is tried first, and the general parser decides on anything else; an
  // array or scalar reply counts as malformed.
  if (!parse_event_data(response.body, completion)) completion = Json::parse(response.body, nullptr, false);
  if (completion.is_discarded() || !completion.is_object()) {
    raise_gateway_connection_error("The gateway's reply is not a JSON object.");
  }
  co_return CompletionResult(std::move(completion));
}

}  // namespace provider_clients::litellm
