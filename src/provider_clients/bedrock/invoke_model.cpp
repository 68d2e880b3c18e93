// InvokeModel of the Bedrock Runtime client: the model's own request and reply bodies, as
// the embedding models (Cohere, Titan, Marengo) take them.

#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/bedrock/bedrock_runtime.hpp"
#include "provider_clients/bedrock/client_state.hpp"
#include "provider_clients/bedrock/sigv4.hpp"

namespace provider_clients::bedrock {

// Sends the body unchanged with the given content type and returns the raw reply body. A transport
// failure or a non-success status becomes a named raw error.
boost::asio::awaitable<InvokeModelResponse> BedrockRuntimeClient::invoke_model(std::string_view model_id,
                                                                               std::string body,
                                                                               std::string_view content_type,
                                                                               std::string_view accept) {
  // The model id becomes a single path segment, so the ':' and '/' inside ids cannot split the
  // path.
  std::string path = "/model/" + encode_path_label(model_id) + "/invoke";
  auto request = state_->signed_request("POST", std::move(path), std::move(body), content_type, accept);
  vorn_net::Response response;
  try {
    // Only transport failures are translated; every other exception, cancellation included,
    // propagates unchanged.
    response = co_await state_->transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    bedrock_client_detail::raise_transport_error(error, state_->endpoint);
  }
  // The raise never returns, so the lines below run only for success statuses.
  if (!response.is_success()) raise_bedrock_status_error(response.status, response.headers, response.body, "InvokeModel");
  InvokeModelResponse reply{.body = std::move(response.body),
                            .content_type = std::string(response.headers.get("Content-Type").value_or(""))};
  co_return reply;
}

}  // namespace provider_clients::bedrock
