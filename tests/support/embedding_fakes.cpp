/*
 * Fakes several embedding interfaces on one loopback server. EmbeddingFake routes each interface's
 * paths to answer. That method returns the reply set by always, else the next reply queued by
 * push, else one built from the request body; all three share the queue under one mutex. Generated
 * vectors come from fake_embedding, so a test can read from the numbers which position and input a
 * vector belongs to. The free functions build error bodies and a large reply body without a
 * server.
 */
#include "support/embedding_fakes.hpp"

#include <cstring>
#include <utility>

#include "pystyle/base64.hpp"

namespace vorn_test {

namespace {

Json vector_json(const std::vector<float>& vector) {
  Json out = Json::array();
  for (float value : vector) out.push_back(value);
  return out;
}

// Raw float bytes in host order, four per value: three floats make 12 bytes and 16 base64
// characters. The copy is skipped for an empty vector.
std::string float32_base64(const std::vector<float>& vector) {
  std::string bytes(vector.size() * sizeof(float), '\0');
  if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
  return pystyle::b64encode(bytes);
}

// Each vector's first value is its position within `inputs`.
Json data_list(const Json& inputs, std::size_t dimensions, bool base64 = false) {
  Json data = Json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto vector = fake_embedding(i, inputs[i], dimensions);
    data.push_back({{"object", "embedding"},
                    {"index", i},
                    {"embedding", base64 ? Json(float32_base64(vector)) : vector_json(vector)}});
  }
  return data;
}

FakeReply bad_request(std::string message) { return FakeReply::json({{"error", std::move(message)}}, 400); }

}  // namespace

// At least two values: the position, then the input's length, then 0.5 for the rest. The length is
// the text's size, or the serialized JSON's size for non-strings. Position 1, input "hello" and
// four dimensions give [1, 5, 0.5, 0.5]; zero dimensions still give two values.
std::vector<float> fake_embedding(std::size_t position, const Json& input, std::size_t dimensions) {
  std::vector<float> vector(dimensions < 2 ? 2 : dimensions, 0.5f);
  vector[0] = static_cast<float>(position);
  vector[1] = static_cast<float>(input.is_string() ? input.get_ref<const std::string&>().size() : input.dump().size());
  return vector;
}

FakeReply embedding_error_reply(EmbeddingInterface interface, int status, std::string message,
                                std::string retry_after) {
  Json body;
  // Each interface has its own error shape; the google status text is RESOURCE_EXHAUSTED for 429
  // and UNAVAILABLE for any other status.
  switch (interface) {
    case EmbeddingInterface::openai:
      body = {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}}}};
      break;
    case EmbeddingInterface::jina:
    case EmbeddingInterface::voyage:
      body = {{"detail", message}};
      break;
    case EmbeddingInterface::cohere:
      body = {{"message", message}};
      break;
    case EmbeddingInterface::huggingface:
      body = {{"error", message}};
      break;
    case EmbeddingInterface::google:
      body = {{"error", {{"code", status}, {"message", message}, {"status", status == 429 ? "RESOURCE_EXHAUSTED" : "UNAVAILABLE"}}}};
      break;
  }
  FakeReply reply = FakeReply::json(body, status);
  // The retry-after header is added only for a nonempty value.
  if (!retry_after.empty()) reply.headers.emplace_back("retry-after", std::move(retry_after));
  return reply;
}

