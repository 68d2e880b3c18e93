#pragma once
// What the Bedrock clients (runtime and control plane) share inside the client folder:
// the resolved credentials, the signing scope, the endpoint and the transport, and the
// building of one signed request. Not for use outside src/provider_clients/bedrock/.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "provider_clients/bedrock/bedrock_runtime.hpp"
#include "provider_clients/bedrock/sigv4.hpp"
#include "provider_clients/common/client_setup.hpp"

namespace provider_clients::bedrock {

struct BedrockClientState {
  BedrockClientOptions options;
  AwsCredentials credentials;
  SigningScope scope;
  std::string endpoint;
  provider_clients::ClientTransport transport;
  bool is_closed = false;

  // A signed POST of a JSON body to "/model/<model id>/<action>" (blobs as base64 text).
  vorn_net::Request request(std::string_view model_id, std::string_view action, const Json& body,
                            std::string_view accept) const;
  // A signed request to `path` (already percent-encoded) with a body of any type; no
  // Content-Type header when `content_type` is empty.
  vorn_net::Request signed_request(std::string_view method, std::string path, std::string body,
                                   std::string_view content_type, std::string_view accept) const;
};

namespace bedrock_client_detail {

// Credentials from the options or the environment, the endpoint
// "https://<host_prefix>.<region>.amazonaws.com" unless `endpoint_url` is given, the transport.
std::shared_ptr<BedrockClientState> make_state(BedrockClientOptions options, std::string_view host_prefix);
// A transport failure as the SDK names it (a read time-out or a connection failure).
[[noreturn]] void raise_transport_error(const vorn_net::TransportError& error, const std::string& endpoint);

}  // namespace bedrock_client_detail

}  // namespace provider_clients::bedrock
