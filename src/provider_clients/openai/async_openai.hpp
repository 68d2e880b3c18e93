#pragma once
// The client of the OpenAI Responses and Chat Completions interfaces that the OpenAI
// invokers call: the shape of the provider's asynchronous client, over our transport.
//
//   auto options = provider_clients::openai::OpenAIClientOptions::from_client_kwargs(
//       {{"api_key", key}, {"base_url", "https://api.openai.com/v1"}, {"timeout", 30.0}, {"max_retries", 0}});
//   provider_clients::openai::AsyncOpenAI client(std::move(options));
//
//   Json request = {{"model", "gpt-x"}, {"input", "Hi"}};
//   Json response = co_await client.responses.create(request);          // the Response object
//   std::string body = co_await client.responses.create_body(request);  // its text, read by the caller
//
//   auto events = co_await client.responses.create_stream(request);     // "stream": true is added
//   while (auto event = co_await events.next()) handle((*event)["type"], *event);
//   // or, reading delta events without building them (see stream_event.hpp):
//   StreamEvent event;
//   while (co_await events.next(event)) handle(event.type(), event.delta());
//   // (`events.take_ready(event)` first reads an event already at hand without a coroutine)
//   if (!events.saw_terminal_event()) ...                                // the caller decides
//
//   Json count = co_await client.responses.input_tokens.count(request); // {"input_tokens": 12, ...}
//   auto vectors = co_await client.embeddings.create({{"model", "m"}, {"input", {"a"}}});  // see embeddings.hpp
//
//   Json file = co_await client.files.create(jsonl_bytes, "batch");     // multipart upload; {"id": "file-1", ...}
//   Json batch = co_await client.batches.create({{"input_file_id", file["id"]},
//                                                {"endpoint", "/v1/responses"}, {"completion_window", "24h"}});
//   batch = co_await client.batches.retrieve(batch["id"]);               // {"status": "in_progress", ...}
//   Json page = co_await client.batches.list({{"after", last_id}});      // {"data": [...], "has_more": ...}
//   std::string output = co_await client.files.content(batch["output_file_id"]);
//   Json decision = co_await client.decisions.create(body);           // see decisions.hpp
//   client.close();
//
// The request body goes out as given; the client adds only the path, the content type,
// `Authorization: Bearer <key>` (when there is a key) and the stream switch. It never
// retries. A failing status, a time-out or a broken connection is thrown as a
// `RawProviderError` named as the OpenAI library names it ("openai.RateLimitError",
// "openai.APITimeoutError", ...), carrying the status, the redacted response headers and
// the body; the key appears in no error text. Cancellation passes through untouched.
//
// Key rule: with no `api_key`, `OPENAI_API_KEY` is read only when the base URL is the
// default OpenAI endpoint, so the OpenAI key never travels to another server; any other
// endpoint without a key gets no Authorization header.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/openai/chat_completions.hpp"
#include "provider_clients/openai/decisions.hpp"
#include "provider_clients/openai/embeddings.hpp"

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::openai {

using Json = nlohmann::ordered_json;

struct OpenAIClientOptions {
  // Absent: `OPENAI_API_KEY` at the default endpoint, no key elsewhere.
  std::optional<std::string> api_key;
  std::string base_url = "https://api.openai.com/v1";
  // Each connect, read and write step of a request (seconds); the transport's default when absent.
  std::optional<double> timeout;
  // Sent with every request; an `Authorization` field here replaces the Bearer key.
  vorn_net::Headers default_headers;
  // The `OpenAI-Organization` and `OpenAI-Project` headers.
  std::optional<std::string> organization;
  std::optional<std::string> project;
  // The caller's transport, shared and never closed by this client; a client of our own
  // when absent.
  std::shared_ptr<vorn_net::HttpClient> http_client;
  // How often the client itself sends a JSON request again after a connection failure, a
  // time-out or a 408, 409, 429 or 5xx reply (an "x-should-retry" header decides first),
  // waiting the reply's retry-after hint of up to 60 s or else 0.5 s doubled per retry (at
  // most 8 s, less up to a quarter at random). 0: every retry is the invoker's.
  int max_retries = 0;

  // The options of an invoker's `client_kwargs` ("api_key", "base_url", "timeout",
  // "max_retries", "default_headers", "organization", "project"). std::invalid_argument for
  // an unknown key, a value of the wrong type or a negative timeout, and for a "max_retries"
  // other than 0 unless `retries` allows the client its own (then a whole number of 0 or more).
  static OpenAIClientOptions from_client_kwargs(const Json& kwargs,
                                                ClientRetries retries = ClientRetries::REFUSED);
};

struct ClientState;
class StreamEvent;

// The events of one streamed reply, each the JSON of one typed event ("response.created",
// "response.output_text.delta", ..., "response.completed").
class ResponseEventStream {
 public:
  struct Impl;
  explicit ResponseEventStream(std::unique_ptr<Impl> impl);
  ResponseEventStream(ResponseEventStream&&) noexcept;
  ResponseEventStream& operator=(ResponseEventStream&&) noexcept;
  ~ResponseEventStream();

  // The next event, or nothing once the reply has ended. An event without "type" takes the
  // SSE block's event name. A body that is not an event stream, or an event whose data is
  // not a JSON object, is an "openai.APIConnectionError".
  boost::asio::awaitable<std::optional<Json>> next();
  // The same event read into `event` (reused from call to call), its JSON built only when
  // the caller asks for it; false once the reply has ended. Errors as `next()`.
  boost::asio::awaitable<bool> next(StreamEvent& event);
  // An event already read off the connection, read into `event` without waiting (and without
  // a coroutine): true when `event` was filled; false when `next(event)` must be awaited (no
  // complete event is at hand, or the reply has ended). Errors as `next()`.
  bool take_ready(StreamEvent& event);
  // Whether "response.completed", "response.incomplete", "response.failed" or "error" came.
  bool saw_terminal_event() const noexcept;
  // The response headers, credentials redacted (x-request-id, rate-limit fields, ...).
  const vorn_net::Headers& headers() const noexcept;
  // Drops the connection; `next` then reports the end.
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

class InputTokens {
 public:
  explicit InputTokens(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /responses/input_tokens; the reply object, which holds "input_tokens".
  boost::asio::awaitable<Json> count(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

class Responses {
 public:
  explicit Responses(std::shared_ptr<ClientState> state);
  // POST /responses; the Response object. std::invalid_argument when the body is not an
  // object or asks for a stream.
  boost::asio::awaitable<Json> create(Json body);
  // The same call, giving the reply's body as it came, for a caller that reads it itself
  // (see response_reply.hpp); `read_reply` reads it as `create` does. Errors as `create`.
  boost::asio::awaitable<std::string> create_body(Json body);
  // The Response object of a reply body, as `create` reads it; "openai.APIConnectionError"
  // when the body is no JSON object.
  static Json read_reply(std::string_view body);
  // POST /responses with "stream": true; returns once the reply's headers are in.
  boost::asio::awaitable<ResponseEventStream> create_stream(Json body);

  InputTokens input_tokens;

 private:
  std::shared_ptr<ClientState> state_;
};

// The Files interface, as far as batches use it. Ids go into the path percent-encoded, so
// an id is always one path segment.
class Files {
 public:
  explicit Files(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /files as multipart/form-data ("purpose", then "file" named `filename`); the File object.
  boost::asio::awaitable<Json> create(std::string content, std::string purpose, std::string filename);
  boost::asio::awaitable<Json> create(std::string content, std::string purpose);
  // GET /files/{id}/content; the file's bytes.
  boost::asio::awaitable<std::string> content(std::string file_id);
  // DELETE /files/{id}; the deletion record.
  boost::asio::awaitable<Json> remove(std::string file_id);
  // POST /files with the file part named `filename` and typed `mime_type` (an empty type is
  // sent as application/octet-stream); the File object.
  boost::asio::awaitable<Json> upload(std::string content, std::string purpose, std::string filename,
                                      std::string mime_type);
  // GET /files, every page (following "after" while "has_more"); the File objects in order.
  boost::asio::awaitable<std::vector<Json>> list();
  // GET /files/{id}; the File object.
  boost::asio::awaitable<Json> retrieve(std::string file_id);

 private:
  std::shared_ptr<ClientState> state_;
};

// The files of one vector store.
class VectorStoreFiles {
 public:
  explicit VectorStoreFiles(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /vector_stores/{id}/files with "file_id" and the further entries of `extra`; the
  // vector-store file ("status", "last_error", ...).
  boost::asio::awaitable<Json> create(std::string vector_store_id, std::string file_id, Json extra);
  // GET /vector_stores/{id}/files/{file_id}.
  boost::asio::awaitable<Json> retrieve(std::string vector_store_id, std::string file_id);
  // DELETE /vector_stores/{id}/files/{file_id}: the file leaves the store (it stays a file).
  boost::asio::awaitable<Json> remove(std::string vector_store_id, std::string file_id);

 private:
  std::shared_ptr<ClientState> state_;
};

// The Vector Stores interface.
class VectorStores {
 public:
  explicit VectorStores(std::shared_ptr<ClientState> state) : files(state), state_(std::move(state)) {}
  VectorStoreFiles files;
  // POST /vector_stores with `body` as it is; the vector store.
  boost::asio::awaitable<Json> create(Json body);
  // GET /vector_stores; one page {"data", "has_more", ...}.
  boost::asio::awaitable<Json> list();
  // DELETE /vector_stores/{id}; the deletion record.
  boost::asio::awaitable<Json> remove(std::string vector_store_id);

 private:
  std::shared_ptr<ClientState> state_;
};

// The Batch interface.
class Batches {
 public:
  explicit Batches(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /batches; the Batch object. std::invalid_argument when the body is not an object.
  boost::asio::awaitable<Json> create(Json body);
  // GET /batches/{id}.
  boost::asio::awaitable<Json> retrieve(std::string batch_id);
  // GET /batches with the query's entries ("after", "limit"); one page: {"data", "has_more", "last_id"}.
  boost::asio::awaitable<Json> list(Json query);
  // POST /batches/{id}/cancel; the Batch object.
  boost::asio::awaitable<Json> cancel(std::string batch_id);

 private:
  std::shared_ptr<ClientState> state_;
};

class AsyncOpenAI {
 public:
  // Throws a "openai.OpenAIError" raw error when the default endpoint is used and no key is
  // given or found in `OPENAI_API_KEY`.
  explicit AsyncOpenAI(OpenAIClientOptions options);
  ~AsyncOpenAI();
  AsyncOpenAI(const AsyncOpenAI&) = delete;
  AsyncOpenAI& operator=(const AsyncOpenAI&) = delete;

  // The base URL as given.
  const std::string& base_url() const noexcept;
  bool has_api_key() const noexcept;
  // Closes the client's own transport (a caller's transport stays open). Later calls throw
  // std::logic_error.
  void close();
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<ClientState> state_;

 public:
  Responses responses;
  // The Chat Completions interface (`chat.completions.create`), served by every compatible
  // endpoint.
  Chat chat;
  Files files;
  Batches batches;
  VectorStores vector_stores;
  // The Decisions interface (`decisions.create`).
  Decisions decisions;
  // The Embeddings interface (`embeddings.create`).
  Embeddings embeddings;
};

}  // namespace provider_clients::openai
