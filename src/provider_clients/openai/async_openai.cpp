/*
 * Implements an asynchronous OpenAI client over one shared ClientState. AsyncOpenAI builds that
 * state from the options, resolving the key from the options or the environment, and hands the
 * same state to each resource object. ClientState::request builds every request: it refuses work
 * once the client is closed and adds the key, organization, project, default headers and per-step
 * timeouts. post_json retries retryable failures, while send_for_body and send_for_json make a
 * single attempt. Streamed responses are opened through the state and read by ResponseEventStream,
 * which turns SSE blocks into event objects and records whether a terminal event arrived.
 */
#include "provider_clients/openai/async_openai.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/multipart.hpp"
#include "net/sse.hpp"
#include "provider_clients/openai/client_state.hpp"
#include "provider_clients/common/client_retries.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/event_stream.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/openai/stream_event.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::openai {

namespace {

using vorn_rizurodez::exceptions::HeaderFields;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::extractor_strategy::OPENAI_RAW_ERROR_NAMES;
using vorn_rizurodez::exceptions::extractor_strategy::TransportFailure;

constexpr std::string_view kKeyVariable = "OPENAI_API_KEY";

// Trailing slashes are ignored, so the default URL with a slash appended still counts as the
// default endpoint.
bool is_default_endpoint(std::string_view base_url) {
  return without_trailing_slashes(base_url) == vorn_rizurodez::OPENAI_DEFAULT_URL;
}

void require_object(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("an OpenAI request body must be a JSON object");
}

// A body for a reply that is not streamed.
void require_plain_request(const Json& body) {
  require_object(body);
  // Only a literal true is refused; "stream": false or a non-boolean value passes through to the
  // plain request.
  if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
    throw std::invalid_argument("a streamed response is read with create_stream");
  }
}

// One path segment: everything outside the unreserved characters percent-encoded.
std::string openai_path_segment(std::string_view id) {
  // '.' and '..' survive percent-encoding as unreserved text and would act as dot segments in the
  // URL path, and an empty id would drop the segment, so all three are refused.
  std::string out = provider_clients::encode_path_segment(id);
  if (out.empty() || out == "." || out == "..") {
    throw std::invalid_argument("an OpenAI resource id must be a non-empty text other than '.' and '..'");
  }
  return out;
}

// A query string of text and number entries, percent-encoded.
std::string openai_query(const Json& query) {
  // A null query gives no query string at all.
  std::string out;
  if (query.is_null()) return out;
  if (!query.is_object()) throw std::invalid_argument("an OpenAI list query must be an object");
  for (const auto& [key, value] : query.items()) {
    // Null entries are left out; for example, {"limit": 20, "after": "b_1", "order": null} gives
    // "?limit=20&after=b_1".
    if (value.is_null()) continue;
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_integer()) {
      // Whole numbers keep their JSON text; booleans, fractions, arrays and objects are refused.
      text = value.dump();
    } else {
      throw std::invalid_argument("OpenAI list query entry '" + key + "' must be a text or a whole number");
    }
    out += out.empty() ? "?" : "&";
    // An empty text yields "key=" without calling openai_path_segment, which refuses empty ids;
    // keys go through the same encoding and checks.
    out += openai_path_segment(key) + "=" + (text.empty() ? std::string() : openai_path_segment(text));
  }
  return out;
}

// These are the four event types after which a response stream has nothing more to tell; the
// readers below record seeing one.
bool is_terminal_event(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed" ||
         type == "error";
}

}  // namespace

namespace detail {

// The detail wrappers bind the shared failure helpers to OpenAI's error names, so this client
// raises every such failure under them.
void raise_connection_error(std::string message) {
  provider_clients::raise_connection_error(OPENAI_RAW_ERROR_NAMES(), std::move(message));
}

void raise_transport_error(const vorn_net::TransportError& error) {
  provider_clients::raise_transport_error(OPENAI_RAW_ERROR_NAMES(), error);
}

void raise_status_error(int status, const vorn_net::Headers& headers, const std::string& body_text) {
  provider_clients::raise_status_error(OPENAI_RAW_ERROR_NAMES(), status, headers, body_text);
}

std::string path_segment(std::string_view id) { return openai_path_segment(id); }
std::string query_string(const Json& query) { return openai_query(query); }

}  // namespace detail

