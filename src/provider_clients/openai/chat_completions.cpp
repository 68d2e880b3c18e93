/*
 * Sends Chat Completions requests and reads streamed replies chunk by chunk. Both `create` and
 * `create_stream` first pass the body through `merge_extra_body`. `create` refuses a body that
 * asks for a stream and posts through the shared state's `post_json`. `create_stream` forces
 * "stream": true, opens an event stream and wraps it, with the shared `ClientState`, in an `Impl`.
 * `next_chunk` pulls SSE events into the reused event and chunk, and ends the stream on a
 * transport failure or on data that is not an object.
 */
#include "provider_clients/openai/chat_completions.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "provider_clients/openai/client_state.hpp"
#include "provider_clients/common/event_data.hpp"

namespace provider_clients::openai {

namespace chat_detail {

constexpr std::string_view kChatCompletionsPath = "/chat/completions";
constexpr std::string_view kExtraBody = "extra_body";
constexpr std::string_view kDoneSentinel = "[DONE]";

}  // namespace chat_detail

// Example: {"model": "m", "extra_body": {"model": "n", "x": 1}} becomes {"model": "n", "x": 1}. A
// null "extra_body" is simply dropped.
Json merge_extra_body(Json body) {
  if (!body.is_object()) throw std::invalid_argument("a Chat Completions request body must be a JSON object");
  const auto found = body.find(chat_detail::kExtraBody);
  if (found == body.end()) return body;
  Json extra = std::move(*found);
  body.erase(found);
  if (extra.is_null()) return body;
  if (!extra.is_object()) throw std::invalid_argument("'extra_body' must be a JSON object");
  // Same-named members are overwritten where they stand, because ordered_json keeps key order; new
  // keys are appended at the end.
  for (auto& [key, value] : extra.items()) body[key] = std::move(value);
  return body;
}

struct ChatCompletionStream::Impl {
  Impl(std::shared_ptr<ClientState> owner, vorn_net::ResponseStream reply)
      : state(std::move(owner)), stream(std::move(reply)), reader(stream), headers(stream.headers().redacted()) {}

  std::shared_ptr<ClientState> state;  // keeps the transport alive while the stream is read
  vorn_net::ResponseStream stream;
  vorn_net::SseReader reader;
  vorn_net::Headers headers;
  vorn_net::SseEvent event;  // read into again and again, so its strings are reused
  Json chunk;                // likewise
  // `saw_done` is set once "[DONE]" arrives; `is_ended` is set once nothing more will be handed
  // out.
  bool saw_done = false;
  bool is_ended = false;
};

ChatCompletionStream::ChatCompletionStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatCompletionStream::ChatCompletionStream(ChatCompletionStream&&) noexcept = default;
ChatCompletionStream& ChatCompletionStream::operator=(ChatCompletionStream&&) noexcept = default;
ChatCompletionStream::~ChatCompletionStream() = default;

boost::asio::awaitable<std::optional<Json>> ChatCompletionStream::next() {
  const Json* chunk = co_await next_chunk();
  if (chunk == nullptr) co_return std::nullopt;
  // The stream's own chunk is moved out, so the caller owns it; the next read fills that chunk
  // anew.
  co_return std::move(impl_->chunk);
}

boost::asio::awaitable<const Json*> ChatCompletionStream::next_chunk() {
  while (!impl_->is_ended) {
    bool has_event = false;
    try {
      // On a transport failure the stream is marked ended before the OpenAI-named error is raised,
      // so a later call returns null instead of reading a broken connection.
      has_event = co_await impl_->reader.next(impl_->event);
    } catch (const vorn_net::TransportError& error) {
      impl_->is_ended = true;
      detail::raise_transport_error(error);
    }
    // The body has ended: the loop falls through, marks the stream ended and returns null.
    if (!has_event) break;
    const vorn_net::SseEvent& event = impl_->event;
    // Keep-alive and processing comments carry no data. After "[DONE]" the body is read to
    // its end, so the connection can serve the next call, and nothing further is handed out.
    if (event.data.empty() || impl_->saw_done) continue;
    if (event.data == chat_detail::kDoneSentinel) {
      impl_->saw_done = true;
      continue;
    }
    Json& chunk = impl_->chunk;
    // The reusing parse fills the existing chunk in place. When it returns false, a full parse
    // with exceptions off turns bad JSON into a discarded value.
    if (!parse_event_data_reusing(event.data, chunk)) chunk = Json::parse(event.data, nullptr, false);
    // Data such as an array or plain text closes the connection and resets the chunk to null
    // before the error is raised.
    if (chunk.is_discarded() || !chunk.is_object()) {
      impl_->is_ended = true;
      impl_->stream.close();
      chunk = nullptr;
      detail::raise_connection_error("The event stream sent a chunk whose data is not a JSON object.");
    }
    co_return &chunk;
  }
  impl_->is_ended = true;
  co_return nullptr;
}

bool ChatCompletionStream::saw_done() const noexcept { return impl_->saw_done; }
const vorn_net::Headers& ChatCompletionStream::headers() const noexcept { return impl_->headers; }
void ChatCompletionStream::close() noexcept {
  impl_->is_ended = true;
  impl_->stream.close();
}

boost::asio::awaitable<Json> ChatCompletions::create(Json body) {
  body = merge_extra_body(std::move(body));
  // Only a boolean true is refused here; "stream": false or a non-boolean value is posted as
  // given.
  if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
    throw std::invalid_argument("a streamed completion is read with create_stream");
  }
  co_return co_await state_->post_json(chat_detail::kChatCompletionsPath, body);
}

boost::asio::awaitable<ChatCompletionStream> ChatCompletions::create_stream(Json body) {
  body = merge_extra_body(std::move(body));
  // Overwrites any "stream" value the caller set.
  body["stream"] = true;
  auto request = state_->request("POST", chat_detail::kChatCompletionsPath, &body, "text/event-stream");
  auto reply = co_await state_->open_event_stream(std::move(request));
  // The copied `state_` keeps the transport alive for as long as the stream is read.
  co_return ChatCompletionStream(std::make_unique<ChatCompletionStream::Impl>(state_, std::move(reply)));
}

}  // namespace provider_clients::openai
