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
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/openai/stream_event.hpp"
#include "pystyle/repr.hpp"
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

bool is_default_endpoint(std::string_view base_url) {
  return without_trailing_slashes(base_url) == vorn_rizurodez::OPENAI_DEFAULT_URL;
}

void require_object(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("an OpenAI request body must be a JSON object");
}

// A body for a reply that is not streamed.
void require_plain_request(const Json& body) {
  require_object(body);
  if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
    throw std::invalid_argument("a streamed response is read with create_stream");
  }
}

// One path segment: everything outside the unreserved characters percent-encoded.
std::string openai_path_segment(std::string_view id) {
  return RestClient::path_segment(id, "an OpenAI resource id must be a non-empty text other than '.' and '..'");
}

// A query string of text and number entries, percent-encoded.
std::string openai_query(const Json& query) {
  std::string out;
  if (query.is_null()) return out;
  if (!query.is_object()) throw std::invalid_argument("an OpenAI list query must be an object");
  for (const auto& [key, value] : query.items()) {
    if (value.is_null()) continue;
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_integer()) {
      text = value.dump();
    } else {
      throw std::invalid_argument("OpenAI list query entry '" + key + "' must be a text or a whole number");
    }
    out += out.empty() ? "?" : "&";
    out += openai_path_segment(key) + "=" + (text.empty() ? std::string() : openai_path_segment(text));
  }
  return out;
}

bool is_terminal_event(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed" ||
         type == "error";
}

}  // namespace

namespace detail {

void raise_connection_error(std::string message) {
  provider_clients::raise_connection_error(OPENAI_RAW_ERROR_NAMES(), std::move(message));
}

void raise_transport_error(const vorn_net::TransportError& error) {
  provider_clients::raise_transport_error(OPENAI_RAW_ERROR_NAMES(), error);
}

std::string path_segment(std::string_view id) { return openai_path_segment(id); }
std::string query_string(const Json& query) { return openai_query(query); }

}  // namespace detail

using detail::raise_connection_error;
using detail::raise_transport_error;

OpenAIClientOptions OpenAIClientOptions::from_client_kwargs(const Json& kwargs, ClientRetries retries) {
  if (!kwargs.is_object() && !kwargs.is_null()) throw std::invalid_argument("OpenAI client options must be an object");
  OpenAIClientOptions options;
  if (kwargs.is_null()) return options;
  const ClientOptionReader reader("OpenAI");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "api_key") {
      if (!value.is_null()) options.api_key = reader.text(value, key);
    } else if (key == "base_url") {
      if (!value.is_null()) options.base_url = reader.text(value, key);
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "max_retries") {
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

ClientState::ClientState(OpenAIClientOptions options)
    : RestClient({.base_url = std::move(options.base_url),
                  .headers = std::move(options.default_headers),
                  .timeout = options.timeout,
                  .http_client = std::move(options.http_client),
                  .api_key = std::move(options.api_key),
                  .default_url = vorn_rizurodez::OPENAI_DEFAULT_URL,
                  .key_variable = kKeyVariable.data(),
                  .closed_message = "the OpenAI client is closed"},
                 OPENAI_RAW_ERROR_NAMES()),
      organization(std::move(options.organization)),
      project(std::move(options.project)),
      max_retries(options.max_retries) {
  if (!key() && is_default_endpoint(base_url())) {
    throw RawProviderError({.type_name = "openai.OpenAIError",
                            .message = "The OpenAI API key is missing. Pass `api_key` to the client or set the "
                                       "OPENAI_API_KEY environment variable."});
  }
}

vorn_net::Request ClientState::request(std::string method, std::string_view path, const Json* body,
                                       std::string_view accept) const {
  return RestClient::request(std::move(method), path, body, accept, [this](vorn_net::Headers& headers) {
    if (key()) headers.set("Authorization", "Bearer " + key()->get_secret_value());
    if (organization) headers.set("OpenAI-Organization", *organization);
    if (project) headers.set("OpenAI-Project", *project);
  });
}

boost::asio::awaitable<Json> ClientState::post_json(std::string_view path, const Json& body) {
  return send_for_json(request("POST", path, &body, "application/json"), max_retries);
}

struct ResponseEventStream::Impl {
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
    if (is_terminal_event(type)) impl_->saw_terminal_event = true;
    co_return data;
  }
  impl_->is_ended = true;
  co_return std::nullopt;
}