using detail::raise_connection_error;
using detail::raise_status_error;
using detail::raise_transport_error;

OpenAIClientOptions OpenAIClientOptions::from_client_kwargs(const Json& kwargs, ClientRetries retries) {
  // Null means all defaults; anything other than an object is refused.
  if (!kwargs.is_object() && !kwargs.is_null()) throw std::invalid_argument("OpenAI client options must be an object");
  OpenAIClientOptions options;
  if (kwargs.is_null()) return options;
  const ClientOptionReader reader("OpenAI");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "api_key") {
      // A null text option keeps its default instead of being read as a text.
      if (!value.is_null()) options.api_key = reader.text(value, key);
    } else if (key == "base_url") {
      if (!value.is_null()) options.base_url = reader.text(value, key);
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "max_retries") {
      // max_retries is accepted as a count only when the caller allows retries; otherwise the
      // value goes to no_retries.
      if (retries == ClientRetries::ALLOWED) {
        options.max_retries = reader.retry_count(value, key);
      } else {
        reader.no_retries(value);
      }
    } else if (key == "default_headers") {
      reader.headers(value, key, options.default_headers);
    } else if (key == "organization") {
      if (!value.is_null()) options.organization = reader.text(value, key);
    } else if (key == "project") {
      if (!value.is_null()) options.project = reader.text(value, key);
    } else {
      reader.unknown(key);
    }
  }
  return options;
}

// Trailing slashes on the base are trimmed before the path, which starts with '/', is appended; a
// base ending in "/v1/" with "/files" gives ".../v1/files".
std::string ClientState::url(std::string_view path) const {
  return std::string(without_trailing_slashes(options.base_url)) + std::string(path);
}

vorn_net::Request ClientState::request(std::string_view path, const Json& body, std::string_view accept) const {
  // Every request passes through here, so closing the client stops new requests, including later
  // retry attempts in post_json.
  if (is_closed) throw std::logic_error("the OpenAI client is closed");
  auto request = vorn_net::Request::json("POST", url(path), body);
  request.headers.set("Accept", std::string(accept));
  if (api_key) request.headers.set("Authorization", "Bearer " + api_key->get_secret_value());
  if (options.organization) request.headers.set("OpenAI-Organization", *options.organization);
  if (options.project) request.headers.set("OpenAI-Project", *options.project);
  // Default headers are set last, after Accept, Authorization, organization and project.
  for (const auto& [name, value] : options.default_headers) request.headers.set(name, value);
  if (options.timeout) {
    request.timeouts = provider_clients::each_step_timeouts(*options.timeout);
  }
  return request;
}

// Attempts are numbered from 0, and a failure may be retried while that number is below
// max_retries; max_retries 2 allows three sends, and the third failure is raised.
boost::asio::awaitable<Json> ClientState::post_json(std::string_view path, const Json& body) {
  for (int retry = 0;; ++retry) {
    const bool may_retry = retry < options.max_retries;
    // The request is rebuilt on each attempt because the previous one was moved into send.
    auto request = this->request(path, body, "application/json");
    vorn_net::Response response;
    bool connection_failed = false;
    try {
      response = co_await transport->send(std::move(request));
    } catch (const vorn_net::TransportError& error) {
      if (!may_retry || !provider_clients::is_retryable_transport_failure(error)) raise_transport_error(error);
      // C++ forbids co_await inside a catch handler, so this flag moves the pause to after the
      // handler.
      connection_failed = true;
    }
    if (connection_failed) {
      // A connection failure leaves no reply headers, so the pause gets none.
      co_await provider_clients::pause_before_retry(retry, nullptr);
      continue;
    }
    if (!response.is_success()) {
      // Non-retryable statuses, and any status once the retries are used up, are raised at once.
      if (!may_retry || !provider_clients::is_retryable_reply(response)) {
        raise_status_error(response.status, response.headers, response.body);
      }
      // The failed reply's headers are handed to the pause.
      co_await provider_clients::pause_before_retry(retry, &response.headers);
      continue;
    }
    co_return read_json_object(response.body);
  }
}

