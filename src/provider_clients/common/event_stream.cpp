/*
 * Opens a streamed HTTP reply and returns it only when its status is below 400 and its content
 * type names an event stream. Otherwise it raises the provider's raw errors instead.
 */
#include "provider_clients/common/event_stream.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "net/errors.hpp"
#include "provider_clients/common/http_failures.hpp"

namespace provider_clients {

boost::asio::awaitable<vorn_net::ResponseStream> open_event_stream(vorn_net::HttpClient& transport,
                                                                   vorn_net::Request request,
                                                                   const RawErrorNames& names,
                                                                   StatusErrorRaiser raise_status) {
  std::optional<vorn_net::ResponseStream> reply;
  std::string error_body;
  try {
    auto opened = co_await transport.stream(std::move(request));
    reply.emplace(std::move(opened));
    // The failing body is read inside the try, so a transport failure while reading it is raised
    // as a transport error too.
    if (reply->status() >= 400) error_body = co_await reply->read_all();
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(names, error);
  }
  if (reply->status() >= 400) {
    // If a custom raiser returns, control falls through to the provider's standard status error.
    if (raise_status != nullptr) raise_status(reply->status(), reply->headers(), error_body);
    raise_status_error(names, reply->status(), reply->headers(), error_body);
  }
  // A missing header reads as "", which lacks "text/event-stream" and is refused.
  const auto type = reply->headers().get("Content-Type").value_or("");
  if (type.find("text/event-stream") == std::string_view::npos) {
    reply->close();
    raise_connection_error(names, "Expected an event stream, got the content type '" + std::string(type) + "'.");
  }
  co_return std::move(*reply);
}

}  // namespace provider_clients
