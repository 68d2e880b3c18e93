/*
 * Sends an embeddings request and returns one float vector per item of the reply's "data" list, in
 * list order, along with the rest of the reply as JSON. When the body names no "encoding_format",
 * base64 is requested, so vectors arrive as Base64 float32 text. The vector reader is tried first,
 * and it can keep vectors apart from the parsed JSON. Only when it refuses the text is the whole
 * reply parsed. Each item's "embedding" is then turned into floats and erased from the item.
 */
#include "provider_clients/openai/embeddings.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "net/http_client.hpp"
#include "provider_clients/common/vector_reader.hpp"
#include "provider_clients/openai/client_state.hpp"

namespace provider_clients::openai {

namespace openai_embeddings_detail {

constexpr std::string_view kEncodingFormat = "encoding_format";
constexpr std::string_view kBase64 = "base64";

// One item's vector: Base64 float32 text, a position read apart, or an array of numbers.
bool take_item_vector(const Json& value, VectorReply& reply, std::vector<float>& out) {
  if (value.is_string()) return decode_float32_base64(value.get_ref<const std::string&>(), out);
  return reply.take_vector(value, out);
}

}  // namespace openai_embeddings_detail

boost::asio::awaitable<EmbeddingsResponse> Embeddings::create(Json body) {
  if (!body.is_object()) throw std::invalid_argument("an OpenAI request body must be a JSON object");
  if (!body.contains(openai_embeddings_detail::kEncodingFormat)) {
    // A format the caller set is kept, even one other than base64. Items then hold arrays of
    // numbers, which `take_vector` reads.
    body[openai_embeddings_detail::kEncodingFormat] = openai_embeddings_detail::kBase64;
  }
  auto request = state_->request("POST", "/embeddings", &body, "application/json");
  const std::string text = co_await state_->send_for_body(std::move(request));

  VectorReply reply;
  if (!read_vector_reply(text, {"embedding"}, reply, /*root_is_vectors=*/false, /*base64_strings=*/true)) {
    // Parsing without exceptions: malformed text is discarded and reported below as a connection
    // error rather than a JSON exception.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) detail::raise_connection_error("The reply is not a JSON object.");
    reply = VectorReply::parsed(std::move(parsed));
  }
  if (!reply.json.is_object()) detail::raise_connection_error("The reply is not a JSON object.");
  auto data = reply.json.find("data");
  if (data == reply.json.end() || !data->is_array()) {
    detail::raise_connection_error("The embeddings reply has no \"data\" list.");
  }
  EmbeddingsResponse out;
  out.embeddings.reserve(data->size());
  for (Json& item : *data) {
    std::vector<float> vector;
    // `find` is only called on objects. A non-object item keeps `end()`, which the check below
    // turns into an error.
    auto embedding = item.is_object() ? item.find("embedding") : item.end();
    if (!item.is_object() || embedding == item.end() ||
        !openai_embeddings_detail::take_item_vector(*embedding, reply, vector)) {
      detail::raise_connection_error("An item of the embeddings reply has no readable \"embedding\".");
    }
    // Only the vector leaves the item, so "index" and any other member stay in the returned JSON.
    item.erase(embedding);
    out.embeddings.push_back(std::move(vector));
  }
  out.json = std::move(reply.json);
  co_return out;
}

}  // namespace provider_clients::openai