// The method is static, so Responses::read_reply can reuse it on a body fetched earlier.
Json ClientState::read_json_object(std::string_view body) {
  // The strict reader takes a usual reply; the general parser decides on anything else.
  Json reply;
  if (!parse_event_data(body, reply)) reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) raise_connection_error("The reply is not a JSON object.");
  return reply;
}

// Built through request() so the closed check, auth, headers and timeouts match; the JSON body and
// its Content-Type are then dropped for GET, DELETE or multipart use.
vorn_net::Request ClientState::bare_request(std::string method, std::string_view path, std::string_view accept) const {
  auto request = this->request(path, Json::object(), accept);
  request.method = std::move(method);
  request.body.clear();
  request.headers.erase("Content-Type");
  return request;
}

// Makes a single attempt: there are no retries, transport and status failures are raised directly,
// and the body is returned as text.
boost::asio::awaitable<std::string> ClientState::send_for_body(vorn_net::Request request) {
  vorn_net::Response response;
  try {
    response = co_await transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(error);
  }
  if (!response.is_success()) raise_status_error(response.status, response.headers, response.body);
  co_return std::move(response.body);
}

boost::asio::awaitable<Json> ClientState::send_for_json(vorn_net::Request request) {
  std::string body = co_await send_for_body(std::move(request));
  // Only the general parser is used here, unlike read_json_object.
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) raise_connection_error("The reply is not a JSON object.");
  co_return reply;
}

// Status handling for the opened stream is left to the shared open_event_stream.
boost::asio::awaitable<vorn_net::ResponseStream> ClientState::open_event_stream(std::string_view path, const Json& body) {
  auto request = this->request(path, body, "text/event-stream");
  co_return co_await provider_clients::open_event_stream(*transport, std::move(request), OPENAI_RAW_ERROR_NAMES(), nullptr);
}

struct ResponseEventStream::Impl {
  // Member order matters: stream is built before reader binds to it, and headers is a redacted
  // copy of the stream's reply headers.
  Impl(std::shared_ptr<ClientState> owner, vorn_net::ResponseStream reply)
      : state(std::move(owner)), stream(std::move(reply)), reader(stream), headers(stream.headers().redacted()) {}

  std::shared_ptr<ClientState> state;  // keeps the transport alive while the stream is read
  vorn_net::ResponseStream stream;
  vorn_net::SseReader reader;
  vorn_net::Headers headers;
  vorn_net::SseEvent event;  // read into again and again, so its strings are reused
  bool saw_terminal_event = false;
  bool is_ended = false;

  Json event_object(const vorn_net::SseEvent& event);
  // The SSE event at hand read into `into`; false for a block that carries no event (a
  // keep-alive, the "[DONE]" sentinel).
  bool read_event(StreamEvent& into);
};

ResponseEventStream::ResponseEventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseEventStream::ResponseEventStream(ResponseEventStream&&) noexcept = default;
ResponseEventStream& ResponseEventStream::operator=(ResponseEventStream&&) noexcept = default;
ResponseEventStream::~ResponseEventStream() = default;

// The JSON object of an event's data, the "type" of its SSE block added when the data has
// none; an "openai.APIConnectionError" (and the stream closed) when the data is no object.
Json ResponseEventStream::Impl::event_object(const vorn_net::SseEvent& event) {
  Json data;
  if (!parse_event_data(event.data, data)) data = Json::parse(event.data, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    is_ended = true;
    stream.close();
    raise_connection_error("The event stream sent an event whose data is not a JSON object.");
  }
  // An explicit type in the data wins over the SSE event name; with neither, the object has no
  // type.
  if (!data.contains("type") && !event.event.empty()) data["type"] = event.event;
  return data;
}