bool ResponseEventStream::Impl::read_event(StreamEvent& into) {
  if (event.data.empty() || event.data == "[DONE]") return false;
  // Delta events are read for their type and delta alone; the rest are built as `next()` builds them.
  if (read_event_fields(event.data, into.fields())) {
    into.assign_read_data(event.data, event.event);
  } else {
    into.assign(event_object(event));
  }
  if (is_terminal_event(into.type())) saw_terminal_event = true;
  return true;
}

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

bool ResponseEventStream::take_ready(StreamEvent& into) {
  while (!impl_->is_ended && impl_->reader.take_ready(impl_->event)) {
    if (impl_->read_event(into)) return true;
  }
  return false;
}

bool ResponseEventStream::saw_terminal_event() const noexcept { return impl_->saw_terminal_event; }
const vorn_net::Headers& ResponseEventStream::headers() const noexcept { return impl_->headers; }
void ResponseEventStream::close() noexcept {
  impl_->is_ended = true;
  impl_->stream.close();
}

boost::asio::awaitable<Json> InputTokens::count(Json body) {
  require_object(body);
  co_return co_await state_->post_json("/responses/input_tokens", body);
}

Responses::Responses(std::shared_ptr<ClientState> state) : input_tokens(state), state_(std::move(state)) {}

boost::asio::awaitable<Json> Responses::create(Json body) {
  require_plain_request(body);
  co_return co_await state_->post_json("/responses", body);
}

boost::asio::awaitable<std::string> Responses::create_body(Json body) {
  require_plain_request(body);
  auto request = state_->request("POST", "/responses", &body, "application/json");
  co_return co_await state_->send_for_body(std::move(request));
}

Json Responses::read_reply(std::string_view body) { return read_json_object(body, OPENAI_RAW_ERROR_NAMES()); }

boost::asio::awaitable<ResponseEventStream> Responses::create_stream(Json body) {
  require_object(body);
  body["stream"] = true;
  auto request = state_->request("POST", "/responses", &body, "text/event-stream");
  auto reply = co_await state_->open_event_stream(std::move(request));
  co_return ResponseEventStream(std::make_unique<ResponseEventStream::Impl>(state_, std::move(reply)));
}

boost::asio::awaitable<Json> Files::create(std::string content, std::string purpose, std::string filename) {
  auto request = state_->request("POST", "/files", nullptr, "application/json");
  vorn_net::MultipartForm form;
  form.add_field("purpose", purpose);
  form.add_file("file", filename, "application/jsonl", content);
  std::move(form).apply_to(request);
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Files::create(std::string content, std::string purpose) {
  co_return co_await create(std::move(content), std::move(purpose), "batch_input.jsonl");
}

boost::asio::awaitable<std::string> Files::content(std::string file_id) {
  auto request = state_->request("GET", "/files/" + openai_path_segment(file_id) + "/content", nullptr, "*/*");
  co_return co_await state_->send_for_body(std::move(request));
}

boost::asio::awaitable<Json> Files::remove(std::string file_id) {
  auto request = state_->request("DELETE", "/files/" + openai_path_segment(file_id), nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Batches::create(Json body) {
  require_object(body);
  co_return co_await state_->post_json("/batches", body);
}

boost::asio::awaitable<Json> Batches::retrieve(std::string batch_id) {
  auto request = state_->request("GET", "/batches/" + openai_path_segment(batch_id), nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Batches::list(Json query) {
  auto request = state_->request("GET", "/batches" + openai_query(query), nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Batches::cancel(std::string batch_id) {
  auto request =
      state_->request("POST", "/batches/" + openai_path_segment(batch_id) + "/cancel", nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

AsyncOpenAI::AsyncOpenAI(OpenAIClientOptions options)
    : AsyncOpenAI(std::make_shared<ClientState>(std::move(options))) {}

AsyncOpenAI::AsyncOpenAI(const std::shared_ptr<ClientState>& state)
    : ClientHandle(state),
      responses(state),
      chat(state),
      files(state),
      batches(state),
      vector_stores(state),
      decisions(state),
      embeddings(state) {}

}  // namespace provider_clients::openai
