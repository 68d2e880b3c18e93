/*
 * Builds Cohere's v2 embed client. Options are read from JSON client arguments, and the
 * constructor turns them into a RestClient with JSON headers and an optional bearer key. embed
 * posts a body, pulls the float vectors out of the reply and returns them together with the rest
 * of the reply. A reply without vectors is raised with COHERE_RAW_ERROR_NAMES, which is also what
 * the RestClient is built with.
 */
#include "provider_clients/cohere/cohere_client.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/common/vector_reader.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/cohere_strategy.hpp"

namespace provider_clients::cohere {

using vorn_rizurodez::exceptions::extractor_strategy::COHERE_RAW_ERROR_NAMES;

namespace cohere_client_detail {

// A given key wins; otherwise COHERE_API_KEY is used when it is set and not empty. With neither,
// no Authorization header is added.
vorn_net::Headers cohere_headers(const std::optional<std::string>& given) {
  std::optional<std::string> key = given;
  if (!key) {
    if (const char* value = std::getenv("COHERE_API_KEY"); value && *value) key = value;
  }
  vorn_net::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (key) headers.set("Authorization", "Bearer " + *key);
  return headers;
}

}  // namespace cohere_client_detail

CohereClientOptions CohereClientOptions::from_client_kwargs(const Json& kwargs) {
  CohereClientOptions options;
  // Null arguments give the defaults; any other value that is not an object is refused.
  if (kwargs.is_null()) return options;
  if (!kwargs.is_object()) throw std::invalid_argument("Cohere client options must be an object");
  const provider_clients::ClientOptionReader reader("Cohere");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "api_key" || key == "base_url") {
      // A null api_key or base_url keeps its default: no key, so the constructor falls back to the
      // environment, or COHERE_DEFAULT_URL.
      if (value.is_null()) continue;
      if (!value.is_string()) throw std::invalid_argument("Cohere client option '" + key + "' must be a text");
      if (key == "api_key") {
        options.api_key = value.get<std::string>();
      } else {
        options.base_url = value.get<std::string>();
      }
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else {
      // unknown always throws, so an unrecognised key is never silently ignored.
      reader.unknown(key);
    }
  }
  return options;
}

CohereClientV2::CohereClientV2(CohereClientOptions options)
    : rest_(RestClient::Options{.base_url = std::move(options.base_url),
                                .headers = cohere_client_detail::cohere_headers(options.api_key),
                                .timeout = options.timeout,
                                .http_client = std::move(options.http_client)},
            COHERE_RAW_ERROR_NAMES()) {}

boost::asio::awaitable<EmbedResponse> CohereClientV2::embed(Json body) {
  if (!body.is_object()) throw std::invalid_argument("a Cohere request body must be a JSON object");
  // The body is a copy, so the default ["float"] is added without touching the caller's JSON; an
  // embedding_types given by the caller is kept as is.
  if (!body.contains("embedding_types")) body["embedding_types"] = Json::array({"float"});
  std::string text = co_await rest_.post("/v2/embed", body);
  VectorReply reply = read_vector_body(text, {"float"}, COHERE_RAW_ERROR_NAMES());
  EmbedResponse out;
  Json* embeddings = nullptr;
  if (reply.json.is_object()) {
    auto found = reply.json.find("embeddings");
    if (found != reply.json.end() && found->is_object()) embeddings = &*found;
  }
  // A default iterator stands in when there is no embeddings object; the check below
  // short-circuits on !embeddings before that iterator is compared or used.
  auto vectors = embeddings ? embeddings->find("float") : Json::iterator();
  if (!embeddings || vectors == embeddings->end() || !reply.take_vectors(*vectors, out.float_)) {
    raise_connection_error(COHERE_RAW_ERROR_NAMES(), "The embed reply has no float embeddings.");
  }
  // This is reached once the check above has passed; erasing the "float" entry leaves the reply
  // JSON without the vectors now held in out.float_.
  embeddings->erase(vectors);
  out.json = std::move(reply.json);
  co_return out;
}

}  // namespace provider_clients::cohere
