#pragma once
// The client of the TwelveLabs embedding interface (v1.3): embeddings of a text, image or
// audio (multipart form), multi-input embeddings (JSON), and video embedding tasks with
// their status and result.
//
//   TwelveLabsClient client({.api_key = key, .timeout = 30.0});
//   Json reply = co_await client.embed_create({{"model_name", "marengo3.0"}, {"text", "a cat"}});
//   reply["text_embedding"]["segments"][0]["float"];
//
//   Json task = co_await client.embed_tasks_create(fields, FilePart{"video_file", "clip.mp4", "video/mp4", bytes});
//   Json done = co_await client.embed_tasks_wait_for_done(task["_id"], 5.0, on_status);
//   Json result = co_await client.embed_tasks_retrieve(task["_id"], {{"embedding_option", "visual-text"}});
//
// The key travels in the "x-api-key" header. Form fields take texts, numbers and booleans
// (a list becomes one field per element). Waiting polls the task's status every
// `sleep_interval` seconds through the client's sleeper (a steady timer unless a test gives
// a fake clock's), calling `callback` with each status reply, until the status is "ready"
// or "failed".
//
// Failures are RawProviderErrors named by the TwelveLabs strategy's table
// (`TWELVELABS_RAW_ERROR_NAMES`). The client never retries; cancellation passes through.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::twelvelabs {

using Json = nlohmann::ordered_json;
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

inline constexpr std::string_view TWELVELABS_DEFAULT_BASE_URL = "https://api.twelvelabs.io/v1.3";

struct TwelveLabsClientOptions {
  std::string api_key;
  std::string base_url = std::string(TWELVELABS_DEFAULT_BASE_URL);
  // Seconds for each connect, read and write step of one request.
  std::optional<double> timeout;
  // How waits pause between polls; a steady timer when empty.
  Sleeper sleeper;
};

// One uploaded file of a form.
struct FilePart {
  std::string field;  // "image_file", "audio_file", "video_file"
  std::string filename;
  std::string content_type;
  std::string_view data;  // must outlive the call
};

class TwelveLabsClient {
 public:
  explicit TwelveLabsClient(TwelveLabsClientOptions options);
  ~TwelveLabsClient();
  TwelveLabsClient(const TwelveLabsClient&) = delete;
  TwelveLabsClient& operator=(const TwelveLabsClient&) = delete;

  // POST /embed (multipart): the embeddings of one text, image or audio.
  boost::asio::awaitable<Json> embed_create(Json fields, std::optional<FilePart> file = std::nullopt);
  // POST /embed-v2 (JSON): multi-input embeddings.
  boost::asio::awaitable<Json> embed_v2_create(Json body);
  // POST /embed/tasks (multipart): a new video embedding task ({"_id": ...}).
  boost::asio::awaitable<Json> embed_tasks_create(Json fields, std::optional<FilePart> file = std::nullopt);
  // GET /embed/tasks/{id}/status.
  boost::asio::awaitable<Json> embed_tasks_status(std::string task_id);
  // Polls the status until the task is "ready" or "failed"; the last status reply.
  boost::asio::awaitable<Json> embed_tasks_wait_for_done(std::string task_id, double sleep_interval,
                                                         std::function<void(const Json&)> callback);
  // GET /embed/tasks/{id}, with `query` as its query parameters.
  boost::asio::awaitable<Json> embed_tasks_retrieve(std::string task_id, Json query);

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  boost::asio::awaitable<Json> send_form(std::string path, Json fields, std::optional<FilePart> file);
  boost::asio::awaitable<Json> send_json(std::string method, std::string path, std::string body);

  std::string base_url_;
  Sleeper sleeper_;
  std::shared_ptr<vorn_net::HttpClient> transport_;
};

}  // namespace provider_clients::twelvelabs
