/*
 * Implements the asynchronous Anthropic client. The options are turned into one shared
 * ClientState, which holds the secret key, the transport and the closed flag. Messages,
 * MessageBatches, Models and the detail helpers all build their requests through
 * ClientState::request and send them through send_json or a raw body read. Every transport failure
 * and failing status is rethrown as a raw provider error under the Anthropic error names. A
 * streamed message goes through MessageStream::Impl, which reads server-sent events, hands each
 * event's JSON to the caller and meanwhile accumulates the message block by block, holding its own
 * reference to the state.
 */
#include "provider_clients/anthropic/async_anthropic.hpp"
#include "provider_clients/anthropic/client_bridge.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/event_stream.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::anthropic {

namespace {

using vorn_rizurodez::exceptions::HeaderFields;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::extractor_strategy::ANTHROPIC_RAW_ERROR_NAMES;

// Passed to key_or_environment together with the base URL and the default URL; `.data()` relies on
// the literal's terminating null.
constexpr std::string_view kAnthropicKeyVariable = "ANTHROPIC_API_KEY";

// The three raisers below bind ANTHROPIC_RAW_ERROR_NAMES, so the shared helpers name each failure
// as the Anthropic library names it.
[[noreturn]] void raise_anthropic_connection_error(std::string message) {
  provider_clients::raise_connection_error(ANTHROPIC_RAW_ERROR_NAMES(), std::move(message));
}

// Used in every catch of TransportError in this file, so time-outs and broken connections reach
// callers only as raw provider errors.
[[noreturn]] void raise_anthropic_transport_error(const vorn_net::TransportError& error) {
  provider_clients::raise_transport_error(ANTHROPIC_RAW_ERROR_NAMES(), error);
}

[[noreturn]] void raise_anthropic_status_error(int status, const vorn_net::Headers& headers,
                                               const std::string& body_text) {
  provider_clients::raise_status_error(ANTHROPIC_RAW_ERROR_NAMES(), status, headers, body_text);
}

// The body's "betas" taken out and joined for the `anthropic-beta` header.
std::optional<std::string> take_betas(Json& body) {
  // Checked before anything else, so every call here that starts with take_betas rejects a
  // non-object body with invalid_argument.
  if (!body.is_object()) throw std::invalid_argument("an Anthropic request body must be a JSON object");
  const auto found = body.find("betas");
  // Without a "betas" member the body is left untouched and no `anthropic-beta` header is set.
  if (found == body.end()) return std::nullopt;
  std::optional<std::string> joined;
  // A null "betas" or an empty list is still erased from the body but yields no header. For
  // example ["a","b"] becomes "a,b".
  if (!found->is_null()) {
    if (!found->is_array()) throw std::invalid_argument("'betas' must be a list of beta feature names");
    for (const Json& name : *found) {
      if (!name.is_string()) throw std::invalid_argument("'betas' must be a list of beta feature names");
      if (!joined) {
        joined = name.get<std::string>();
      } else {
        *joined += ',';
        *joined += name.get_ref<const std::string&>();
      }
    }
  }
  // The member is erased only after every entry has passed the checks, so a throw leaves the body
  // as it was.
  body.erase(found);
  return joined;
}

// RFC 3986 unreserved characters stay; everything else is percent-encoded, so a model name
// can never change the path it is put into.
std::string percent_encode_segment(std::string_view text) { return provider_clients::encode_path_segment(text); }

// A missing key or a non-object yields a reference to a function-local static null, so lookups can
// be chained (data, then "delta", then "type") without checks. Any other result points into
// `object` and lives only as long as it does.
const Json& anthropic_member(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// A non-string or missing member reads as an empty view. The view points into the Json and must
// not outlive a change to it.
std::string_view anthropic_text_member(const Json& object, std::string_view key) {
  const Json& value = anthropic_member(object, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A missing or non-string member is replaced by the piece; otherwise the piece is appended in
// place. For example a block started with "text": "" followed by deltas "Hel" and "lo" holds
// "Hello".
void append_text_member(Json& block, std::string_view key, std::string_view piece) {
  auto found = block.find(key);
  if (found == block.end() || !found->is_string()) {
    block[key] = std::string(piece);
    return;
  }
  found->get_ref<std::string&>().append(piece);
}

}  // namespace

// Linear search over the eight listed pairs. An unlisted or empty type gives 500; for example
// "overloaded_error" gives 529 and "rate_limit_error" gives 429.
int status_for_error_type(std::string_view error_type) {
  static constexpr std::pair<std::string_view, int> kStatuses[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},    {"rate_limit_error", 429},
      {"api_error", 500},             {"overloaded_error", 529},
  };
  for (const auto& [type, status] : kStatuses) {
    if (type == error_type) return status;
  }
  return 500;
}

// A null `kwargs` yields the defaults, and any other non-object throws. Each recognised key is
// checked by a ClientOptionReader labelled "Anthropic". "max_retries" is validated but never
// stored. A null "api_key" or "base_url" keeps the default.
AnthropicClientOptions AnthropicClientOptions::from_client_kwargs(const Json& kwargs) {
  if (!kwargs.is_object() && !kwargs.is_null()) throw std::invalid_argument("Anthropic client options must be an object");
  AnthropicClientOptions options;
  if (kwargs.is_null()) return options;
  const provider_clients::ClientOptionReader reader("Anthropic");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "api_key") {
      if (!value.is_null()) options.api_key = reader.text(value, key);
    } else if (key == "base_url") {
      if (!value.is_null()) options.base_url = reader.text(value, key);
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "max_retries") {
      reader.no_retries(value);
    } else if (key == "default_headers") {
      reader.headers(value, key, options.default_headers);
    } else {
      reader.unknown(key);
    }
  }
  return options;
}

