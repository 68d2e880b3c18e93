#pragma once
// The client of Google's generative interfaces that the Google invokers call: Gen AI with
// an API key, or Vertex AI with a service account, over our transport.
//
//   GoogleClientOptions options{.api_key = key, .timeout_ms = 30000.0};
//   GenAIClient client(std::move(options));
//   Json reply = co_await client.models.generate_content("gemini-2.5-flash", request);
//   auto chunks = co_await client.models.generate_content_stream("gemini-2.5-flash", request);
//   while (auto chunk = co_await chunks.next()) handle(*chunk);      // each a GenerateContentResponse
//   Json count = co_await client.models.count_tokens("gemini-2.5-flash", {{"contents", contents}});
//   Json model = co_await client.models.get("gemini-2.5-flash");     // inputTokenLimit, ...
//   Json file = co_await client.files.upload(bytes, "application/pdf");   // resumable upload
//   file = co_await client.files.get(file["name"]);                  // state PROCESSING/ACTIVE/FAILED
//   co_await client.files.delete_(file["name"]);
//   std::vector<Json> files = co_await client.files.list();          // every page
//
//   Json store = co_await client.file_search_stores.create({{"display_name", "docs"}});
//   Json operation = co_await client.file_search_stores.upload_to_file_search_store(
//       store["name"], bytes, "text/plain", Json::object());        // resumable upload; a long-running operation
//   operation = co_await client.operations.get(operation);          // until "done"
//   co_await client.file_search_stores.delete_(store["name"], /*force=*/true);
//
// Request and reply bodies are the interface's own JSON (camelCase); the client adds the
// path, the content type and the credentials. The API key goes in the `x-goog-api-key`
// header and never into a URL; a service account's bearer token comes from its token
// endpoint and is cached (see service_account.hpp). The client never retries. A failing
// status, a time-out or a broken connection is a `RawProviderError` named as the Google
// library names it ("google.genai.errors.ResourceExhausted", ...), carrying the status
// (`code`), the redacted headers and the body; no credential appears in an error.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::google {

using Json = nlohmann::ordered_json;

class ServiceAccountCredentials;

inline constexpr std::string_view GENAI_DEFAULT_URL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view GENAI_API_VERSION = "v1beta";
inline constexpr std::string_view VERTEX_API_VERSION = "v1";

struct GoogleClientOptions {
  // Absent with Gen AI at Google's own address: `GOOGLE_API_KEY`, when set.
  std::optional<std::string> api_key;
  // Vertex AI: requests go to the project's location, with a service account's token.
  bool vertexai = false;
  std::shared_ptr<ServiceAccountCredentials> credentials;
  std::optional<std::string> project;
  std::optional<std::string> location;
  // The service's own address when empty ("https://<location>-aiplatform.googleapis.com"
  // for Vertex AI, the global host for the "global" location).
  std::string base_url;
  // Each connect, read and write step of a request, in milliseconds; the transport's
  // default when absent.
  std::optional<double> timeout_ms;
  // The caller's transport, shared and never closed here; a client of our own when absent.
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // The options of an invoker's client parameters: "api_key", "vertexai", "project",
  // "location" and "http_options" ({"timeout": ms, "base_url": url}); "credentials" comes
  // as the object. std::invalid_argument for an unknown key or a value of the wrong type.
  static GoogleClientOptions from_client_params(const Json& params,
                                                std::shared_ptr<ServiceAccountCredentials> credentials = nullptr);
};

struct ClientState;

// One chunk of a streamed reply: the commonest kind (one candidate, one text part,
// nothing else to act on) as its text alone, any other as its JSON.
struct StreamChunk {
  bool is_text = false;
  std::string text;  // when `is_text`
  Json json;         // otherwise
};

// The chunks of one streamed reply (`streamGenerateContent?alt=sse`).
class ContentStream {
 public:
  struct Impl;
  explicit ContentStream(std::unique_ptr<Impl> impl);
  ContentStream(ContentStream&&) noexcept;
  ContentStream& operator=(ContentStream&&) noexcept;
  ~ContentStream();

