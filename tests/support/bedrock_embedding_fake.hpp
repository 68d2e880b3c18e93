#pragma once
// A loopback Bedrock for the embedding models: InvokeModel (runtime) and
// GetInferenceProfile (control plane) on one `FakeServer`, every request's SigV4 signature
// checked by the test kit's verifier (a signing fault is a 403, as the service answers).
//
//   vorn_test::bedrock::BedrockEmbeddingFake fake;
//   fake.on_invoke_model("cohere.embed-english-v3", BedrockEmbeddingFake::cohere_answer);
//   fake.on_inference_profile(arn, "arn:aws:bedrock:us-east-1::foundation-model/amazon.titan-embed-text-v2:0");
//   ... invoker with model_kwargs {"endpoint_url": fake.endpoint_url()} ...
//   EXPECT_EQ(fake.signature_failures(), 0u);
//
// The canned answers describe what arrived, in each model's own reply form: Cohere
// {"embeddings": [[position, code points], ...]}, Titan {"embedding": [code points, 0]},
// Marengo {"data": [{"embedding": [code points of inputText, bytes of base64String]}]}.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bedrock_fake.hpp"
#include "fake_server.hpp"

namespace vorn_test::bedrock {

class BedrockEmbeddingFake {
 public:
  using Handler = std::function<FakeReply(const Json& body)>;

  explicit BedrockEmbeddingFake(SigningSecrets secrets = {});
  ~BedrockEmbeddingFake();

  std::string endpoint_url() const;
  FakeServer& server();

  void on_invoke_model(std::string_view model_id, Handler handler);
  // A GetInferenceProfile answer whose first model has this ARN (none: no models).
  void on_inference_profile(std::string_view profile_arn, std::optional<std::string> model_arn);
  void on_inference_profile(std::string_view profile_arn, FakeReply reply);

  std::size_t signature_failures() const;
  std::string last_signature_failure() const;
  std::vector<RecordedRequest> requests() const;
  // The requests to one route ("/model/<id>/invoke" or "/inference-profiles/<arn>").
  std::vector<RecordedRequest> invoke_requests() const;
  std::vector<RecordedRequest> profile_requests() const;

  static FakeReply cohere_answer(const Json& body);
  static FakeReply titan_answer(const Json& body);
  static FakeReply marengo_answer(const Json& body);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test::bedrock
