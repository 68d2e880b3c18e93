#pragma once
// The Embeddings interface of the OpenAI client (`client.embeddings.create`), for OpenAI and
// every endpoint that follows its embeddings schema.
//
//   EmbeddingsResponse reply = co_await client.embeddings.create({{"model", "text-embedding-3-small"},
//                                                                 {"input", {"a", "b"}}});
//   reply.embeddings;   // one vector per element of the reply's "data", in that order
//   reply.json;         // the rest of the reply ("model", "usage", each item's "index")
//
// Without an "encoding_format" in the body the client asks for "base64" and decodes the
// little-endian float32 vectors itself, as the provider's own library does: a fraction of
// the bytes of decimal numbers and no number parsing. A body that names a format keeps it;
// decimal vectors are read without a JSON value per number (common/vector_reader.hpp).

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::openai {

using Json = nlohmann::ordered_json;
struct ClientState;

struct EmbeddingsResponse {
  std::vector<std::vector<float>> embeddings;
  // The reply without its vectors: each "data" item keeps its other members.
  Json json;
};

class Embeddings {
 public:
  explicit Embeddings(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /embeddings. std::invalid_argument when the body is not an object. A reply without
  // a "data" list, or an item without a readable "embedding", is an "openai.APIConnectionError".
  boost::asio::awaitable<EmbeddingsResponse> create(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace provider_clients::openai
