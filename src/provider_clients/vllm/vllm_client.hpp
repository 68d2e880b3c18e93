#pragma once
// The HTTP client of a vLLM server's OpenAI-compatible embeddings route, which takes a
// chat-style list of multimodal messages and answers with one vector.
//
//   VLLMClient client({.base_url = "http://gpu-box:8000/v1", .api_key = key, .timeout = 30.0});
//   Json reply = co_await client.embeddings(body);   // POST http://gpu-box:8000/v1/embeddings
//
// The base URL keeps its own path and "embeddings" is appended to it (with or without a
// final "/"). Headers are fixed at construction: "Content-Type" and "Accept" are
// "application/json", and "Authorization" is "Bearer <key>" only for a non-empty key.
//
// Failures are the transport's own `vorn_net::TransportError`s (the error translation
// names them as an HTTP client library does): a time-out, a broken connection, a status
// outside 2xx (kind http_status, with status, headers and body) and a body that is no JSON
// (kind remote_protocol). The client never retries; cancellation passes through.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::vllm {

using Json = nlohmann::ordered_json;

struct VLLMClientOptions {
  std::string base_url;
  std::optional<std::string> api_key;
  // Seconds for each connect, read and write step; the transport's default when absent.
  std::optional<double> timeout;
  // The most bytes a reply body may have; the transport's default when absent.
  std::optional<std::size_t> max_body_bytes;
  // Extra PEM certificates to trust (a private server's own authority).
  std::optional<std::string> extra_ca_pem;
};

class VLLMClient {
 public:
  explicit VLLMClient(VLLMClientOptions options);
  ~VLLMClient();
  VLLMClient(const VLLMClient&) = delete;
  VLLMClient& operator=(const VLLMClient&) = delete;

  // POST <base>/embeddings with `body` as JSON; the decoded reply.
  boost::asio::awaitable<Json> embeddings(const Json& body);

  // "<base>/embeddings".
  const std::string& endpoint() const noexcept { return endpoint_; }
  // Closes idle connections; a later request opens new ones.
  void close();

 private:
  std::string endpoint_;
  std::shared_ptr<vorn_net::HttpClient> transport_;
};

}  // namespace provider_clients::vllm
