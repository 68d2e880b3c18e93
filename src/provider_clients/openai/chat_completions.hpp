#pragma once
// The Chat Completions interface of the OpenAI client (`client.chat.completions`), which
// every Chat-Completions-compatible endpoint speaks (DeepSeek, OpenRouter, Groq, a local
// server, ...): one client for all of them, the endpoint named by the base URL.
//
//   Json request = {{"model", "m"}, {"messages", messages}, {"extra_body", {{"thinking", {{"type", "enabled"}}}}}};
//   Json completion = co_await client.chat.completions.create(request);     // "thinking" sent at the top level
//
//   auto chunks = co_await client.chat.completions.create_stream(request);   // "stream": true is added
//   while (auto chunk = co_await chunks.next()) handle(*chunk);
//   while (const Json* chunk = co_await chunks.next_chunk()) handle(*chunk);   // reused, valid until the next call
//   if (!chunks.saw_done()) ...                                               // cut before "[DONE]"
//
// "extra_body" is taken out of the body and its members are written at the body's top
// level, replacing same-named members, as the provider library does with that keyword. The
// client never retries; failures are raised as the OpenAI library names them (the
// OpenAI and OpenRouter extraction strategies read those names).

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"

namespace provider_clients::openai {

using Json = nlohmann::ordered_json;
struct ClientState;

// The chunks of one streamed completion, each a JSON object ("chat.completion.chunk").
class ChatCompletionStream {
 public:
  struct Impl;
  explicit ChatCompletionStream(std::unique_ptr<Impl> impl);
  ChatCompletionStream(ChatCompletionStream&&) noexcept;
  ChatCompletionStream& operator=(ChatCompletionStream&&) noexcept;
  ~ChatCompletionStream();

  // The next chunk, or nothing once the stream has ended ("[DONE]" or the end of the body).
  // A chunk whose data is not a JSON object is an "openai.APIConnectionError".
  boost::asio::awaitable<std::optional<Json>> next();
  // The same, read into the stream's own chunk, which the next call overwrites: chunks of
  // one shape are then read without allocating. Null once the stream has ended.
  boost::asio::awaitable<const Json*> next_chunk();
  // Whether the "[DONE]" sentinel came: a stream that ends without it was cut.
  bool saw_done() const noexcept;
  // The response headers, credentials redacted.
  const vorn_net::Headers& headers() const noexcept;
  // Drops the connection; `next` then reports the end.
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

class ChatCompletions {
 public:
  explicit ChatCompletions(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /chat/completions; the completion object. std::invalid_argument when the body is
  // not an object, asks for a stream, or carries an "extra_body" that is not an object.
  boost::asio::awaitable<Json> create(Json body);
  // POST /chat/completions with "stream": true; returns once the reply's headers are in.
  boost::asio::awaitable<ChatCompletionStream> create_stream(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

class Chat {
 public:
  explicit Chat(std::shared_ptr<ClientState> state) : completions(std::move(state)) {}
  ChatCompletions completions;
};

// The body as sent: "extra_body" members moved to the top level (std::invalid_argument when
// it is present and neither null nor an object).
Json merge_extra_body(Json body);

}  // namespace provider_clients::openai
