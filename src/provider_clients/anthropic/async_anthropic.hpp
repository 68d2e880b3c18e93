#pragma once
// The client of the Anthropic Messages interface that the Anthropic invoker calls: the shape
// of the provider's asynchronous client (`beta.messages`, `models`), over our transport.
//
//   auto options = provider_clients::anthropic::AnthropicClientOptions::from_client_kwargs(
//       {{"api_key", key}, {"timeout", 30.0}, {"max_retries", 0}});
//   provider_clients::anthropic::AsyncAnthropic client(std::move(options));
//
//   Json body = {{"model", "claude-x"}, {"max_tokens", 1024}, {"messages", ...}, {"betas", {"files-api-2025-04-14"}}};
//   Json message = co_await client.beta.messages.create(body);        // the finished Message
//
//   auto stream = co_await client.beta.messages.stream(body);         // "stream": true is added
//   while (auto event = co_await stream.next()) handle(*event);
//   // a "content_block_stop" event carries the finished block under "content_block", a
//   // "message_stop" event the finished message under "message"
//
//   Json count = co_await client.beta.messages.count_tokens(body);    // {"input_tokens": 12}
//   Json model = co_await client.models.retrieve("claude-x");         // the model description
//
//   Json batch = co_await client.beta.messages.batches.create({{"requests", ...}, {"betas", ...}});
//   batch = co_await client.beta.messages.batches.retrieve(batch["id"]);  // "processing_status"
//   std::string lines = co_await client.beta.messages.batches.results(batch["id"]);  // JSON Lines
//   Json page = co_await client.beta.messages.batches.list({{"after_id", last}});
//   co_await client.beta.messages.batches.cancel(batch["id"]);
//
//   Json file = co_await client.beta.files.upload("notes.txt", bytes, "text/plain");
//   std::string content = co_await client.beta.files.download(file["id"]);
//   Json skill = co_await client.beta.skills.create({{"pdf-tools/SKILL.md", markdown}}, {{"display_title", "PDF"}});
//   Json page = co_await client.beta.skills.versions.list(skill["id"]);   // {"data", "has_more", "next_page"}
//
// Every request carries `x-api-key` (when there is a key) and `anthropic-version`; a body's
// "betas" list leaves the body and becomes the `anthropic-beta` header. The client never
// retries. A failing status, a time-out, a broken connection and an "error" event inside a
// stream are thrown as a `RawProviderError` named as the Anthropic library names them
// ("anthropic.RateLimitError", "anthropic.OverloadedError", ...), carrying the status, the
// redacted response headers and the body; the key appears in no error text. Cancellation
// passes through untouched.
//
// Key rule: with no `api_key`, `ANTHROPIC_API_KEY` is read only when the base URL is the
// default Anthropic endpoint, so the key never travels to another server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/common/client_handle.hpp"

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::anthropic {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view ANTHROPIC_DEFAULT_URL = "https://api.anthropic.com";
inline constexpr std::string_view ANTHROPIC_API_VERSION = "2023-06-01";

struct AnthropicClientOptions {
  // Absent: `ANTHROPIC_API_KEY` at the default endpoint, no key elsewhere.
  std::optional<std::string> api_key;
  std::string base_url = std::string(ANTHROPIC_DEFAULT_URL);
  // Each connect, read and write step of a request (seconds); the transport's default when absent.
  std::optional<double> timeout;
  // Sent with every request; an `x-api-key` field here replaces the key.
  vorn_net::Headers default_headers;
  // The caller's transport, shared and never closed by this client.
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // The options of an invoker's `client_kwargs` ("api_key", "base_url", "timeout",
  // "max_retries", "default_headers"). std::invalid_argument for an unknown key, a value of
  // the wrong type, a non-positive timeout or a "max_retries" other than 0: retries belong
  // to the invoker.
  static AnthropicClientOptions from_client_kwargs(const Json& kwargs);
};

struct ClientState;

// The events of one streamed message, each the JSON of one typed event ("message_start",
// "content_block_start", "content_block_delta", "content_block_stop", "message_delta",
// "message_stop", "ping"). The stream accumulates the message as the deltas arrive: text,
// thinking, signature and citation deltas into their block, input-JSON fragments into the
// block's parsed "input" at its stop.
class MessageStream {
 public:
  struct Impl;
  explicit MessageStream(std::unique_ptr<Impl> impl);
  MessageStream(MessageStream&&) noexcept;
  MessageStream& operator=(MessageStream&&) noexcept;
  ~MessageStream();

  // The next event, or nothing once the stream has ended. An "error" event is thrown as the
  // raw error of its error type. Data that is not a JSON object, a delta or stop of a block
  // that never started, or tool input JSON that does not parse is an "anthropic.APIConnectionError".
  boost::asio::awaitable<std::optional<Json>> next();
  // Whether "message_stop" came.
  bool saw_message_stop() const noexcept;
  const vorn_net::Headers& headers() const noexcept;
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// The Message Batches interface. Ids go into the path percent-encoded.
class MessageBatches {
 public:
  explicit MessageBatches(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /v1/messages/batches. The body's "betas" become the `anthropic-beta` header,
  // "extra_headers" further headers, "extra_query" query entries, "extra_body" body entries
  // and "timeout" (seconds) the request's time limit; "requests" and the rest are sent.
  boost::asio::awaitable<Json> create(Json body);
  // GET /v1/messages/batches/{id}; the batch record.
  boost::asio::awaitable<Json> retrieve(std::string batch_id);
  // The results of an ended batch: its "results_url" (or the results path) read as text,
  // one JSON object per line, for the caller to read line by line.
  boost::asio::awaitable<std::string> results(std::string batch_id);
  // GET /v1/messages/batches with the query's entries ("after_id", "limit"); one page:
  // {"data", "has_more", "first_id", "last_id"}.
  boost::asio::awaitable<Json> list(Json query);
  // POST /v1/messages/batches/{id}/cancel; the batch record.
  boost::asio::awaitable<Json> cancel(std::string batch_id);

 private:
  std::shared_ptr<ClientState> state_;
};

class Messages {
 public:
  explicit Messages(std::shared_ptr<ClientState> state) : batches(state), state_(std::move(state)) {}
  MessageBatches batches;
  // POST /v1/messages; the finished Message. std::invalid_argument when the body is not an
  // object, asks for a stream, or has "betas" that are not a list of texts.
  boost::asio::awaitable<Json> create(Json body);
  // POST /v1/messages with "stream": true; returns once the reply's headers are in.
  boost::asio::awaitable<MessageStream> stream(Json body);
  // POST /v1/messages/count_tokens; the reply object, which holds "input_tokens".
  boost::asio::awaitable<Json> count_tokens(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

// The Files interface (beta "files-api-2025-04-14"). Ids go into the path percent-encoded.
class Files {
 public:
  explicit Files(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /v1/files, one multipart part "file" named `filename` and typed `mime_type`; the
  // file's metadata ({"id", "filename", "mime_type", "size_bytes", "created_at", ...}).
  boost::asio::awaitable<Json> upload(std::string filename, std::string data, std::string mime_type);
  // GET /v1/files, every page (following "last_id" as "after_id" while "has_more").
  boost::asio::awaitable<std::vector<Json>> list();
  // GET /v1/files/{id}.
  boost::asio::awaitable<Json> retrieve_metadata(std::string file_id);
  // GET /v1/files/{id}/content; the bytes.
  boost::asio::awaitable<std::string> download(std::string file_id);
  // DELETE /v1/files/{id}; the reply ({"id", "type": "file_deleted"}).
  boost::asio::awaitable<Json> delete_(std::string file_id);

 private:
  std::shared_ptr<ClientState> state_;
};

// One file of a skill upload: its path inside the skill and its bytes.
struct SkillFile {
  std::string filename;
  std::string data;
};

// The versions of a skill (beta "skills-2025-10-02").
class SkillVersions {
 public:
  explicit SkillVersions(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // GET /v1/skills/{id}/versions (with "page" when given); one page {"data", "has_more", "next_page"}.
  boost::asio::awaitable<Json> list(std::string skill_id, std::optional<std::string> page = std::nullopt);
  // POST /v1/skills/{id}/versions, multipart: each file as a "files[]" part, then `fields`
  // as form fields (texts as they are, other values as JSON).
  boost::asio::awaitable<Json> create(std::string skill_id, std::vector<SkillFile> files, Json fields);
  boost::asio::awaitable<Json> retrieve(std::string version, std::string skill_id);
  boost::asio::awaitable<Json> delete_(std::string version, std::string skill_id);

 private:
  std::shared_ptr<ClientState> state_;
};

// The Skills interface (beta "skills-2025-10-02").
class Skills {
 public:
  explicit Skills(std::shared_ptr<ClientState> state) : versions(state), state_(std::move(state)) {}
  SkillVersions versions;
  // POST /v1/skills, multipart as for a version ("display_title" among the fields).
  boost::asio::awaitable<Json> create(std::vector<SkillFile> files, Json fields);
  // GET /v1/skills (with "page" when given); one page {"data", "has_more", "next_page"}.
  boost::asio::awaitable<Json> list(std::optional<std::string> page = std::nullopt);
  boost::asio::awaitable<Json> retrieve(std::string skill_id);
  boost::asio::awaitable<Json> delete_(std::string skill_id);

 private:
  std::shared_ptr<ClientState> state_;
};

class Beta {
 public:
  explicit Beta(std::shared_ptr<ClientState> state) : messages(state), files(state), skills(std::move(state)) {}
  Messages messages;
  Files files;
  Skills skills;
};

class Models {
 public:
  explicit Models(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // GET /v1/models/{model}; the model description. The name is percent-encoded into the path.
  boost::asio::awaitable<Json> retrieve(std::string_view model);

 private:
  std::shared_ptr<ClientState> state_;
};

// `base_url()`, `has_api_key()`, `close()` and `is_closed()` come from `ClientHandle`.
class AsyncAnthropic : public ClientHandle {
 public:
  explicit AsyncAnthropic(AnthropicClientOptions options);

  Beta beta;
  Models models;

 private:
  explicit AsyncAnthropic(const std::shared_ptr<ClientState>& state);
};

// The HTTP status an "error" event's error type stands for (overloaded_error 529,
// rate_limit_error 429, ...; 500 for a type not listed), so a failure inside a stream is
// named and translated as the same failure answered at once.
int status_for_error_type(std::string_view error_type);

}  // namespace provider_clients::anthropic
