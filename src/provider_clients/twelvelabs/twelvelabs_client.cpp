/*
 * TwelveLabsClient turns each endpoint call into one HTTP request on a transport built once in the
 * constructor, which carries the "x-api-key" and "Accept" headers and the optional per-step
 * timeout. Multipart calls go through send_form and JSON or body-less calls through send_json.
 * Both report transport exceptions and non-2xx statuses through the TwelveLabs error-name table,
 * and accept only a reply that parses as a JSON object. embed_tasks_wait_for_done repeats
 * embed_tasks_status with the sleeper between polls, and embed_tasks_retrieve builds a
 * percent-encoded query string onto the task path.
 */
#include "provider_clients/twelvelabs/twelvelabs_client.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/multipart.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/twelvelabs_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::twelvelabs {

namespace twelvelabs_client_detail {

using vorn_rizurodez::exceptions::extractor_strategy::TWELVELABS_RAW_ERROR_NAMES;

// duration_cast truncates toward zero, so 2.5 becomes 2500 ms and 0.0004 becomes 0 ms.
std::chrono::milliseconds to_milliseconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// Strings pass through unquoted and booleans become "true" or "false"; numbers and any other value
// use dump, so 3 becomes "3" and 0.5 becomes "0.5".
std::string field_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

// Arrays are flattened recursively into repeated fields of the same name, so {"tags": ["a", "b"]}
// sends tags=a and tags=b. Nulls are dropped, including nulls inside arrays, and an object
// anywhere throws invalid_argument.
void add_field(vorn_net::MultipartForm& form, const std::string& name, const Json& value) {
  if (value.is_null()) return;
  if (value.is_array()) {
    for (const auto& element : value) add_field(form, name, element);
    return;
  }
  if (value.is_object()) throw std::invalid_argument("the form field '" + name + "' cannot hold a mapping");
  form.add_field(name, field_text(value));
}

// Percent-encodes every character outside letters, digits and "-._~", so "a/b" becomes "a%2Fb" and
// a task id cannot add path segments or query separators.
std::string encoded(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// The default sleeper runs the timer on the executor of the awaiting coroutine.
boost::asio::awaitable<void> steady_sleep(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace twelvelabs_client_detail

using namespace twelvelabs_client_detail;

// Trailing slashes are trimmed so that paths, which all begin with "/", join with exactly one
// slash. An empty options.sleeper falls back to steady_sleep.
TwelveLabsClient::TwelveLabsClient(TwelveLabsClientOptions options)
    : base_url_(without_trailing_slashes(options.base_url)),
      sleeper_(options.sleeper ? std::move(options.sleeper) : Sleeper(steady_sleep)) {
  vorn_net::ClientOptions transport;
  transport.default_headers.set("x-api-key", options.api_key);
  transport.default_headers.set("Accept", "application/json");
  // The single timeout applies separately to each connect, read and write step; without it the
  // transport keeps its own defaults.
  if (options.timeout) {
    const auto limit = to_milliseconds(*options.timeout);
    transport.timeouts.connect = limit;
    transport.timeouts.read = limit;
    transport.timeouts.write = limit;
  }
  transport_ = std::make_shared<vorn_net::HttpClient>(std::move(transport));
}

TwelveLabsClient::~TwelveLabsClient() { transport_->close(); }

// ordered_json keeps the caller's field order, and the file part is appended after all fields. The
// FilePart data is a view, so its bytes must stay alive until the send completes.
boost::asio::awaitable<Json> TwelveLabsClient::send_form(std::string path, Json fields, std::optional<FilePart> file) {
  vorn_net::MultipartForm form;
  for (const auto& [name, value] : fields.items()) add_field(form, name, value);
  if (file) form.add_file(file->field, file->filename, file->content_type, file->data);
  vorn_net::Request request;
  request.method = "POST";
  request.url = base_url_ + path;
  std::move(form).apply_to(request);
  vorn_net::Response response;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(TWELVELABS_RAW_ERROR_NAMES(), error);
  }
  if (!response.is_success()) raise_status_error(TWELVELABS_RAW_ERROR_NAMES(), response.status, response.headers, response.body);
  // Parsing with exceptions disabled yields a discarded value on invalid JSON; valid JSON that is
  // an array or a scalar is rejected in the same way.
  Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    raise_connection_error(TWELVELABS_RAW_ERROR_NAMES(), "The reply is not a JSON object.");
  }
  co_return reply;
}

boost::asio::awaitable<Json> TwelveLabsClient::send_json(std::string method, std::string path, std::string body) {
  vorn_net::Request request;
  request.method = std::move(method);
  request.url = base_url_ + path;
  // An empty body means no body and no Content-Type header, which is how the GET calls are sent.
  if (!body.empty()) {
    request.body = std::move(body);
    request.headers.set("Content-Type", "application/json");
  }
  vorn_net::Response response;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(TWELVELABS_RAW_ERROR_NAMES(), error);
  }
  if (!response.is_success()) raise_status_error(TWELVELABS_RAW_ERROR_NAMES(), response.status, response.headers, response.body);
  Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    raise_connection_error(TWELVELABS_RAW_ERROR_NAMES(), "The reply is not a JSON object.");
  }
  co_return reply;
}

boost::asio::awaitable<Json> TwelveLabsClient::embed_create(Json fields, std::optional<FilePart> file) {
  co_return co_await send_form("/embed", std::move(fields), std::move(file));
}

boost::asio::awaitable<Json> TwelveLabsClient::embed_v2_create(Json body) {
  co_return co_await send_json("POST", "/embed-v2", body.dump());
}

boost::asio::awaitable<Json> TwelveLabsClient::embed_tasks_create(Json fields, std::optional<FilePart> file) {
  co_return co_await send_form("/embed/tasks", std::move(fields), std::move(file));
}

boost::asio::awaitable<Json> TwelveLabsClient::embed_tasks_status(std::string task_id) {
  co_return co_await send_json("GET", "/embed/tasks/" + encoded(task_id) + "/status", std::string());
}

boost::asio::awaitable<Json> TwelveLabsClient::embed_tasks_wait_for_done(std::string task_id, double sleep_interval,
                                                                         std::function<void(const Json&)> callback) {
  // The pause is converted once, before the loop, and reused for every poll.
  const auto pause = to_milliseconds(sleep_interval);
  while (true) {
    Json status = co_await embed_tasks_status(task_id);
    // The callback runs before the state check, so it also sees the final "ready" or "failed"
    // reply.
    if (callback) callback(status);
    // A missing "status" yields an empty state, which counts as unfinished. The loop has no poll
    // limit and ends only on one of the two final states or on an exception.
    const std::string state = status.value("status", "");
    if (state == "ready" || state == "failed") co_return status;
    co_await sleeper_(pause);
  }
}

boost::asio::awaitable<Json> TwelveLabsClient::embed_tasks_retrieve(std::string task_id, Json query) {
  std::string path = "/embed/tasks/" + encoded(task_id);
  // The separator starts as '?' and becomes '&' after the first pair. An array value repeats the
  // name, so {"embedding_option": ["visual-text", "audio"]} gives
  // "?embedding_option=visual-text&embedding_option=audio". An empty query adds nothing.
  char separator = '?';
  for (const auto& [name, value] : query.items()) {
    const std::vector<Json> values = value.is_array() ? std::vector<Json>(value.begin(), value.end()) : std::vector<Json>{value};
    for (const auto& element : values) {
      path += separator + encoded(name) + "=" + encoded(field_text(element));
      separator = '&';
    }
  }
  co_return co_await send_json("GET", std::move(path), std::string());
}

}  // namespace provider_clients::twelvelabs