// Shared through shared_ptr by the client, every call object and every open MessageStream.
struct ClientState {
  AnthropicClientOptions options;
  std::optional<vorn_core::SecretString> api_key;
  provider_clients::ClientTransport transport;
  bool is_closed = false;

  vorn_net::Request request(std::string method, std::string_view path, const Json* body, std::string_view accept,
                            const std::optional<std::string>& betas) const {
    // Checked when a request is built, so any call made after close() throws logic_error before
    // touching the network.
    if (is_closed) throw std::logic_error("the Anthropic client is closed");
    std::string url = std::string(provider_clients::without_trailing_slashes(options.base_url)) + std::string(path);
    vorn_net::Request request;
    // A body is serialized by Request::json. Without a body (retrieve, list, cancel) only the
    // method and URL are set.
    if (body != nullptr) {
      request = vorn_net::Request::json(std::move(method), std::move(url), *body);
    } else {
      request.method = std::move(method);
      request.url = std::move(url);
    }
    // The default headers are written after the version, the key and the beta list, so theirs is
    // the last value written for any name they share with these fixed headers.
    request.headers.set("Accept", std::string(accept));
    request.headers.set("anthropic-version", std::string(ANTHROPIC_API_VERSION));
    if (api_key) request.headers.set("x-api-key", api_key->get_secret_value());
    if (betas) request.headers.set("anthropic-beta", *betas);
    for (const auto& [name, value] : options.default_headers) request.headers.set(name, value);
    // The single number applies to each connect, read and write step, not to the request as a
    // whole.
    if (options.timeout) {
      request.timeouts = provider_clients::each_step_timeouts(*options.timeout);
    }
    return request;
  }

  // A non-2xx status is thrown with the status, the headers and the body. The reply is parsed
  // without exceptions, so malformed JSON or a non-object reply becomes a connection error rather
  // than a parse exception.
  boost::asio::awaitable<Json> send_json(vorn_net::Request request) {
    vorn_net::Response response;
    try {
      response = co_await transport->send(std::move(request));
    } catch (const vorn_net::TransportError& error) {
      raise_anthropic_transport_error(error);
    }
    if (!response.is_success()) raise_anthropic_status_error(response.status, response.headers, response.body);
    Json reply = Json::parse(response.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) raise_anthropic_connection_error("The reply is not a JSON object.");
    co_return reply;
  }
};

// ---------------------------------------------------------------------------------------
// Streams

struct MessageStream::Impl {
  // The members are initialised in declaration order, so `reader` is built over `stream` after
  // `stream` has been moved in. The redacted headers are copied once, when the stream opens.
  Impl(std::shared_ptr<ClientState> owner, vorn_net::ResponseStream reply)
      : state(std::move(owner)), stream(std::move(reply)), reader(stream), headers(stream.headers().redacted()) {}

