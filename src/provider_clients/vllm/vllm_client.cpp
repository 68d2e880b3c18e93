/*
 * VLLMClient fixes the endpoint URL and all headers in its constructor. Each embeddings call then
 * sends the body as one POST on the shared transport and returns the decoded JSON reply. A non-2xx
 * status becomes a TransportError of kind http_status.
 */
#include "provider_clients/vllm/vllm_client.hpp"

#include <chrono>
#include <utility>

#include "net/errors.hpp"
#include "net/headers.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "vorn_rizurodez/constants.hpp"

namespace provider_clients::vllm {

namespace vllm_client_detail {

std::chrono::milliseconds to_milliseconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// Trimming the base first keeps a final "/" on the base from doubling up with the appended route.
std::string embeddings_endpoint(std::string_view base_url) {
  std::string endpoint(without_trailing_slashes(base_url));
  endpoint += vorn_rizurodez::EMBEDDING_ENDPOINT;
  return endpoint;
}

}  // namespace vllm_client_detail

VLLMClient::VLLMClient(VLLMClientOptions options)
    : endpoint_(vllm_client_detail::embeddings_endpoint(options.base_url)) {
  vorn_net::ClientOptions transport;
  transport.default_headers.set("Content-Type", "application/json");
  transport.default_headers.set("Accept", "application/json");
  // An empty key is treated like an absent one, so no Authorization header is sent.
  if (options.api_key && !options.api_key->empty()) {
    transport.default_headers.set("Authorization", "Bearer " + *options.api_key);
  }
  if (options.timeout) {
    const auto limit = vllm_client_detail::to_milliseconds(*options.timeout);
    transport.timeouts.connect = limit;
    transport.timeouts.read = limit;
    transport.timeouts.write = limit;
  }
  if (options.max_body_bytes) transport.max_body_bytes = *options.max_body_bytes;
  if (options.extra_ca_pem) transport.tls.extra_ca_pem = *options.extra_ca_pem;
  transport_ = std::make_shared<vorn_net::HttpClient>(std::move(transport));
}

VLLMClient::~VLLMClient() { transport_->close(); }

boost::asio::awaitable<Json> VLLMClient::embeddings(const Json& body) {
  vorn_net::Request request{.method = "POST", .url = endpoint_};
  // With error_handler_t::replace, invalid UTF-8 in strings becomes U+FFFD instead of making dump
  // throw.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  vorn_net::Response response = co_await transport_->send(std::move(request));
  if (!response.is_success()) {
    std::string text = "HTTP status " + std::to_string(response.status);
    if (!response.reason.empty()) text += " (" + response.reason + ")";
    // The message shows only the redacted URL, while the error itself also keeps the full
    // endpoint, status, headers and body.
    throw vorn_net::TransportError(vorn_net::FailureKind::http_status, text + " from " + vorn_net::redact_url(endpoint_), endpoint_,
                                   response.status, response.headers, response.body);
  }
  co_return response.json();
}

void VLLMClient::close() { transport_->close(); }

}  // namespace provider_clients::vllm