std::string openai_embeddings_body(std::size_t count, std::size_t dimensions, bool base64) {
  Json inputs = Json::array();
  for (std::size_t i = 0; i < count; ++i) inputs.push_back("text " + std::to_string(i));
  // Decimal vectors as the interface writes them: ten significant digits, mostly
  // "-0.00xxxxxxxxxx" (about 14 characters a number).
  Json data = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> vector(dimensions);
    Json numbers = Json::array();
    for (std::size_t j = 0; j < dimensions; ++j) {
      // The step lies between -9999999999 and 9999999999, so each value stays below 0.01 in size.
      // For i = 0, j = 1: 104729 - 9999999999 = -9999895270, giving -0.009999895270.
      const auto step = static_cast<std::int64_t>((i * 7919 + j * 104729 + i * j * 31) % 19999999999ULL) - 9999999999;
      const double value = static_cast<double>(step) / 1e12;
      // The base64 form encodes the float-rounded values, while the decimal form keeps the
      // doubles.
      vector[j] = static_cast<float>(value);
      numbers.push_back(value);
    }
    data.push_back({{"object", "embedding"},
                    {"index", i},
                    {"embedding", base64 ? Json(float32_base64(vector)) : std::move(numbers)}});
  }
  return Json{{"object", "list"}, {"data", std::move(data)}, {"model", "text-embedding-3-small"},
              {"usage", {{"prompt_tokens", count}, {"total_tokens", count}}}}
      .dump();
}

EmbeddingFake::EmbeddingFake(EmbeddingInterface interface, std::size_t dimensions)
    : interface_(interface), dimensions_(dimensions) {
  // Every route shares this handler, so queued replies are used in request order whatever path is
  // hit.
  auto handler = [this](const RecordedRequest& request) { return answer(request); };
  switch (interface_) {
    case EmbeddingInterface::openai:
      server.on("POST", "/v1/embeddings", handler);
      server.on("POST", "/openai/v1/embeddings", handler);
      break;
    case EmbeddingInterface::jina:
      server.on("POST", "/v1/embeddings", handler);
      break;
    case EmbeddingInterface::cohere:
      server.on("POST", "/v2/embed", handler);
      break;
    case EmbeddingInterface::voyage:
      server.on("POST", "/v1/embeddings", handler);
      server.on("POST", "/v1/multimodalembeddings", handler);
      server.on("POST", "/v1/contextualizedembeddings", handler);
      break;
    // These two get no route here; a test adds its own path with serve.
    case EmbeddingInterface::huggingface:
    case EmbeddingInterface::google:
      break;
  }
}

void EmbeddingFake::serve(std::string path) {
  server.on("POST", std::move(path), [this](const RecordedRequest& request) { return answer(request); });
}

// OpenAI, Jina and Voyage routes start with /v1, so their base URL includes it; the others use the
// server root.
std::string EmbeddingFake::base_url() const {
  switch (interface_) {
    case EmbeddingInterface::openai:
    case EmbeddingInterface::jina:
    case EmbeddingInterface::voyage:
      return server.url("/v1");
    default:
      return server.url("");
  }
}

void EmbeddingFake::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

// A reply set here answers every request and wins over the queue.
void EmbeddingFake::always(FakeReply reply) {
  std::lock_guard lock(mutex_);
  always_ = std::move(reply);
}