  // Also lets `request` keep seeing the closed flag of the client the stream came from.
  std::shared_ptr<ClientState> state;  // keeps the transport alive while the stream is read
  vorn_net::ResponseStream stream;
  vorn_net::SseReader reader;
  vorn_net::Headers headers;
  vorn_net::SseEvent event;  // read into again and again, so its strings are reused
  // The message as accumulated so far, and the input-JSON fragments of each block: one
  // entry per block of the message's content at all times.
  Json message = Json::object();
  // Raw tool-input text for each block. Partial JSON cannot be parsed until the block stops.
  std::vector<std::string> input_json;
  // Whether each block started with an "input" member. Only such blocks get their fragments parsed
  // at stop.
  std::vector<bool> has_input_json;
  // Set by message_stop; it tells a stream that ran to its end from one that was cut short.
  bool saw_message_stop = false;
  // Once set, next() returns nothing without reading.
  bool is_ended = false;

  // Marks the stream ended and closes it before throwing, so a caller that catches the error
  // cannot read further events.
  [[noreturn]] void fail(std::string message_text) {
    is_ended = true;
    stream.close();
    raise_anthropic_connection_error(std::move(message_text));
  }

  // Creates an empty array when "content" is missing or not an array. This writes into `message`.
  Json& content() {
    Json& content = message["content"];
    if (!content.is_array()) content = Json::array();
    return content;
  }

  // The per-block state anew, for content that arrived as a whole (with message_start or
  // message_delta) or was handed on (message_stop).
  void reset_block_state() {
    // Resizes both per-block vectors to match the current content. Blocks that arrived whole have
    // no pending fragments.
    input_json.clear();
    has_input_json.clear();
    const Json& blocks = anthropic_member(message, "content");
    if (!blocks.is_array()) return;
    input_json.resize(blocks.size());
    for (const Json& block : blocks) has_input_json.push_back(block.is_object() && block.contains("input"));
  }

  // The block an event names by its "index"; fails for a block that never started.
  std::size_t started_block(const Json& data) {
    // Accepts an unsigned or a non-negative signed integer. A float, a negative number or a
    // missing index fails.
    const Json& index = anthropic_member(data, "index");
    if (!index.is_number_unsigned() && !(index.is_number_integer() && index.get<std::int64_t>() >= 0)) {
      fail("The event stream sent a block event without a valid index.");
    }
    const auto position = index.get<std::size_t>();
    const Json& blocks = anthropic_member(message, "content");
    // For example, with two blocks, index 2 fails here, as does a slot that is not an object.
    if (!blocks.is_array() || position >= blocks.size() || !blocks[position].is_object()) {
      fail("The event stream sent an event for a content block that never started.");
    }
    return position;
  }

