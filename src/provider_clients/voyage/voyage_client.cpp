/*
 * AsyncVoyageClient sends JSON bodies through a RestClient set up with bearer authorization and
 * the Voyage error-name table. Each reply is read with read_vector_body, and the vectors are then
 * taken from the "embedding" member of each "data" item. contextualized_embed returns one vector
 * list per document, taken from each result's nested "data" list. Options come from a kwargs
 * object, and every key is checked by name.
 */
#include "provider_clients/voyage/voyage_client.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/common/vector_reader.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/voyage_strategy.hpp"

namespace provider_clients::voyage {

using vorn_rizurodez::exceptions::extractor_strategy::VOYAGE_RAW_ERROR_NAMES;

namespace voyage_client_detail {

// Inputs go under inputs_key, and each non-null kwarg is copied in after them, so a kwarg with the
// same name replaces the inputs. For example, kwargs {"model": "m", "truncation": null} give
// {"input": [...], "model": "m"}.
Json request_body(std::string_view inputs_key, Json inputs, const Json& kwargs) {
  Json body = Json::object();
  body[inputs_key] = std::move(inputs);
  for (const auto& [key, value] : kwargs.items()) {
    if (!value.is_null()) body[key] = value;
  }
  return body;
}

// The vectors of the "embedding" members of `items`, in order.
bool take_data_vectors(const Json& items, VectorReply& reply, std::vector<Vector>& out) {
  // An empty array succeeds with no vectors. The first non-object item, missing "embedding" or
  // unreadable vector returns false with `out` partly filled, and every caller then reports the
  // reply as malformed.
  if (!items.is_array()) return false;
  out.reserve(items.size());
  for (const Json& item : items) {
    Vector vector;
    if (!item.is_object() || !item.contains("embedding") || !reply.take_vector(item["embedding"], vector)) return false;
    out.push_back(std::move(vector));
  }
  return true;
}

[[noreturn]] void raise_malformed() {
  raise_connection_error(VOYAGE_RAW_ERROR_NAMES(), "The embeddings reply has no readable \"data\" list.");
}

}  // namespace voyage_client_detail

// A non-object throws invalid_argument. "api_key" and "base_url" must be strings, "timeout" goes
// through positive_number, "max_retries" through no_retries, and every other key through unknown.
VoyageClientOptions VoyageClientOptions::from_client_kwargs(const Json& kwargs) {
  VoyageClientOptions options;
  if (!kwargs.is_object()) throw std::invalid_argument("Voyage client options must be an object");
  const provider_clients::ClientOptionReader reader("Voyage");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "api_key" || key == "base_url") {
      if (!value.is_string()) throw std::invalid_argument("Voyage client option '" + key + "' must be a text");
      (key == "api_key" ? options.api_key : options.base_url) = value.get<std::string>();
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "max_retries") {
      reader.no_retries(value);
    } else {
      reader.unknown(key);
    }
  }
  return options;
}

// The Authorization header is always built from api_key, even when the key is empty; timeout and
// http_client are handed to the RestClient unchanged.
AsyncVoyageClient::AsyncVoyageClient(VoyageClientOptions options)
    : rest_(RestClient::Options{.base_url = std::move(options.base_url),
                                .headers = {{"Authorization", "Bearer " + options.api_key},
                                            {"Content-Type", "application/json"}},
                                .timeout = options.timeout,
                                .http_client = std::move(options.http_client)},
            VOYAGE_RAW_ERROR_NAMES()) {}

boost::asio::awaitable<std::vector<Vector>> AsyncVoyageClient::embed(Json inputs, const Json& kwargs) {
  // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  const Json body = voyage_client_detail::request_body("input", std::move(inputs), kwargs);
  std::string text = co_await rest_.post("/embeddings", body);
  VectorReply reply = read_vector_body(text, {"embedding"}, VOYAGE_RAW_ERROR_NAMES());
  std::vector<Vector> vectors;
  // The reply must be an object whose "data" is an array; a missing "data" yields a null that
  // fails the array check.
  if (!reply.json.is_object() || !voyage_client_detail::take_data_vectors(reply.json.value("data", Json()), reply, vectors)) {
    voyage_client_detail::raise_malformed();
  }
  co_return vectors;
}

boost::asio::awaitable<std::vector<Vector>> AsyncVoyageClient::multimodal_embed(Json inputs, const Json& kwargs) {
  const Json body = voyage_client_detail::request_body("inputs", std::move(inputs), kwargs);
  std::string text = co_await rest_.post("/multimodalembeddings", body);
  VectorReply reply = read_vector_body(text, {"embedding"}, VOYAGE_RAW_ERROR_NAMES());
  std::vector<Vector> vectors;
  if (!reply.json.is_object() || !voyage_client_detail::take_data_vectors(reply.json.value("data", Json()), reply, vectors)) {
    voyage_client_detail::raise_malformed();
  }
  co_return vectors;
}

boost::asio::awaitable<std::vector<std::vector<Vector>>> AsyncVoyageClient::contextualized_embed(Json inputs,
                                                                                                const Json& kwargs) {
  const Json body = voyage_client_detail::request_body("inputs", std::move(inputs), kwargs);
  std::string text = co_await rest_.post("/contextualizedembeddings", body);
  VectorReply reply = read_vector_body(text, {"embedding"}, VOYAGE_RAW_ERROR_NAMES());
  std::vector<std::vector<Vector>> documents;
  // Each entry of the outer "data" list is one document holding its own "data" list of chunk
  // embeddings. For example, {"data": [{"data": [{"embedding": [...]}, {"embedding": [...]}]}]}
  // gives one document with two vectors.
  const Json results = reply.json.is_object() ? reply.json.value("data", Json()) : Json();
  if (!results.is_array()) voyage_client_detail::raise_malformed();
  for (const Json& result : results) {
    std::vector<Vector> chunks;
    // One malformed result aborts the whole call, and the same reply is passed in so that every
    // vector is read the same way.
    if (!result.is_object() || !voyage_client_detail::take_data_vectors(result.value("data", Json()), reply, chunks)) {
      voyage_client_detail::raise_malformed();
    }
    documents.push_back(std::move(chunks));
  }
  co_return documents;
}

}  // namespace provider_clients::voyage
