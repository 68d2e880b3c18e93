/*
 * Turns invoker keyword arguments into client options and sends JSON POST requests through a
 * transport that is either the client's own or the caller's. `from_client_kwargs` checks every
 * key. `post` layers the option headers and then the call's headers over the request, and turns
 * transport exceptions into provider errors named by `perplexity_raw_error_names`. Replies come
 * back whole with any status, and `raise_for_status` and `json` read them afterwards.
 */
#include "provider_clients/perplexity/perplexity_client.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "pystyle/json.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace provider_clients::perplexity {

namespace {

// The generic HTTP client's names, which the cross-provider error rules read.
const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames& perplexity_raw_error_names() {
  // Built once on first use. No status has a name of its own, and client and server failures share
  // one name.
  static const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames names{
      .by_status = {},
      .client_error = "httpx.HTTPStatusError",
      .server_error = "httpx.HTTPStatusError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
  };
  return names;
}

}  // namespace

PerplexityClientOptions PerplexityClientOptions::from_client_kwargs(const Json& kwargs) {
  PerplexityClientOptions options;
  // Null kwargs mean all defaults: no timeout, no extra headers and no caller transport.
  if (kwargs.is_null()) return options;
  if (!kwargs.is_object()) throw std::invalid_argument("Perplexity client options must be an object");
  const provider_clients::ClientOptionReader reader("Perplexity");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "headers") {
      // A null "headers" counts as absent. Each header is checked before it is set, so one header
      // that is not text rejects the whole options object.
      if (value.is_null()) continue;
      if (!value.is_object()) throw std::invalid_argument("Perplexity client option 'headers' must be an object");
      for (const auto& [name, header] : value.items()) {
        if (!header.is_string()) throw std::invalid_argument("Perplexity client header '" + name + "' must be a text");
        options.headers.set(name, header.get<std::string>());
      }
    } else {
      reader.unknown(key);
    }
  }
  return options;
}

void PerplexityResponse::raise_for_status() const {
  // Statuses below 400, redirects included, return without raising.
  if (status >= 400) raise_status_error(perplexity_raw_error_names(), status, headers, body);
}

Json PerplexityResponse::json() const { return pystyle::loads(body); }

PerplexityClient::PerplexityClient(PerplexityClientOptions options)
    : options_(std::move(options)), transport_(options_.http_client) {}

PerplexityClient::~PerplexityClient() {
  // Only a transport the client made itself is closed; a caller's shared transport stays open.
  transport_.close_own();
}

void PerplexityClient::close() {
  is_closed_ = true;
  transport_.close_own();
}

boost::asio::awaitable<PerplexityResponse> PerplexityClient::post(std::string url, const Json& body,
                                                                 const vorn_net::Headers& headers) {
  if (is_closed_) throw std::logic_error("the Perplexity client is closed");
  auto request = vorn_net::Request::json("POST", std::move(url), body);
  request.headers.set("Accept", "application/json");
  // The call's own headers are set last, after Accept and the option headers.
  for (const auto& [name, value] : options_.headers) request.headers.set(name, value);
  for (const auto& [name, value] : headers) request.headers.set(name, value);
  // A caller's transport keeps its own time limits.
  if (options_.timeout && !options_.http_client) {
    request.timeouts = provider_clients::each_step_timeouts(*options_.timeout);
  }
  vorn_net::Response response;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(perplexity_raw_error_names(), error);
  }
  // Headers are stored redacted and the body is moved, so the reply holds no link to the
  // transport.
  co_return PerplexityResponse{.status = response.status, .headers = response.headers.redacted(), .body = std::move(response.body)};
}

}  // namespace provider_clients::perplexity