  // Changes `data` itself only for content_block_stop and message_stop, so those events as
  // returned carry the finished block or message.
  void accumulate(std::string_view type, Json& data) {
    if (type == "content_block_delta") {
      const std::size_t index = started_block(data);
      Json& block = content()[index];
      const Json& delta = anthropic_member(data, "delta");
      const std::string_view delta_type = anthropic_text_member(delta, "type");
      if (delta_type == "text_delta") {
        append_text_member(block, "text", anthropic_text_member(delta, "text"));
      } else if (delta_type == "thinking_delta") {
        append_text_member(block, "thinking", anthropic_text_member(delta, "thinking"));
      } else if (delta_type == "signature_delta") {
        // A signature replaces the previous one instead of being appended.
        block["signature"] = anthropic_member(delta, "signature");
      } else if (delta_type == "input_json_delta") {
        // Fragments are only collected here and are parsed into "input" at content_block_stop.
        input_json[index].append(anthropic_text_member(delta, "partial_json"));
      } else if (delta_type == "citations_delta") {
        // Each citation is appended to the block's "citations" array, which is created if absent.
        // Delta types not listed leave the block unchanged.
        Json& citations = block["citations"];
        if (!citations.is_array()) citations = Json::array();
        citations.push_back(anthropic_member(delta, "citation"));
      }
    } else if (type == "content_block_start") {
      const Json& index = anthropic_member(data, "index");
      const Json& block = anthropic_member(data, "content_block");
      // Here the index must be an integer and the block an object, otherwise the stream fails.
      if (!index.is_number_integer() || index.get<std::int64_t>() < 0 || !block.is_object()) {
        fail("The event stream sent a content_block_start event without an index or a block.");
      }
      const auto position = index.get<std::size_t>();
      Json& blocks = content();
      // Blocks start in order: an index past the next one is no stream the interface sends,
      // and taking it would mean making every block in between.
      if (position > blocks.size()) fail("The event stream sent a content_block_start event beyond the next block.");
      // An index equal to the count appends a block, and a lower one restarts that block and
      // clears its fragments. For example, with two blocks, index 2 appends, index 1 replaces and
      // index 3 fails.
      if (position == blocks.size()) {
        blocks.push_back(block);
        input_json.emplace_back();
        has_input_json.push_back(block.contains("input"));
      } else {
        blocks[position] = block;
        input_json[position].clear();
        has_input_json[position] = block.contains("input");
      }
    } else if (type == "content_block_stop") {
      const std::size_t index = started_block(data);
      Json& block = content()[index];
      // Blocks without a starting "input", or with no fragments, keep their starting value.
      if (has_input_json[index] && !input_json[index].empty()) {
        Json input = Json::parse(input_json[index], nullptr, false);
        if (input.is_discarded()) fail("The event stream sent tool input that is not valid JSON.");
        block["input"] = std::move(input);
      }
      // A copy of the finished block is placed into the event returned to the caller.
      data["content_block"] = block;
    } else if (type == "message_start") {
      const Json& started = anthropic_member(data, "message");
      if (!started.is_object()) fail("The event stream sent a message_start event without a message.");
      // The whole accumulated message is replaced by the one the event carries.
      message = started;
      reset_block_state();
    } else if (type == "message_delta") {
      const Json& delta = anthropic_member(data, "delta");
      if (delta.is_object()) {
        // Top-level members such as "stop_reason" are overwritten key by key. A "content" in the
        // delta replaces the blocks, so the per-block state is rebuilt.
        for (const auto& [key, value] : delta.items()) message[key] = value;
        if (delta.contains("content")) reset_block_state();
      }
      const Json& usage = anthropic_member(data, "usage");
      if (usage.is_object()) {
        Json& kept = message["usage"];
        if (!kept.is_object()) kept = Json::object();
        // Usage is merged key by key and null values are skipped. For example "input_tokens" from
        // message_start survives a delta that sends only "output_tokens".
        for (const auto& [key, value] : usage.items()) {
          if (!value.is_null()) kept[key] = value;
        }
      }
    } else if (type == "message_stop") {
      saw_message_stop = true;
      // The finished message moves into the event, and accumulation restarts empty for any message
      // that follows.
      data["message"] = std::move(message);
      message = Json::object();
      reset_block_state();
    }
  }
};

// The special members are defined here, where Impl is a complete type, as the unique_ptr member
// requires.
MessageStream::MessageStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageStream::MessageStream(MessageStream&&) noexcept = default;
MessageStream& MessageStream::operator=(MessageStream&&) noexcept = default;
MessageStream::~MessageStream() = default;

