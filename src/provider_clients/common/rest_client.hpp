#pragma once
// The transport half of a thin provider client that speaks JSON over HTTP: one base URL,
// headers sent with every request, a time limit, and every failure raised as a
// `RawProviderError` named by the provider's raw-error names.
//
//   RestClient rest({.base_url = "https://api.example.com/v1",
//                    .headers = {{"Authorization", "Bearer " + key}}, .timeout = 30.0},
//                   JINA_RAW_ERROR_NAMES());
//   std::string body = co_await rest.post("/embeddings", request);   // a 2xx reply's body
//
// Paths join the base URL with one slash, whatever slashes the base URL ends with. A
// transport of the caller's (`http_client`) is shared and never closed here; otherwise the
// client owns one, closed by `close()` (later calls then throw std::logic_error).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/common/client_setup.hpp"

namespace vorn_net {
class HttpClient;
}
namespace vorn_rizurodez::exceptions::extractor_strategy {
struct RawErrorNames;
}

namespace provider_clients {

class RestClient {
 public:
  struct Options {
    std::string base_url;
    vorn_net::Headers headers;
    // Each connect, read and write step of a request, in seconds; the transport's default when absent.
    std::optional<double> timeout;
    // The caller's transport, shared and never closed here; none: one of the client's own.
    std::shared_ptr<vorn_net::HttpClient> http_client;
  };

  RestClient(Options options, const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames& names);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // POST `body` as JSON to the base URL joined with `path` (the base URL itself when `path`
  // is empty); the body of a 2xx reply.
  boost::asio::awaitable<std::string> post(std::string_view path, const nlohmann::ordered_json& body);

  const std::string& base_url() const noexcept { return options_.base_url; }
  void close();
  bool is_closed() const noexcept { return is_closed_; }

 private:
  Options options_;
  const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames& names_;
  ClientTransport transport_;
  bool is_closed_ = false;
};

// A reply body that must be a JSON value, with its vectors read apart
// (common/vector_reader.hpp); a connection error named by `names` when it is not JSON.
struct VectorReply;
VectorReply read_vector_body(const std::string& body, std::initializer_list<std::string_view> vector_members,
                             const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames& names,
                             bool root_is_vectors = false);

}  // namespace provider_clients
