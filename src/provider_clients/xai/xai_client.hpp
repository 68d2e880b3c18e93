#pragma once
// The client of xAI's public REST interface that the xAI invoker calls: the shape of the
// provider's asynchronous client (`chat`, `image`, `models`), over our transport.
//
//   auto options = provider_clients::xai::XAIClientOptions::from_client_params(
//       {{"api_key", key}, {"timeout", 30.0}, {"channel_options", {{"grpc.enable_retries", 0}}}});
//   provider_clients::xai::AsyncClient client(std::move(options));
//
//   Json body = {{"model", "grok-4"}, {"messages", ...}, {"tools", ...}, {"reasoning_effort", "low"}};
//   Json response = co_await client.chat.sample(body);       // the response view below
//
//   auto stream = co_await client.chat.stream(body);          // "stream": true is added
//   while (co_await stream.next()) use(stream.response(), stream.chunk());
//
//   Json image = co_await client.image.sample({{"model", "grok-2-image"}, {"prompt", "a cat"},
//                                              {"image_format", "base64"}});   // {"base64": "data:image/jpeg;base64,..."}
//   Json info = co_await client.models.get_language_model("grok-4");            // holds "max_prompt_length"
//
// A chat completion is handed out as a response view, the members the invoker reads:
//   "content" (text or null), "reasoning_content" (text or null), "tool_calls" (list of
//   {"id", "type", "function": {"name", "arguments"}}), "citations" (list of URL texts),
//   "usage" (null or {"prompt_tokens", "completion_tokens", "reasoning_tokens",
//   "cached_prompt_text_tokens"}), "tool_outputs" (list; empty when the reply has none) and
//   "_choice" (null or {"finish_reason"}).
// A streamed chunk is handed out as {"content", "reasoning_content", "choices": [{"tool_calls"}]}
// beside the response view accumulated up to it.
//
// The client never retries: "channel_options" may only switch retries off. A failing
// status, a time-out, a broken connection, a malformed reply or chunk, an "error" inside a
// stream and a stream cut before its end marker are thrown as a `RawProviderError` named by
// the xAI strategy's raw-error names (an RPC error whose `code` is the gRPC status the
// failure stands for); the key appears in no error text. Cancellation passes through.
//
// Key rule: with no "api_key", `XAI_API_KEY` is read only when the base URL is the default
// xAI endpoint, so the key never travels to another server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/common/client_handle.hpp"

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::xai {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view XAI_DEFAULT_URL = "https://api.x.ai/v1";
inline constexpr std::string_view XAI_KEY_VARIABLE = "XAI_API_KEY";

struct XAIClientOptions {
  // Absent: `XAI_API_KEY` at the default endpoint, no key elsewhere.
  std::optional<std::string> api_key;
  std::string base_url = std::string(XAI_DEFAULT_URL);
  // Each connect, read and write step of a request (seconds); the transport's default when absent.
  std::optional<double> timeout;
  // The caller's transport, shared and never closed by this client.
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // The options of an invoker's client parameters ("api_key", "base_url", "timeout",
  // "channel_options"). std::invalid_argument for an unknown key, a value of the wrong type,
  // a non-positive timeout, or a channel option other than ["grpc.enable_retries", 0]: this
  // client makes no retries of its own.
  static XAIClientOptions from_client_params(const Json& params);
};

struct ClientState;

// One streamed chat: (response, chunk) pairs.
class ChatStream {
 public:
  struct Impl;
  explicit ChatStream(std::unique_ptr<Impl> impl);
  ChatStream(ChatStream&&) noexcept;
  ChatStream& operator=(ChatStream&&) noexcept;
  ~ChatStream();

  // Reads the next chunk; false once the end marker came. A chunk that is not a JSON object
  // or not a chat chunk, an "error" member, and a body that ends without the end marker are
  // raw errors.
  boost::asio::awaitable<bool> next();
  // The response view accumulated up to the last chunk read, and that chunk's view; valid
  // until the next call of `next`.
  const Json& response() const noexcept;
  const Json& chunk() const noexcept;
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

class Chat {
 public:
  explicit Chat(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /chat/completions; the response view. std::invalid_argument when the body is not
  // an object or asks for a stream.
  boost::asio::awaitable<Json> sample(Json body);
  // POST /chat/completions with "stream": true; returns once the reply's headers are in.
  boost::asio::awaitable<ChatStream> stream(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

class Image {
 public:
  explicit Image(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /images/generations. "image_format" "base64" (the default) asks for "b64_json" and
  // gives {"base64": data URL}; "url" gives {"url": ...}. "revised_prompt" is kept when sent.
  boost::asio::awaitable<Json> sample(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

class Models {
 public:
  explicit Models(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // GET /language-models/{name} and /image-generation-models/{name}; the model description,
  // which must hold an integer "max_prompt_length". The name is percent-encoded.
  boost::asio::awaitable<Json> get_language_model(std::string_view name);
  boost::asio::awaitable<Json> get_image_generation_model(std::string_view name);

 private:
  std::shared_ptr<ClientState> state_;
};

// The Files interface. File objects are handed out as {"id", "filename", "size",
// "created_at"} (the size read from "size", "bytes" or "size_bytes", whichever the reply has).
class Files {
 public:
  explicit Files(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /files, one multipart part "file" named `filename`.
  boost::asio::awaitable<Json> upload(std::string data, std::string filename);
  // GET /files; {"data": [file objects]} as one response holds them.
  boost::asio::awaitable<Json> list();
  // GET /files/{id}.
  boost::asio::awaitable<Json> get(std::string file_id);
  // GET /files/{id}/content; the bytes.
  boost::asio::awaitable<std::string> content(std::string file_id);
  // DELETE /files/{id}; the reply ({"id", "deleted"}).
  boost::asio::awaitable<Json> delete_(std::string file_id);

 private:
  std::shared_ptr<ClientState> state_;
};

// `base_url()`, `has_api_key()`, `close()` and `is_closed()` come from `ClientHandle`.
class AsyncClient : public ClientHandle {
 public:
  explicit AsyncClient(XAIClientOptions options);

  Chat chat;
  Image image;
  Models models;
  Files files;

 private:
  explicit AsyncClient(const std::shared_ptr<ClientState>& state);
};

// The response view of a chat completion; a raw error when the reply is no chat completion.
Json response_view(const Json& completion);

}  // namespace provider_clients::xai
