#pragma once
// The client of Cohere's v2 embed interface (the asynchronous v2 client's `embed`).
//
//   auto options = CohereClientOptions::from_client_kwargs({{"timeout", 30.0}});   // key: argument or COHERE_API_KEY
//   CohereClientV2 client(std::move(options));
//   EmbedResponse reply = co_await client.embed({{"model", "embed-english-v4.0"}, {"texts", {"a"}},
//                                                {"input_type", "search_document"}});
//   reply.float_;   // the float vectors, in the reply's order
//
// Without "embedding_types" in the body the client asks for float vectors. The key goes in
// "Authorization: Bearer <key>"; without one, none is sent. Failures are `RawProviderError`s
// named by COHERE_RAW_ERROR_NAMES.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/common/rest_client.hpp"

namespace provider_clients::cohere {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view COHERE_DEFAULT_URL = "https://api.cohere.com";

struct CohereClientOptions {
  // Absent: `COHERE_API_KEY` when set.
  std::optional<std::string> api_key;
  std::string base_url = std::string(COHERE_DEFAULT_URL);
  std::optional<double> timeout;  // seconds
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // From client arguments "api_key", "base_url" and "timeout"; std::invalid_argument for any
  // other key or a value of the wrong type.
  static CohereClientOptions from_client_kwargs(const Json& kwargs);
};

struct EmbedResponse {
  std::vector<std::vector<float>> float_;
  Json json;  // the reply without its float vectors
};

class CohereClientV2 {
 public:
  explicit CohereClientV2(CohereClientOptions options);
  // POST /v2/embed. A reply without "embeddings.float" is a connection error.
  boost::asio::awaitable<EmbedResponse> embed(Json body);

 private:
  RestClient rest_;
};

}  // namespace provider_clients::cohere