  // The next chunk, or nothing once the reply has ended. A chunk that is no JSON object is a
  // connection error; an "error" object inside the stream is the status error it names.
  boost::asio::awaitable<std::optional<Json>> next();
  // The next chunk read into `chunk` (its strings reused); false once the reply has ended.
  // Text chunks skip the JSON tree (see chunk_reader.hpp); the rest are as `next()` gives them.
  boost::asio::awaitable<bool> next(StreamChunk& chunk);
  // Whether a chunk said how the answer ended (a candidate's finishReason, or a blocked prompt).
  bool saw_finish() const noexcept;
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

class Models {
 public:
  explicit Models(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<Json> generate_content(std::string_view model, const Json& body);
  boost::asio::awaitable<ContentStream> generate_content_stream(std::string_view model, const Json& body);
  boost::asio::awaitable<Json> count_tokens(std::string_view model, const Json& body);
  boost::asio::awaitable<Json> get(std::string_view model);

 private:
  std::shared_ptr<ClientState> state_;
};

// The Files interface (Gen AI only).
class Files {
 public:
  explicit Files(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // Starts a resumable upload, sends the bytes and finalizes; the File object.
  boost::asio::awaitable<Json> upload(std::string data, std::string mime_type, std::string display_name = "");
  // `name` is "files/<id>".
  boost::asio::awaitable<Json> get(std::string name);
  boost::asio::awaitable<void> delete_(std::string name);
  // Every File object of every page (`GET files`, following `nextPageToken`).
  boost::asio::awaitable<std::vector<Json>> list();

 private:
  std::shared_ptr<ClientState> state_;
};

// The file-search stores of Gen AI. Configuration keys are the library's field names
// ("display_name", "custom_metadata", ...), sent in the interface's camelCase.
class FileSearchStores {
 public:
  explicit FileSearchStores(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST fileSearchStores; the FileSearchStore object.
  boost::asio::awaitable<Json> create(Json config);
  // Every FileSearchStore of every page.
  boost::asio::awaitable<std::vector<Json>> list();
  // DELETE fileSearchStores/<id>; with `force` the store goes with its documents.
  boost::asio::awaitable<void> delete_(std::string name, bool force);
  // A resumable upload into the store; the long-running import operation it starts.
  boost::asio::awaitable<Json> upload_to_file_search_store(std::string store_name, std::string data,
                                                           std::string mime_type, Json config);

 private:
  std::shared_ptr<ClientState> state_;
};

// Long-running operations: the current state of one, read by its "name".
class Operations {
 public:
  explicit Operations(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<Json> get(Json operation);

 private:
  std::shared_ptr<ClientState> state_;
};

// Gen AI's Batch interface (batches.cpp): jobs of inlined generateContent requests, read
// back as long-running operations ({"name", "metadata": {"state", "output"}, "response"}).
//
//   Json operation = co_await client.batches.create("gemini-2.5-flash", {
//       {"inputConfig", {{"requests", {{"requests", {{{"request", body}, {"metadata", {{"key", "q1"}}}}}}}}}}});
//   Json job = co_await client.batches.get("batches/123");
//   Json page = co_await client.batches.list();        // {"operations": [...], "nextPageToken": "..."}
//   co_await client.batches.cancel("batches/123");
//
// A job name is "batches/<id>" (a bare id gets the prefix); an id with other characters
// than letters, digits, "-" and "_" is std::invalid_argument, so a caller's name never
// reaches another path. Vertex AI serves no inlined batches: std::logic_error there.
class Batches {
 public:
  explicit Batches(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST models/<model>:batchGenerateContent with {"batch": batch}.
  boost::asio::awaitable<Json> create(std::string_view model, const Json& batch);
  boost::asio::awaitable<Json> get(std::string name);
  // One page of the listing (GET batches, "pageToken" when given).
  boost::asio::awaitable<Json> list();
  boost::asio::awaitable<Json> list(std::string page_token);
  // POST batches/<id>:cancel.
  boost::asio::awaitable<void> cancel(std::string name);

  // "batches/<id>" for a name or a bare id; std::invalid_argument for anything else.
  static std::string job_name(std::string_view name);

 private:
  std::shared_ptr<ClientState> state_;
};

class GenAIClient {
 public:
  // std::invalid_argument for Vertex AI without credentials or project, or with an API key.
  explicit GenAIClient(GoogleClientOptions options);
  ~GenAIClient();
  GenAIClient(const GenAIClient&) = delete;
  GenAIClient& operator=(const GenAIClient&) = delete;

  bool is_vertex() const noexcept;
  // Closes the client's own transport; later calls throw std::logic_error.
  void close();
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<ClientState> state_;

 public:
  Models models;
  Files files;
  FileSearchStores file_search_stores;
  Operations operations;
  Batches batches;
};

// The request body of generateContent from contents and a generation configuration map
// whose keys are the configuration's field names ("system_instruction", "tools",
// "thinking_config", "temperature", ...): request-level fields go to the top, the rest into
// "generationConfig", names in the interface's camelCase; "automatic_function_calling" and
// "http_options" are the client's own and are not sent. A JSON schema under
// "response_schema" travels as "responseJsonSchema", unchanged.
Json build_generate_content_request(Json contents, const Json& config);

// "max_output_tokens" -> "maxOutputTokens"; "camelCase" -> "camel_case".
std::string to_camel_case(std::string_view name);
std::string to_snake_case(std::string_view name);

}  // namespace provider_clients::google