FakeReply EmbeddingFake::answer(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (always_) return *always_;
    if (!queue_.empty()) {
      FakeReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
  }
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return bad_request("The body is not a JSON object.");
  // The google interface may carry its key in x-goog-api-key instead of a Bearer header.
  const bool has_google_key = interface_ == EmbeddingInterface::google && request.header("x-goog-api-key");
  if (!has_google_key && (!request.header("authorization") || request.header("authorization")->rfind("Bearer ", 0) != 0)) {
    return FakeReply::json({{"error", "Missing bearer token."}}, 401);
  }
  switch (interface_) {
    case EmbeddingInterface::openai: {
      if (!body.contains("input") || !body.contains("model")) return bad_request("'input' and 'model' are required.");
      // A single input is wrapped, so one text gets one vector at index 0.
      const Json inputs = body["input"].is_array() ? body["input"] : Json::array({body["input"]});
      // Without encoding_format the vectors are JSON numbers.
      const bool base64 = body.value("encoding_format", "float") == "base64";
      return FakeReply::json({{"object", "list"},
                              {"data", data_list(inputs, dimensions_, base64)},
                              {"model", body["model"]},
                              {"usage", {{"prompt_tokens", inputs.size()}, {"total_tokens", inputs.size()}}}});
    }
    case EmbeddingInterface::jina: {
      if (!body.contains("input") || !body["input"].is_array()) return bad_request("'input' must be a list.");
      return FakeReply::json({{"model", body.value("model", "")},
                              {"object", "list"},
                              {"usage", {{"total_tokens", body["input"].size()}}},
                              {"data", data_list(body["input"], dimensions_)}});
    }
    case EmbeddingInterface::cohere: {
      // Either "texts" and "images" (the texts' vectors first) or "inputs", one vector each.
      Json ordered = Json::array();
      if (body.contains("inputs")) {
        for (const Json& input : body["inputs"]) ordered.push_back(input);
      } else {
        for (const Json& text : body.value("texts", Json::array())) ordered.push_back(text);
        for (const Json& image : body.value("images", Json::array())) ordered.push_back(image);
      }
      Json vectors = Json::array();
      for (std::size_t i = 0; i < ordered.size(); ++i) vectors.push_back(vector_json(fake_embedding(i, ordered[i], dimensions_)));
      return FakeReply::json({{"id", "embed-1"},
                              {"embeddings", {{"float", vectors}}},
                              {"texts", body.value("texts", Json::array())},
                              {"meta", {{"api_version", {{"version", "2"}}}}},
                              {"response_type", "embeddings_by_type"}});
    }
    case EmbeddingInterface::voyage: {
      // Each document in "inputs" is a list of chunks, embedded by data_list with positions
      // counted within the document. The index - 1 below is the document's own index, since
      // index++ has already run.
      if (request.path == "/v1/contextualizedembeddings") {
        Json results = Json::array();
        std::size_t index = 0;
        for (const Json& document : body.value("inputs", Json::array())) {
          results.push_back({{"object", "list"}, {"data", data_list(document, dimensions_)}, {"index", index++}});
          // Each chunk's vector is made from the document's position, so documents differ.
          for (auto& chunk : results.back()["data"]) chunk["embedding"][0] = index - 1;
        }
        return FakeReply::json({{"object", "list"}, {"data", results}, {"model", body.value("model", "")},
                                {"usage", {{"total_tokens", 1}}}});
      }
      // Plain embeddings read "input", while the multimodal route reads "inputs".
      const Json& inputs = request.path == "/v1/embeddings" ? body.value("input", Json::array()) : body.value("inputs", Json::array());
      return FakeReply::json({{"object", "list"}, {"data", data_list(inputs, dimensions_)}, {"model", body.value("model", "")},
                              {"usage", {{"total_tokens", inputs.size()}}}});
    }
    case EmbeddingInterface::huggingface: {
      if (!body.contains("inputs") || !body["inputs"].is_string()) return bad_request("'inputs' must be a text.");
      // One text: one row of a 2-D array, as feature extraction answers.
      return FakeReply::json(Json::array({vector_json(fake_embedding(0, body["inputs"], dimensions_))}));
    }
    case EmbeddingInterface::google: {
      // The batch form "requests" is answered with "embeddings", and the prediction form
      // "instances" with "predictions". Positions count across the whole list. An item without
      // "content" is embedded as null, whose serialized length is 4.
      if (body.contains("requests")) {
        Json embeddings = Json::array();
        std::size_t position = 0;
        for (const Json& item : body["requests"]) {
          embeddings.push_back({{"values", vector_json(fake_embedding(position++, item.value("content", Json()), dimensions_))}});
        }
        return FakeReply::json({{"embeddings", embeddings}});
      }
      Json predictions = Json::array();
      std::size_t position = 0;
      for (const Json& instance : body.value("instances", Json::array())) {
        predictions.push_back(
            {{"embeddings",
              {{"values", vector_json(fake_embedding(position++, instance.value("content", Json()), dimensions_))},
               {"statistics", {{"truncated", false}, {"token_count", 1}}}}}});
      }
      return FakeReply::json({{"predictions", predictions}});
    }
  }
  // Reached only for a value outside the enumeration.
  return bad_request("unknown interface");
}

}  // namespace vorn_test
