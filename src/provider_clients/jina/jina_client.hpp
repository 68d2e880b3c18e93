#pragma once
// The client of Jina's HTTP embeddings interface.
//
//   JinaClient client({.api_key = key, .base_url = "https://api.jina.ai/v1", .timeout = 30.0});
//   VectorReply reply = co_await client.embeddings({{"model", "jina-clip-v2"}, {"input", {{{"text", "a"}}}}});
//   // reply.json["data"][i]["embedding"] (or "embeddings"): see common/vector_reader.hpp
//
// Every request carries "Authorization: Bearer <key>", "Content-Type: application/json" and
// "Accept: application/json". A failing status, a time-out or a broken connection is a
// `RawProviderError` named by JINA_RAW_ERROR_NAMES (its "status" attribute set); the key
// appears in no error.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/common/rest_client.hpp"
#include "provider_clients/common/vector_reader.hpp"

namespace provider_clients::jina {

struct JinaClientOptions {
  std::string api_key;
  std::string base_url;
  std::optional<double> timeout;  // seconds
  std::shared_ptr<vorn_net::HttpClient> http_client;
};

class JinaClient {
 public:
  explicit JinaClient(JinaClientOptions options);

  const std::string& base_url() const noexcept { return rest_.base_url(); }
  // POST <base URL>/embeddings; the reply's "embedding" and "embeddings" members read apart.
  boost::asio::awaitable<VectorReply> embeddings(const nlohmann::ordered_json& body);

 private:
  RestClient rest_;
};

}  // namespace provider_clients::jina