boost::asio::awaitable<std::optional<Json>> ResponseEventStream::next() {
  while (!impl_->is_ended) {
    bool has_event = false;
    try {
      has_event = co_await impl_->reader.next(impl_->event);
    } catch (const vorn_net::TransportError& error) {
      impl_->is_ended = true;
      raise_transport_error(error);
    }
    if (!has_event) break;
    const vorn_net::SseEvent& event = impl_->event;
    // Keep-alive blocks carry no data; some servers end with a "[DONE]" sentinel.
    if (event.data.empty() || event.data == "[DONE]") continue;
    // Delta events, nearly all of a stream, are read without the general parser.
    Json data = impl_->event_object(event);
    const auto found_type = data.find("type");
    const std::string_view type =
        found_type != data.end() && found_type->is_string() ? std::string_view(found_type->get_ref<const std::string&>())
                                                            : std::string_view();
    // The type comes from the data or the SSE event name; a missing or non-text type never counts
    // as terminal.
    if (is_terminal_event(type)) impl_->saw_terminal_event = true;
    co_return data;
  }
  // Reaching the end of the SSE stream is not an error here; callers learn from
  // saw_terminal_event() whether the response finished.
  impl_->is_ended = true;
  co_return std::nullopt;
}

bool ResponseEventStream::Impl::read_event(StreamEvent& into) {
  if (event.data.empty() || event.data == "[DONE]") return false;
  // Delta events are read for their type and delta alone; the rest are built as `next()` builds them.
  if (read_event_fields(event.data, into.fields())) {
    // The fast reader has filled the fields, and the raw data and SSE event name are kept with
    // them.
    into.assign_read_data(event.data, event.event);
  } else {
    // Otherwise the full object is built, which closes the stream and raises when the data is not
    // a JSON object.
    into.assign(event_object(event));
  }
  if (is_terminal_event(into.type())) saw_terminal_event = true;
  return true;
}

// Fills `into` and returns true for each event, or false once the stream is over; blocks that
// carry no event are skipped in the loop.
boost::asio::awaitable<bool> ResponseEventStream::next(StreamEvent& into) {
  while (!impl_->is_ended) {
    // An event already read needs no trip through the reader's coroutine.
    bool has_event = impl_->reader.take_ready(impl_->event);
    try {
      if (!has_event) has_event = co_await impl_->reader.next(impl_->event);
    } catch (const vorn_net::TransportError& error) {
      impl_->is_ended = true;
      raise_transport_error(error);
    }
    if (!has_event) break;
    if (impl_->read_event(into)) co_return true;
  }
  impl_->is_ended = true;
  co_return false;
}

// Never suspends, because it reads only events the reader already holds; false means none is ready
// or the stream is over, not that the stream has ended.
bool ResponseEventStream::take_ready(StreamEvent& into) {
  while (!impl_->is_ended && impl_->reader.take_ready(impl_->event)) {
    if (impl_->read_event(into)) return true;
  }
  return false;
}

bool ResponseEventStream::saw_terminal_event() const noexcept { return impl_->saw_terminal_event; }
const vorn_net::Headers& ResponseEventStream::headers() const noexcept { return impl_->headers; }
void ResponseEventStream::close() noexcept {
  // After close, next() returns no event and take_ready() returns false, without touching the
  // reader.
  impl_->is_ended = true;
  impl_->stream.close();
}

// Posted through post_json, so token counting retries as create does.
boost::asio::awaitable<Json> InputTokens::count(Json body) {
  require_object(body);
  co_return co_await state_->post_json("/responses/input_tokens", body);
}

Responses::Responses(std::shared_ptr<ClientState> state) : input_tokens(state), state_(std::move(state)) {}

boost::asio::awaitable<Json> Responses::create(Json body) {
  require_plain_request(body);
  co_return co_await state_->post_json("/responses", body);
}

// Makes a single attempt, without post_json's retries; the raw body is returned so the caller can
// read it later with read_reply.
boost::asio::awaitable<std::string> Responses::create_body(Json body) {
  require_plain_request(body);
  auto request = state_->request("/responses", body, "application/json");
  co_return co_await state_->send_for_body(std::move(request));
}

Json Responses::read_reply(std::string_view body) { return ClientState::read_json_object(body); }

boost::asio::awaitable<ResponseEventStream> Responses::create_stream(Json body) {
  require_object(body);
  // Forced to true whatever the caller set, and the stream is opened without retries.
  body["stream"] = true;
  auto reply = co_await state_->open_event_stream("/responses", body);
  // The stream takes a share of the state, which keeps the transport alive while the stream is
  // read.
  co_return ResponseEventStream(std::make_unique<ResponseEventStream::Impl>(state_, std::move(reply)));
}