boost::asio::awaitable<std::optional<Json>> MessageStream::next() {
  // Loops only to skip events without data. Once the stream has ended, every further call returns
  // nothing at once.
  while (!impl_->is_ended) {
    bool has_event = false;
    try {
      has_event = co_await impl_->reader.next(impl_->event);
    } catch (const vorn_net::TransportError& error) {
      // Marked ended before the throw so that a later call does not read from a failed stream.
      impl_->is_ended = true;
      raise_anthropic_transport_error(error);
    }
    if (!has_event) break;
    const vorn_net::SseEvent& event = impl_->event;
    if (event.data.empty()) continue;  // keep-alive blocks carry no data
    // Delta events, nearly all of a stream, are read without the general parser; the
    // strict reader of event data is shared with the OpenAI client.
    Json data;
    // The fast reader returns false for data it does not handle; the general parser then runs
    // without exceptions.
    if (!provider_clients::parse_event_data(event.data, data)) data = Json::parse(event.data, nullptr, false);
    if (data.is_discarded() || !data.is_object()) impl_->fail("The event stream sent an event whose data is not a JSON object.");
    // A missing "type" is taken from the SSE event name. A "type" inside the data wins over it.
    if (!data.contains("type") && !event.event.empty()) data["type"] = event.event;
    const std::string type(anthropic_text_member(data, "type"));
    // The status comes from the error type, and the message reads "Error code: 529 - " followed by
    // repr of the data for an overloaded_error. The data itself is moved into the raised error.
    if (type == "error") {
      impl_->is_ended = true;
      impl_->stream.close();
      const Json& error = anthropic_member(data, "error");
      const int status = status_for_error_type(anthropic_text_member(error, "type"));
      std::string message = "Error code: " + std::to_string(status) + " - " + pystyle::repr(data);
      throw RawProviderError(ANTHROPIC_RAW_ERROR_NAMES().status_error(
          status, std::move(message), provider_clients::header_fields(impl_->headers), std::move(data)));
    }
    // Accumulation runs before the event is returned, so stop events already carry their finished
    // block or message.
    impl_->accumulate(type, data);
    co_return data;
  }
  impl_->is_ended = true;
  co_return std::nullopt;
}

bool MessageStream::saw_message_stop() const noexcept { return impl_->saw_message_stop; }
const vorn_net::Headers& MessageStream::headers() const noexcept { return impl_->headers; }
// Marks the stream ended and closes the response stream; next() then returns nothing.
void MessageStream::close() noexcept {
  impl_->is_ended = true;
  impl_->stream.close();
}

// ---------------------------------------------------------------------------------------
// Calls

boost::asio::awaitable<Json> Messages::create(Json body) {
  // "betas" is removed before the stream check. Only a literal true is refused, so "stream": false
  // and non-boolean values are sent in the body.
  const std::optional<std::string> betas = take_betas(body);
  if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
    throw std::invalid_argument("a streamed message is read with stream");
  }
  // Every Messages path carries the "beta=true" query flag.
  auto request = state_->request("POST", "/v1/messages?beta=true", &body, "application/json", betas);
  co_return co_await state_->send_json(std::move(request));
}

boost::asio::awaitable<MessageStream> Messages::stream(Json body) {
  const std::optional<std::string> betas = take_betas(body);
  // Any value the caller set for "stream" is overwritten.
  body["stream"] = true;
  auto request = state_->request("POST", "/v1/messages?beta=true", &body, "text/event-stream", betas);
  // Returns once the status and headers are in. A failing status is raised by open_event_stream
  // under the Anthropic names.
  auto reply = co_await provider_clients::open_event_stream(*state_->transport, std::move(request),
                                                            ANTHROPIC_RAW_ERROR_NAMES(), nullptr);
  // The stream holds its own reference to the shared state.
  co_return MessageStream(std::make_unique<MessageStream::Impl>(state_, std::move(reply)));
}

boost::asio::awaitable<Json> Messages::count_tokens(Json body) {
  const std::optional<std::string> betas = take_betas(body);
  auto request = state_->request("POST", "/v1/messages/count_tokens?beta=true", &body, "application/json", betas);
  co_return co_await state_->send_json(std::move(request));
}

namespace {

// A null query gives an empty string, and null entries are skipped. Strings go in as they are,
// while integers and booleans go in by dump; any other value throws. Both key and value are
// percent-encoded, so {"after_id":"a b","limit":20} gives "?after_id=a%20b&limit=20".
std::string anthropic_batch_query(const Json& query) {
  std::string out;
  if (query.is_null()) return out;
  if (!query.is_object()) throw std::invalid_argument("an Anthropic list query must be an object");
  for (const auto& [key, value] : query.items()) {
    if (value.is_null()) continue;
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_integer() || value.is_boolean()) {
      text = value.dump();
    } else {
      throw std::invalid_argument("Anthropic query entry '" + key + "' must be a text, a whole number or a truth value");
    }
    // The first entry opens the query with '?' and each later one adds '&'.
    out += out.empty() ? "?" : "&";
    out += percent_encode_segment(key) + "=" + percent_encode_segment(text);
  }
  return out;
}

