#pragma once
// The client of the Bedrock Runtime Converse interface that the Bedrock invokers call,
// over our transport, with requests signed by our SigV4 signer and streams read by our
// event-stream decoder.
//
//   auto options = BedrockClientOptions::from_client_kwargs(
//       {{"service_name", "bedrock-runtime"}, {"region_name", "eu-west-1"}});
//   options.aws_access_key_id = key_id;                 // else AWS_ACCESS_KEY_ID ...
//   options.aws_secret_access_key = secret;
//   BedrockRuntimeClient client(std::move(options));
//
//   Json reply = co_await client.converse("anthropic.claude-3-haiku-20240307-v1:0", body);
//   auto events = co_await client.converse_stream(model_id, body);
//   while (auto event = co_await events.next()) handle(*event);   // {"contentBlockDelta": {...}}
//
// Credentials: the given key pair (with `aws_session_token` when given), else
// `AWS_ACCESS_KEY_ID`, `AWS_SECRET_ACCESS_KEY` and `AWS_SESSION_TOKEN`; none at all is a
// "botocore.exceptions.NoCredentialsError" raised by the constructor. The host is
// `bedrock-runtime.<region>.amazonaws.com` over HTTPS, or `endpoint_url` when given; the
// model id is percent-encoded as one path segment (ids hold ":" and "/").
//
// The client never retries. A failing status, a time-out, a broken connection, a corrupt or
// cut stream and an exception frame inside a stream are thrown as `RawProviderError`s named
// by the Bedrock strategy's table (`BEDROCK_RAW_ERROR_NAMES`); the credentials appear in no
// error text. Cancellation passes through untouched.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/bedrock/event_stream.hpp"

namespace vorn_net {
class HttpClient;
class Headers;
}

namespace provider_clients::bedrock {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view BEDROCK_RUNTIME_SERVICE_NAME = "bedrock-runtime";
// The service name requests are signed for.
inline constexpr std::string_view BEDROCK_SIGNING_NAME = "bedrock";

struct BedrockClientOptions {
  std::string region_name = "us-east-1";
  // Replaces the regional host ("https://..." or "http://..." for a local endpoint).
  std::optional<std::string> endpoint_url;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> aws_session_token;
  // Each connect, read and write step (seconds); the transport's default when absent.
  std::optional<double> connect_timeout;
  std::optional<double> read_timeout;
  // The caller's transport, shared and never closed by this client; one of our own otherwise.
  std::shared_ptr<vorn_net::HttpClient> http_client;
  // The cap on one event-stream message.
  std::size_t max_event_bytes = std::size_t{16} << 20;
  // The signing clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;

  // The options of an invoker's `client_kwargs`: "service_name" (must be "bedrock-runtime"),
  // "region_name", "endpoint_url", "aws_access_key_id", "aws_secret_access_key",
  // "aws_session_token", "connect_timeout", "read_timeout". std::invalid_argument for an
  // unknown key, a value of the wrong type, a region that is no host label or an endpoint
  // that is no http(s) URL.
  static BedrockClientOptions from_client_kwargs(const Json& kwargs);
};

struct BedrockClientState;

// The reply of InvokeModel: the model's own body, as bytes, and its content type.
struct InvokeModelResponse {
  std::string body;
  std::string content_type;
};

// The events of one ConverseStream reply, each as the SDK hands it: a map with the event's
// type as its one key ({"messageStart": {...}}, {"contentBlockDelta": {...}}, ...).
class ConverseEventStream {
 public:
  struct Impl;
  explicit ConverseEventStream(std::unique_ptr<Impl> impl);
  ConverseEventStream(ConverseEventStream&&) noexcept;
  ConverseEventStream& operator=(ConverseEventStream&&) noexcept;
  ~ConverseEventStream();

  // The next event, or nothing once the stream has ended after "messageStop". An exception
  // frame raises its error; a corrupt frame, an unknown event or message type, a payload
  // that is no JSON object, and a stream that ends inside a frame or before "messageStop"
  // raise "botocore.exceptions.ResponseStreamingError".
  boost::asio::awaitable<std::optional<Json>> next();
  // Drops the connection; `next` then reports the end.
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

class BedrockRuntimeClient {
 public:
  explicit BedrockRuntimeClient(BedrockClientOptions options);
  ~BedrockRuntimeClient();
  BedrockRuntimeClient(const BedrockRuntimeClient&) = delete;
  BedrockRuntimeClient& operator=(const BedrockRuntimeClient&) = delete;

  // POST /model/{modelId}/converse: the Converse reply. std::invalid_argument when the body
  // is not an object.
  boost::asio::awaitable<Json> converse(std::string_view model_id, const Json& body);
  // POST /model/{modelId}/converse-stream; returns once the reply's headers are in.
  boost::asio::awaitable<ConverseEventStream> converse_stream(std::string_view model_id, const Json& body);
  // POST /model/{modelId}/invoke with the model's own request body (sent as given, typed
  // `content_type`); the model's reply body. Defined in invoke_model.cpp.
  boost::asio::awaitable<InvokeModelResponse> invoke_model(std::string_view model_id, std::string body,
                                                           std::string_view content_type = "application/json",
                                                           std::string_view accept = "*/*");

  // "https://bedrock-runtime.<region>.amazonaws.com" or the endpoint URL, without a trailing "/".
  const std::string& endpoint() const noexcept;
  const std::string& region() const noexcept;
  // Closes the client's own transport (a caller's stays open). Later calls throw std::logic_error.
  void close();
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<BedrockClientState> state_;
};

// The raw error of a status reply, named by the Bedrock table; the error code comes from
// the body's "__type"/"code" or the `x-amzn-ErrorType` header. For tests and other Bedrock
// operations.
[[noreturn]] void raise_bedrock_status_error(int status, const vorn_net::Headers& headers, const std::string& body,
                                             std::string_view operation);

}  // namespace provider_clients::bedrock
