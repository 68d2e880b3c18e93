/*
 * Builds the Hugging Face feature-extraction client. from_client_kwargs checks each client
 * argument into InferenceClientOptions. The constructor turns those options into a RestClient with
 * the JSON content type, the bearer token and the caller's headers, and it fixes the request path
 * once. feature_extraction posts the text with its parameters, reads the reply as vectors and
 * sorts it by shape into a FeatureArray. Errors from the transport and from the reply both carry
 * HUGGINGFACE_RAW_ERROR_NAMES.
 */
#include "provider_clients/huggingface/inference_client.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/common/vector_reader.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace provider_clients::huggingface {

using vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames;

// The names are built once, on the first call. Client and server errors share one name, so only
// the status tells them apart.
const RawErrorNames& HUGGINGFACE_RAW_ERROR_NAMES() {
  // The status of the response decides the error; transport failures keep the HTTP
  // client's names, which the cross-provider strategy knows.
  static const RawErrorNames names{
      .by_status = {},
      .client_error = "huggingface_hub.errors.HfHubHTTPError",
      .server_error = "huggingface_hub.errors.HfHubHTTPError",
      .connection = "httpx.ConnectError",
      .timeout = "httpx.ReadTimeout",
  };
  return names;
}

namespace hf_client_detail {

std::string text_of(const Json& value, const std::string& key) {
  // The message names the key, and for a header entry that key is the header's own name.
  if (!value.is_string()) throw std::invalid_argument("Hugging Face client option '" + key + "' must be a text");
  return value.get<std::string>();
}

// The feature-extraction route of a model on the router: the model id's "/" stays a path separator.
std::string model_path(const std::string& model) { return "/models/" + model + "/pipeline/feature-extraction"; }

}  // namespace hf_client_detail

InferenceClientOptions InferenceClientOptions::from_client_kwargs(const Json& kwargs) {
  InferenceClientOptions options;
  if (!kwargs.is_object()) throw std::invalid_argument("Hugging Face client options must be an object");
  const provider_clients::ClientOptionReader reader("Hugging Face");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "model") {
      options.model = hf_client_detail::text_of(value, key);
    } else if (key == "token") {
      // A null "token" or "base_url" leaves the option absent, while "model" has no null form and
      // must be text.
      if (!value.is_null()) options.token = hf_client_detail::text_of(value, key);
    } else if (key == "base_url") {
      if (!value.is_null()) options.base_url = hf_client_detail::text_of(value, key);
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "headers") {
      if (!value.is_object()) throw std::invalid_argument("Hugging Face client option 'headers' must be a map");
      // Each header value must be text, and the header names are taken as given.
      for (const auto& [name, header] : value.items()) options.headers.set(name, hf_client_detail::text_of(header, name));
    } else {
      reader.unknown(key);
    }
  }
  // The check runs after the loop, so a missing "model" and an empty one are both rejected.
  if (options.model.empty()) throw std::invalid_argument("Hugging Face client option 'model' is required");
  return options;
}

// With a base_url the path is empty and the POST goes to base_url itself. Without one, the model
// "org/name" gives "/models/org/name/pipeline/feature-extraction" under router_url.
AsyncInferenceClient::AsyncInferenceClient(InferenceClientOptions options)
    : path_(options.base_url ? std::string() : hf_client_detail::model_path(options.model)),
      rest_(
          [&options] {
            // The lambda runs during construction with options captured by reference, so it can
            // move http_client out of them.
            vorn_net::Headers headers{{"Content-Type", "application/json"}};
            if (options.token) headers.set("Authorization", "Bearer " + *options.token);
            // Caller headers are set last, so a caller header with the same name replaces the
            // Content-Type or the Authorization set above.
            for (const auto& [name, value] : options.headers) headers.set(name, value);
            return RestClient::Options{.base_url = options.base_url.value_or(options.router_url),
                                       .headers = std::move(headers),
                                       .timeout = options.timeout,
                                       .http_client = std::move(options.http_client)};
          }(),
          HUGGINGFACE_RAW_ERROR_NAMES()) {}

boost::asio::awaitable<FeatureArray> AsyncInferenceClient::feature_extraction(std::string text, const Json& parameters) {
  Json body = Json::object();
  body["inputs"] = std::move(text);
  // Parameters are written after "inputs", so a parameter named "inputs" replaces the text.
  for (const auto& [key, value] : parameters.items()) body[key] = value;
  std::string reply_text = co_await rest_.post(path_, body);
  VectorReply reply = read_vector_body(reply_text, {}, HUGGINGFACE_RAW_ERROR_NAMES(), /*root_is_vectors=*/true);
  FeatureArray features;
  std::vector<float> flat;
  // The reply [[0.1,0.2],[0.3,0.4]] fills two rows with dimensions 2. The flat reply [0.1,0.2]
  // becomes one row with dimensions 1. An empty flat array is not taken as a row.
  if (reply.take_vectors(reply.json, features.rows)) {
    features.dimensions = 2;
  } else if (reply.take_vector(reply.json, flat) && !flat.empty()) {
    features.dimensions = 1;
    features.rows.push_back(std::move(flat));
  } else if (reply.json.is_array()) {
    // A deeper array (token by token, say), or one that is not numeric.
    features.dimensions = 3;
  } else {
    // A reply that is not an array at all, such as an object or a number, is raised as a
    // connection error under the Hugging Face names.
    raise_connection_error(HUGGINGFACE_RAW_ERROR_NAMES(), "The feature-extraction reply is not a numeric array.");
  }
  co_return features;
}

boost::asio::awaitable<void> AsyncInferenceClient::close() {
  // Closing happens at once; the coroutine only fits the awaitable interface.
  rest_.close();
  co_return;
}

}  // namespace provider_clients::huggingface