// The id is percent-encoded, so a "/" inside it cannot add path segments. The tail is appended
// unencoded.
std::string anthropic_batch_path(std::string_view batch_id, std::string_view tail = {}) {
  if (batch_id.empty()) throw std::invalid_argument("an Anthropic batch id must not be empty");
  return "/v1/messages/batches/" + percent_encode_segment(batch_id) + std::string(tail);
}

}  // namespace

boost::asio::awaitable<Json> MessageBatches::create(Json body) {
  if (!body.is_object()) throw std::invalid_argument("an Anthropic batch body must be a JSON object");
  const std::optional<std::string> betas = take_betas(body);
  // The four control members are copied out before being erased, because only the remaining
  // members are sent.
  Json extra_headers = body.contains("extra_headers") ? body["extra_headers"] : Json();
  Json extra_query = body.contains("extra_query") ? body["extra_query"] : Json();
  Json extra_body = body.contains("extra_body") ? body["extra_body"] : Json();
  Json timeout = body.contains("timeout") ? body["timeout"] : Json();
  for (const char* key : {"extra_headers", "extra_query", "extra_body", "timeout"}) body.erase(key);
  // "extra_body" entries overwrite body members of the same name. They are merged after "betas"
  // has been taken, so a "betas" given there stays in the sent body.
  if (extra_body.is_object()) {
    for (auto& [key, value] : extra_body.items()) body[key] = value;
  } else if (!extra_body.is_null()) {
    throw std::invalid_argument("Anthropic 'extra_body' must be an object");
  }
  std::string path = "/v1/messages/batches" + anthropic_batch_query(extra_query);
  // With query entries the flag is appended with '&', otherwise it opens the query with '?'.
  path += path.find('?') == std::string::npos ? "?beta=true" : "&beta=true";
  auto request = state_->request("POST", path, &body, "application/json", betas);
  // These headers are set after the request is built, so they override the default headers, the
  // key and the beta header.
  if (extra_headers.is_object()) {
    for (const auto& [name, value] : extra_headers.items()) {
      if (!value.is_string()) throw std::invalid_argument("Anthropic 'extra_headers' values must be texts");
      request.headers.set(name, value.get<std::string>());
    }
  } else if (!extra_headers.is_null()) {
    throw std::invalid_argument("Anthropic 'extra_headers' must be an object");
  }
  if (!timeout.is_null()) {
    // `!(x > 0)` rejects zero, negative numbers and NaN. For example 30 gives 30-second steps,
    // while 0 throws.
    if (!timeout.is_number() || timeout.is_boolean() || !(timeout.get<double>() > 0)) {
      throw std::invalid_argument("Anthropic 'timeout' must be a positive number of seconds");
    }
    request.timeouts = provider_clients::each_step_timeouts(timeout.get<double>());
  }
  co_return co_await state_->send_json(std::move(request));
}

boost::asio::awaitable<Json> MessageBatches::retrieve(std::string batch_id) {
  // The id check and encoding of anthropic_batch_path apply, and no beta header is sent.
  auto request = state_->request("GET", anthropic_batch_path(batch_id, "?beta=true"), nullptr, "application/json",
                                 std::nullopt);
  co_return co_await state_->send_json(std::move(request));
}

// The body is returned as raw text without JSON parsing, and the Accept header asks for binary.
boost::asio::awaitable<std::string> MessageBatches::results(std::string batch_id) {
  // Always the results path of this client's endpoint: a URL from the reply is not followed,
  // so the key never goes to another host.
  auto request = state_->request("GET", anthropic_batch_path(batch_id, "/results?beta=true"), nullptr,
                                 "application/binary", std::nullopt);
  vorn_net::Response response;
  try {
    response = co_await state_->transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_anthropic_transport_error(error);
  }
  // A failing status is raised with the body text, as in send_json.
  if (!response.is_success()) raise_anthropic_status_error(response.status, response.headers, response.body);
  co_return std::move(response.body);
}

boost::asio::awaitable<Json> MessageBatches::list(Json query) {
  // Follows the same query rules as create; a null query lists with only the beta flag.
  std::string path = "/v1/messages/batches" + anthropic_batch_query(query);
  path += path.find('?') == std::string::npos ? "?beta=true" : "&beta=true";
  auto request = state_->request("GET", path, nullptr, "application/json", std::nullopt);
  co_return co_await state_->send_json(std::move(request));
}

