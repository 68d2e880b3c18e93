#pragma once
// The client of Hugging Face inference that the Hugging Face embedding invoker calls: feature
// extraction of one text, on the serverless inference router or on a dedicated endpoint
// (a Text Embeddings Inference deployment, say).
//
//   auto options = InferenceClientOptions::from_client_kwargs({{"model", "sentence-transformers/all-MiniLM-L6-v2"},
//                                                              {"token", token}});
//   AsyncInferenceClient client(std::move(options));
//   FeatureArray features = co_await client.feature_extraction("a text", {{"normalize", true}});
//   co_await client.close();
//
// The request is a POST of {"inputs": <text>, <parameters>...} to
// "<base_url>/models/<model>/pipeline/feature-extraction", or to `base_url` itself when the
// caller gave one. The token goes in "Authorization: Bearer <token>". The reply is a numeric
// array of any shape; `FeatureArray` holds its rows. Failures are `RawProviderError`s named
// by HUGGINGFACE_RAW_ERROR_NAMES, which the cross-provider strategy resolves by status.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "provider_clients/common/rest_client.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
struct RawErrorNames;
}

namespace provider_clients::huggingface {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view HF_INFERENCE_DEFAULT_URL = "https://router.huggingface.co/hf-inference";

const vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames& HUGGINGFACE_RAW_ERROR_NAMES();

struct InferenceClientOptions {
  std::string model;
  std::optional<std::string> token;
  // A dedicated endpoint that takes the requests itself; absent: the inference router.
  std::optional<std::string> base_url;
  // The inference router's address (not a client argument: a test points it at a fake).
  std::string router_url = std::string(HF_INFERENCE_DEFAULT_URL);
  std::optional<double> timeout;  // seconds
  vorn_net::Headers headers;
  std::shared_ptr<vorn_net::HttpClient> http_client;

  // From client arguments "model", "token", "base_url", "timeout" and "headers" (a map of
  // texts); std::invalid_argument for any other key or a wrong value.
  static InferenceClientOptions from_client_kwargs(const Json& kwargs);
};

// A feature-extraction result: a flat array (one row, `dimensions` 1) or the rows of a
// 2-D array (`dimensions` 2); anything deeper is `dimensions` 3 or more and has no rows.
struct FeatureArray {
  int dimensions = 0;
  std::vector<std::vector<float>> rows;
};

class AsyncInferenceClient {
 public:
  explicit AsyncInferenceClient(InferenceClientOptions options);

  boost::asio::awaitable<FeatureArray> feature_extraction(std::string text, const Json& parameters);
  // Releases the client's connections; later calls throw std::logic_error.
  boost::asio::awaitable<void> close();
  bool is_closed() const noexcept { return rest_.is_closed(); }

 private:
  std::string path_;
  RestClient rest_;
};

}  // namespace provider_clients::huggingface
