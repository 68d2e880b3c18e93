#pragma once
// Opening a streamed reply the way every provider client does.
//
//   auto reply = co_await open_event_stream(*transport, std::move(request), ANTHROPIC_RAW_ERROR_NAMES(), nullptr);
//
// A transport failure, a failing status (its body read first) or a reply that is not an
// event stream raise the provider's raw errors (`http_failures.hpp`); a reply of another
// content type is closed first ("Expected an event stream, got the content type '...'.").

#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
struct RawErrorNames;
}

namespace provider_clients {

// How a client whose provider words a failing status its own way raises it; null means
// `raise_status_error` with the provider's names.
using StatusErrorRaiser = void (*)(int status, const vorn_net::Headers& headers, const std::string& body_text);

boost::asio::awaitable<vorn_net::ResponseStream> open_event_stream(
    vorn_net::HttpClient& transport, vorn_net::Request request,
    const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames& names, StatusErrorRaiser raise_status);

}  // namespace provider_clients