boost::asio::awaitable<Json> MessageBatches::cancel(std::string batch_id) {
  // Sends a POST without a body.
  auto request = state_->request("POST", anthropic_batch_path(batch_id, "/cancel?beta=true"), nullptr,
                                 "application/json", std::nullopt);
  co_return co_await state_->send_json(std::move(request));
}

boost::asio::awaitable<Json> Models::retrieve(std::string_view model) {
  // Unlike the Messages and batch paths, this path carries no beta flag.
  auto request = state_->request("GET", "/v1/models/" + percent_encode_segment(model), nullptr, "application/json",
                                 std::nullopt);
  co_return co_await state_->send_json(std::move(request));
}

namespace detail {

// Builds a bodyless request with the same headers, closed check and time-outs as every call here.
vorn_net::Request make_request(const ClientState& state, std::string method, std::string_view path,
                               std::string_view accept, std::optional<std::string> betas) {
  return state.request(std::move(method), path, nullptr, accept, betas);
}

boost::asio::awaitable<Json> send_for_json(ClientState& state, vorn_net::Request request) {
  co_return co_await state.send_json(std::move(request));
}

// Like results(): raw text back, with transport failures and failing statuses turned into
// Anthropic raw errors.
boost::asio::awaitable<std::string> send_for_body(ClientState& state, vorn_net::Request request) {
  vorn_net::Response response;
  try {
    response = co_await state.transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_anthropic_transport_error(error);
  }
  if (!response.is_success()) raise_anthropic_status_error(response.status, response.headers, response.body);
  co_return std::move(response.body);
}

std::string path_segment(std::string_view id) {
  if (id.empty()) throw std::invalid_argument("an Anthropic resource id must not be empty");
  std::string segment = percent_encode_segment(id);
  // "." and ".." consist of unreserved characters, so they survive encoding and would change the
  // path once resolved; they are refused here.
  if (segment == "." || segment == "..") throw std::invalid_argument("an Anthropic resource id must not be '.' or '..'");
  return segment;
}

// Same rules as the batch query, shared with callers outside this file.
std::string query_string(const Json& query) { return anthropic_batch_query(query); }

// Callers report replies they cannot use as Anthropic connection errors.
[[noreturn]] void raise_malformed_reply(std::string message) { raise_anthropic_connection_error(std::move(message)); }

}  // namespace detail

namespace {

// The key is resolved once, at construction. The plain copy is dropped so that only the secret
// form remains, and the caller's HttpClient is moved into the transport.
std::shared_ptr<ClientState> make_anthropic_state(AnthropicClientOptions options) {
  auto state = std::make_shared<ClientState>();
  std::optional<std::string> key =
      provider_clients::key_or_environment(std::move(options.api_key), options.base_url, ANTHROPIC_DEFAULT_URL, kAnthropicKeyVariable.data());
  if (key) state->api_key.emplace(std::move(*key));
  options.api_key.reset();  // kept only as a secret
  state->transport = provider_clients::ClientTransport(std::move(options.http_client));
  options.http_client.reset();
  state->options = std::move(options);
  return state;
}

}  // namespace

// `beta` and `models` get the same state pointer, so they share one key, one transport and one
// closed flag.
AsyncAnthropic::AsyncAnthropic(AnthropicClientOptions options)
    : state_(make_anthropic_state(std::move(options))), beta(state_), models(state_) {}

AsyncAnthropic::~AsyncAnthropic() {
  // Calls close_own on the transport. A MessageStream still holding the state keeps the
  // ClientState object itself alive.
  state_->transport.close_own();
}

const std::string& AsyncAnthropic::base_url() const noexcept { return state_->options.base_url; }
bool AsyncAnthropic::has_api_key() const noexcept { return state_->api_key.has_value(); }

void AsyncAnthropic::close() {
  // The flag is set before the transport is closed, so new requests throw from then on.
  state_->is_closed = true;
  state_->transport.close_own();
}

bool AsyncAnthropic::is_closed() const noexcept { return state_->is_closed; }

}  // namespace provider_clients::anthropic
