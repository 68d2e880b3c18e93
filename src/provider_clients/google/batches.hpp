#pragma once
// Gen AI's Batch interface: jobs of inlined generateContent requests, read back as
// long-running operations.
//
//   Batches batches(client);                                   // on a GenAIClient
//   Json operation = co_await batches.create("gemini-2.5-flash", {
//       {"displayName", "nightly"},
//       {"inputConfig", {{"requests", {{"requests", {{{"request", body}, {"metadata", {{"key", "q1"}}}}}}}}}}});
//   Json job = co_await batches.get("batches/123");            // {"name", "metadata": {"state", ...}, "response"}
//   Json page = co_await batches.list();                       // {"operations": [...], "nextPageToken": "..."}
//   page = co_await batches.list(page["nextPageToken"]);
//   co_await batches.cancel("batches/123");
//
// A job name is "batches/<id>" (a bare id gets the prefix); a name with other characters
// than letters, digits, "-" and "_" in its id is std::invalid_argument, so a caller's name
// never reaches another path. Vertex AI serves no inlined batches: every call there is
// std::logic_error. Failures are the client's raw Google errors.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::google {

using Json = nlohmann::ordered_json;
struct ClientState;
class GenAIClient;

class Batches {
 public:
  explicit Batches(GenAIClient& client);

  boost::asio::awaitable<Json> create(std::string_view model, const Json& batch);
  boost::asio::awaitable<Json> get(std::string name);
  boost::asio::awaitable<Json> list();
  boost::asio::awaitable<Json> list(std::string page_token);
  boost::asio::awaitable<void> cancel(std::string name);

  // "batches/<id>" for a name or a bare id; std::invalid_argument for anything else.
  static std::string job_name(std::string_view name);

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace provider_clients::google