boost::asio::awaitable<Json> Files::create(std::string content, std::string purpose, std::string filename) {
  // bare_request drops the JSON Content-Type so the multipart form can set its own.
  auto request = state_->bare_request("POST", "/files", "application/json");
  vorn_net::MultipartForm form;
  form.add_field("purpose", purpose);
  // The file part is always labelled application/jsonl, whatever the content.
  form.add_file("file", filename, "application/jsonl", content);
  std::move(form).apply_to(request);
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Files::create(std::string content, std::string purpose) {
  // The overload without a file name uploads under "batch_input.jsonl".
  co_return co_await create(std::move(content), std::move(purpose), "batch_input.jsonl");
}

boost::asio::awaitable<std::string> Files::content(std::string file_id) {
  // Any content type is accepted, and the body comes back as raw text without parsing.
  auto request = state_->bare_request("GET", "/files/" + openai_path_segment(file_id) + "/content", "*/*");
  co_return co_await state_->send_for_body(std::move(request));
}

boost::asio::awaitable<Json> Files::remove(std::string file_id) {
  auto request = state_->bare_request("DELETE", "/files/" + openai_path_segment(file_id), "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Batches::create(Json body) {
  require_object(body);
  co_return co_await state_->post_json("/batches", body);
}

boost::asio::awaitable<Json> Batches::retrieve(std::string batch_id) {
  auto request = state_->bare_request("GET", "/batches/" + openai_path_segment(batch_id), "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Batches::list(Json query) {
  // The query becomes the URL's query string; a null query lists without one.
  auto request = state_->bare_request("GET", "/batches" + openai_query(query), "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Batches::cancel(std::string batch_id) {
  auto request = state_->bare_request("POST", "/batches/" + openai_path_segment(batch_id) + "/cancel", "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

namespace {

std::shared_ptr<ClientState> make_state(OpenAIClientOptions options) {
  auto state = std::make_shared<ClientState>();
  // The key comes from the options or the OPENAI_API_KEY variable as key_or_environment decides,
  // given the base URL and the default URL.
  std::optional<std::string> key =
      key_or_environment(std::move(options.api_key), options.base_url, vorn_rizurodez::OPENAI_DEFAULT_URL,
                         kKeyVariable.data());
  // A missing key is an error only at the default endpoint; elsewhere requests go out without
  // Authorization.
  if (!key && is_default_endpoint(options.base_url)) {
    throw RawProviderError({.type_name = "openai.OpenAIError",
                            .message = "The OpenAI API key is missing. Pass `api_key` to the client or set the "
                                       "OPENAI_API_KEY environment variable."});
  }
  if (key) state->api_key.emplace(std::move(*key));
  options.api_key.reset();  // kept only as a secret
  state->transport = ClientTransport(std::move(options.http_client));
  // The client pointer has been moved into the transport, so the stored options keep neither it
  // nor the plain key.
  options.http_client.reset();
  state->options = std::move(options);
  return state;
}

}  // namespace

// Each resource object gets the same shared state, so the key, options, transport and closed flag
// are one for all of them.
AsyncOpenAI::AsyncOpenAI(OpenAIClientOptions options)
    : state_(make_state(std::move(options))),
      responses(state_),
      chat(state_),
      files(state_),
      batches(state_),
      vector_stores(state_),
      decisions(state_),
      embeddings(state_) {}

AsyncOpenAI::~AsyncOpenAI() {
  state_->transport.close_own();
}

const std::string& AsyncOpenAI::base_url() const noexcept { return state_->options.base_url; }
bool AsyncOpenAI::has_api_key() const noexcept { return state_->api_key.has_value(); }

void AsyncOpenAI::close() {
  // After this, ClientState::request throws std::logic_error for any new request, and the
  // transport's close_own is called.
  state_->is_closed = true;
  state_->transport.close_own();
}

bool AsyncOpenAI::is_closed() const noexcept { return state_->is_closed; }

}  // namespace provider_clients::openai
