#pragma once
// The client of Voyage AI's embeddings interfaces (the asynchronous client's `embed`,
// `multimodal_embed` and `contextualized_embed`).
//
//   auto options = VoyageClientOptions::from_client_kwargs({{"api_key", key}, {"timeout", 30.0}, {"max_retries", 0}});
//   AsyncVoyageClient client(std::move(options));
//   auto vectors = co_await client.embed({"a", "b"}, {{"model", "voyage-3.5-lite"}, {"input_type", "query"}});
//   auto parts = co_await client.multimodal_embed({{{"content", {{{"type", "text"}, {"text", "a"}}}}}}, kwargs);
//   auto chunks = co_await client.contextualized_embed({{"a"}, {"b"}}, kwargs);   // per document, per chunk
//
// The inputs go under "input" (standard) or "inputs" (the other two), the keyword arguments
// beside them; a keyword argument that is null is left out, as the provider's library does.
// Vectors come back in the order of the reply's "data". The key goes in
// "Authorization: Bearer <key>". Failures are `RawProviderError`s named by
// VOYAGE_RAW_ERROR_NAMES; the client never retries.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/common/rest_client.hpp"

namespace provider_clients::voyage {

using Json = nlohmann::ordered_json;
using Vector = std::vector<float>;

inline constexpr std::string_view VOYAGE_DEFAULT_URL = "https://api.voyageai.com/v1";

struct VoyageClientOptions {
  std::string api_key;
  std::string base_url = std::string(VOYAGE_DEFAULT_URL);
  std::optional<double> timeout;  // seconds
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // From client arguments "api_key", "base_url", "timeout" and "max_retries" (0 only: retries
  // belong to the invoker); std::invalid_argument for any other key or a wrong value.
  static VoyageClientOptions from_client_kwargs(const Json& kwargs);
};

class AsyncVoyageClient {
 public:
  explicit AsyncVoyageClient(VoyageClientOptions options);

  // POST /embeddings.
  boost::asio::awaitable<std::vector<Vector>> embed(Json inputs, const Json& kwargs);
  // POST /multimodalembeddings.
  boost::asio::awaitable<std::vector<Vector>> multimodal_embed(Json inputs, const Json& kwargs);
  // POST /contextualizedembeddings: for each document, the vectors of its chunks.
  boost::asio::awaitable<std::vector<std::vector<Vector>>> contextualized_embed(Json inputs, const Json& kwargs);

 private:
  RestClient rest_;
};

}  // namespace provider_clients::voyage
