/*
 * Builds requests from the base URL and a path, sends them over a shared transport and turns each
 * reply into what callers get. A request is made in three steps: `start_request` fixes the URL,
 * body and Accept, the provider's headers go on next, and `finish_request` adds `Options::headers`
 * and the time limit. `exchange` sends it, retries when allowed and raises failures with the
 * provider's names, then hands a 2xx response to a taker that yields the body string or one
 * checked JSON object. `ClientHandle` forwards to the shared core and closes it when destroyed.
 */
#include "provider_clients/common/rest_client.hpp"
#include "provider_clients/common/client_handle.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/client_retries.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/event_stream.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/common/vector_reader.hpp"

namespace provider_clients {

namespace {

using Json = RestClient::Json;

// One request sent and its reply checked: a transport failure or a failing status raised
// with the provider's names; `take` makes what the caller gets of a 2xx reply. Up to
// `max_retries` times a failure worth another try sends a copy of the request again after
// the pause it asks for (without retries nothing is copied). The call holds the transport,
// so a client closed or dropped meanwhile cannot take it away.
template <class Take>
auto exchange(std::shared_ptr<vorn_net::HttpClient> transport, const RawErrorNames& names, vorn_net::Request request,
              Take take, int max_retries = 0) -> boost::asio::awaitable<std::invoke_result_t<Take, vorn_net::Response&>> {
  // `retry` counts the attempts already made; with `max_retries` = 2, attempts 0 and 1 may retry
  // and attempt 2 raises any failure, so at most three sends go out.
  for (int retry = 0;; ++retry) {
    const bool may_retry = retry < max_retries;
    vorn_net::Response response;
    bool connection_failed = false;
    try {
      if (may_retry) {
        // `send` consumes its request, so a copy goes out while another try may follow; the last
        // attempt moves the original instead.
        vorn_net::Request attempt = request;
        response = co_await transport->send(std::move(attempt));
      } else {
        response = co_await transport->send(std::move(request));
      }
    } catch (const vorn_net::TransportError& error) {
      // Both raise functions never return, so execution continues past here only for a failure
      // that will be retried.
      if (!may_retry || !is_retryable_transport_failure(error)) raise_transport_error(names, error);
      connection_failed = true;
    }
    // The pause is awaited outside the handler because C++ does not allow `co_await` inside a
    // catch block.
    if (connection_failed) {
      // There is no reply after a connection failure, so no headers are passed.
      co_await pause_before_retry(retry, nullptr);
      continue;
    }
    if (!response.is_success()) {
      if (!may_retry || !is_retryable_reply(response)) {
        raise_status_error(names, response.status, response.headers, response.body);
      }
      // The failing reply's headers are passed on so that the pause can follow what the reply asks
      // for.
      co_await pause_before_retry(retry, &response.headers);
      continue;
    }
    co_return take(response);
  }
}

struct TakeBody {
  std::string operator()(vorn_net::Response& response) const { return std::move(response.body); }
};

struct TakeJsonObject {
  const RawErrorNames* names;
  void (*check_reply)(const Json& reply, const vorn_net::Headers& headers);
  Json operator()(vorn_net::Response& response) const {
    // A 2xx body that is not a JSON object is raised as a connection error, not returned.
    Json reply = read_json_object(response.body, *names);
    // `check_reply` is optional; when it is null, the reply is returned without a provider check.
    if (check_reply != nullptr) check_reply(reply, response.headers);
    return reply;
  }
};

vorn_net::Request bare_request(std::string method, std::string url) {
  vorn_net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

}  // namespace

RestClient::RestClient(Options options, const RawErrorNames& names)
    : options_(std::move(options)), names_(names), transport_(std::move(options_.http_client)) {
  if (options_.key_variable != nullptr) {
    options_.api_key = key_or_environment(std::move(options_.api_key), options_.base_url, options_.default_url,
                                          options_.key_variable);
  }
  // The key moves into a secret and the plain copy in `options_` is cleared, so only `key_` holds
  // it.
  if (options_.api_key) key_.emplace(std::move(*options_.api_key));
  options_.api_key.reset();  // kept only as a secret
}

RestClient::~RestClient() {
  if (!is_closed_) transport_.close_own();
}

void RestClient::close() {
  if (!is_closed_) transport_.close_own();
  // Setting the flag after closing makes a second call, and the destructor, skip `close_own`.
  is_closed_ = true;
}

vorn_net::Request RestClient::start_request(std::string method, std::string_view path, const Json* body,
                                            std::string_view accept) const {
  if (is_closed_) throw std::logic_error(std::string(options_.closed_message));
  const std::string_view base = without_trailing_slashes(options_.base_url);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url;
  url.reserve(base.size() + 1 + path.size());
  url.append(base);
  if (!path.empty()) url.append(1, '/').append(path);
  vorn_net::Request request = body != nullptr ? vorn_net::Request::json(std::move(method), std::move(url), *body)
                                              : bare_request(std::move(method), std::move(url));
  // Accept is set after `Request::json`, which fixes the order that the header describes (content
  // type first, then Accept).
  request.headers.set("Accept", std::string(accept));
  return request;
}

void RestClient::finish_request(vorn_net::Request& request) const {
  // These fields come after the provider's headers, so a caller's field with the same name
  // replaces the provider's.
  for (const auto& [name, value] : options_.headers) request.headers.set(name, value);
  if (options_.timeout) request.timeouts = each_step_timeouts(*options_.timeout);
}

vorn_net::Request RestClient::request(std::string method, std::string_view path, const Json* body,
                                      std::string_view accept) const {
  vorn_net::Request request = start_request(std::move(method), path, body, accept);
  finish_request(request);
  return request;
}

boost::asio::awaitable<std::string> RestClient::post(std::string_view path, const Json& body) {
  return send_for_body(request("POST", path, &body, "application/json"));
}

boost::asio::awaitable<std::string> RestClient::send_for_body(vorn_net::Request request) {
  // Body requests never retry.
  return exchange(transport_.shared(), names_, std::move(request), TakeBody{});
}

boost::asio::awaitable<Json> RestClient::send_for_json(vorn_net::Request request, int max_retries) {
  return exchange(transport_.shared(), names_, std::move(request), TakeJsonObject{&names_, options_.check_reply},
                  max_retries);
}

boost::asio::awaitable<vorn_net::ResponseStream> RestClient::open_event_stream(vorn_net::Request request) {
  // Event streams bypass `exchange`, so they have no retries.
  return provider_clients::open_event_stream(*transport_, std::move(request), names_, nullptr);
}

void RestClient::raise_connection_error(std::string message) const {
  provider_clients::raise_connection_error(names_, std::move(message));
}

std::string RestClient::path_segment(std::string_view id, std::string_view refusal) {
  // ".", ".." and "" are made only of unreserved characters, or are empty, so encoding would leave
  // them as they are; they are refused here because they would change or empty the path.
  if (id.empty() || id == "." || id == "..") throw std::invalid_argument(std::string(refusal));
  return encode_path_segment(id);
}

ClientHandle::~ClientHandle() { core_->close(); }

const std::string& ClientHandle::base_url() const noexcept { return core_->base_url(); }
bool ClientHandle::has_api_key() const noexcept { return core_->key().has_value(); }
void ClientHandle::close() { core_->close(); }
bool ClientHandle::is_closed() const noexcept { return core_->is_closed(); }

Json read_json_object(std::string_view body, const RawErrorNames& names) {
  Json reply;
  // The strict reader is tried first; when it refuses, the general parser reads the whole body,
  // and an array or scalar is refused as well.
  if (!parse_event_data(body, reply)) reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) raise_connection_error(names, "The reply is not a JSON object.");
  return reply;
}

VectorReply read_vector_body(const std::string& body, std::initializer_list<std::string_view> vector_members,
                             const RawErrorNames& names, bool root_is_vectors) {
  VectorReply reply;
  // The fast reader fills `reply` directly; otherwise the whole body is parsed, and the parsed
  // JSON is kept.
  if (read_vector_reply(body, vector_members, reply, root_is_vectors)) return reply;
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded()) raise_connection_error(names, "The reply is not JSON.");
  return VectorReply::parsed(std::move(parsed));
}

}  // namespace provider_clients
