/*
 * Fetches one application inference profile from the Bedrock control plane. The client builds its
 * shared state with the control host prefix and signs a GET for the encoded identifier. Transport
 * failures, non-success statuses and replies that are not objects all become raw provider errors,
 * named as the AWS SDK names them.
 */
#include "provider_clients/bedrock/bedrock_control.hpp"

#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/bedrock/client_state.hpp"
#include "provider_clients/bedrock/sigv4.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::bedrock {

BedrockControlClient::BedrockControlClient(BedrockClientOptions options)
    : state_(bedrock_client_detail::make_state(std::move(options), BEDROCK_CONTROL_SERVICE_NAME)) {}

BedrockControlClient::~BedrockControlClient() {
  state_->transport.close_own();
}

const std::string& BedrockControlClient::endpoint() const noexcept { return state_->endpoint; }

boost::asio::awaitable<Json> BedrockControlClient::get_inference_profile(std::string_view identifier) {
  std::string path = "/inference-profiles/" + encode_path_label(identifier);
  auto request = state_->signed_request("GET", std::move(path), std::string(), "", "application/json");
  vorn_net::Response response;
  try {
    response = co_await state_->transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    // The error names the endpoint, which is either the control host or the configured
    // endpoint_url.
    bedrock_client_detail::raise_transport_error(error, state_->endpoint);
  }
  if (!response.is_success()) {
    raise_bedrock_status_error(response.status, response.headers, response.body, "GetInferenceProfile");
  }
  // Parsing does not throw, so invalid JSON and valid JSON that is not an object both end in a
  // ResponseParserError rather than a parse exception.
  Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    throw vorn_rizurodez::exceptions::RawProviderError(vorn_rizurodez::exceptions::RawProviderErrorArgs{
        .type_name = "botocore.exceptions.ResponseParserError",
        .message = "The GetInferenceProfile reply is not a JSON object."});
  }
  co_return reply;
}

}  // namespace provider_clients::bedrock
