/*
 * Serves signed embedding requests for three model families from a State held by shared pointer,
 * while each route captures only a weak pointer to it. Each invoke route first checks the
 * request's signature against the secrets, counting and recording each failure. It then requires a
 * JSON content type and an object body before passing the parsed body to the test's handler. The
 * cohere, titan and marengo builders give handlers replies whose vectors are derived from the
 * input. Inference-profile routes return a set reply after the same signature check.
 */
#include "bedrock_embedding_fake.hpp"

#include <mutex>
#include <utility>

namespace vorn_test::bedrock {

namespace bedrock_embedding_fake_detail {

// Counts UTF-8 code points by skipping continuation bytes of the form 10xxxxxx, so "héllo" is six
// bytes but counts 5.
double code_points(const std::string& text) {
  double count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The kit's encoding of one path label, taken from model_path's.
std::string encoded_label(std::string_view label) {
  // Builds model_path's path for the label with a one-letter action, then drops the leading
  // "/model/" (seven characters) and the trailing "/x" (two characters), leaving only the encoded
  // label.
  const std::string path = model_path(label, "x");
  return path.substr(7, path.size() - 9);
}

}  // namespace bedrock_embedding_fake_detail

using namespace bedrock_embedding_fake_detail;

struct BedrockEmbeddingFake::State {
  SigningSecrets secrets;
  FakeServer server;
  mutable std::mutex mutex;
  std::size_t failures = 0;
  std::string last_failure;

  // Returns nothing when the signature holds. Otherwise it bumps failures, keeps the reason and
  // yields a 403 InvalidSignatureException. The lock is taken only on failure, the only path that
  // writes those fields.
  std::optional<FakeReply> refused(const RecordedRequest& request) {
    const auto check = verify_signature(request, secrets);
    if (check.ok) return std::nullopt;
    std::lock_guard lock(mutex);
    ++failures;
    last_failure = check.reason;
    return BedrockFake::error_reply(403, "InvalidSignatureException", check.reason);
  }
};

BedrockEmbeddingFake::BedrockEmbeddingFake(SigningSecrets secrets) : state_(std::make_shared<State>()) {
  state_->secrets = std::move(secrets);
}

BedrockEmbeddingFake::~BedrockEmbeddingFake() = default;

std::string BedrockEmbeddingFake::endpoint_url() const { return state_->server.url(); }
FakeServer& BedrockEmbeddingFake::server() { return state_->server; }

void BedrockEmbeddingFake::on_invoke_model(std::string_view model_id, Handler handler) {
  // State owns the server and so the route itself; a weak pointer keeps the route from holding
  // State alive. Once State is gone, the route answers 503.
  std::weak_ptr<State> weak = state_;
  state_->server.on("POST", model_path(model_id, "invoke"), [weak, handler = std::move(handler)](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
    if (auto refusal = state->refused(request)) return std::move(*refusal);
    // The content type must be exactly application/json; any other value, including one with a
    // charset suffix, answers 415.
    if (request.header("content-type") != "application/json") {
      return BedrockFake::error_reply(415, "ValidationException", "Unsupported content type.");
    }
    // Parsing without exceptions turns bad JSON into a discarded value. That case and non-object
    // bodies both answer 400.
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return BedrockFake::error_reply(400, "ValidationException", "Malformed input request, please reformat your input and try again.");
    }
    return handler(body);
  });
}

void BedrockEmbeddingFake::on_inference_profile(std::string_view profile_arn, FakeReply reply) {
  std::weak_ptr<State> weak = state_;
  state_->server.on("GET", "/inference-profiles/" + encoded_label(profile_arn),
                    [weak, reply = std::move(reply)](const RecordedRequest& request) {
                      auto state = weak.lock();
                      if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
                      if (auto refusal = state->refused(request)) return std::move(*refusal);
                      return reply;
                    });
}

void BedrockEmbeddingFake::on_inference_profile(std::string_view profile_arn, std::optional<std::string> model_arn) {
  Json models = Json::array();
  // Without model_arn, the profile lists no models.
  if (model_arn) models.push_back(Json{{"modelArn", *model_arn}});
  on_inference_profile(profile_arn, FakeReply::json(Json{{"inferenceProfileName", "embeddings"},
                                                         {"inferenceProfileArn", std::string(profile_arn)},
                                                         {"models", models},
                                                         {"status", "ACTIVE"},
                                                         {"type", "APPLICATION"}}));
}

std::size_t BedrockEmbeddingFake::signature_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

std::string BedrockEmbeddingFake::last_signature_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_failure;
}

std::vector<RecordedRequest> BedrockEmbeddingFake::requests() const { return state_->server.requests(); }

std::vector<RecordedRequest> BedrockEmbeddingFake::invoke_requests() const {
  std::vector<RecordedRequest> out;
  // requests() returns a fresh vector, so its entries can be moved out. Invoke routes are the
  // paths under /model/.
  for (auto& request : requests()) {
    if (request.path.starts_with("/model/")) out.push_back(std::move(request));
  }
  return out;
}

std::vector<RecordedRequest> BedrockEmbeddingFake::profile_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& request : requests()) {
    if (request.path.starts_with("/inference-profiles/")) out.push_back(std::move(request));
  }
  return out;
}

FakeReply BedrockEmbeddingFake::cohere_answer(const Json& body) {
  // Requires a texts array and an input_type. Each text maps to [its index, its code-point count],
  // so ["ab","é"] gives [[0,2],[1,1]].
  if (!body.contains("texts") || !body["texts"].is_array() || !body.contains("input_type")) {
    return BedrockFake::error_reply(400, "ValidationException", "Malformed input request: #: required key [texts] not found");
  }
  Json embeddings = Json::array();
  double position = 0;
  for (const auto& text : body["texts"]) embeddings.push_back(Json::array({position++, code_points(text.get<std::string>())}));
  return FakeReply::json(Json{{"id", "emb-1"}, {"texts", body["texts"]}, {"embeddings", embeddings},
                              {"response_type", "embeddings_floats"}});
}

FakeReply BedrockEmbeddingFake::titan_answer(const Json& body) {
  if (!body.contains("inputText") || !body["inputText"].is_string()) {
    return BedrockFake::error_reply(400, "ValidationException", "Malformed input request: #: required key [inputText] not found");
  }
  // The vector is [code points, 0], and inputTextTokenCount is fixed at 3 whatever the input.
  return FakeReply::json(Json{{"embedding", Json::array({code_points(body["inputText"].get<std::string>()), 0.0})},
                              {"inputTextTokenCount", 3}});
}

FakeReply BedrockEmbeddingFake::marengo_answer(const Json& body) {
  const std::string type = body.value("inputType", "");
  double text = 0;
  double image = 0;
  // Text input gives [code points, 0] and image input gives [0, base64 length], which keeps the
  // two kinds apart in the vector. Any other inputType, or a missing field, answers 400.
  if (type == "text" && body.contains("inputText")) {
    text = code_points(body["inputText"].get<std::string>());
  } else if (type == "image" && body.contains("mediaSource") && body["mediaSource"].contains("base64String")) {
    image = static_cast<double>(body["mediaSource"]["base64String"].get<std::string>().size());
  } else {
    return BedrockFake::error_reply(400, "ValidationException", "Malformed input request: unknown inputType");
  }
  return FakeReply::json(Json{{"data", Json::array({Json{{"embedding", Json::array({text, image})},
                                                         {"embeddingOption", type == "text" ? "visual-text" : "visual-image"}}})}});
}

}  // namespace vorn_test::bedrock
