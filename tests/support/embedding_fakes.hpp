#pragma once
// Loopback fakes of the embedding interfaces: OpenAI (and every endpoint with its schema,
// Azure's "/openai/v1" included), Jina, Cohere (v2 embed), Voyage (standard, multimodal and
// contextualized), Hugging Face inference (feature extraction, one text per request) and
// Google (Gen AI ":batchEmbedContents", Vertex AI ":predict"), the last two on the paths
// given to `serve`.
//
//   vorn_test::EmbeddingFake fake(vorn_test::EmbeddingInterface::openai);
//   fake.push(embedding_error_reply(EmbeddingInterface::openai, 429, "Slow down", /*retry_after=*/"0"));
//   ... run an invoker against fake.base_url() ...             // then the computed answer again
//   Json body = fake.requests().back().json();
//
// Without a pushed reply the fake answers each request from its inputs, as the interface
// would shape it: one vector per input, in input order, made by `fake_embedding` so that a
// test can tell which input a vector belongs to. Pushed replies are used once each, in order.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace vorn_test {

enum class EmbeddingInterface { openai, jina, cohere, voyage, huggingface, google };

// The vector the fakes give the input at `position` of a request: {position, the length of
// the input's text (a text input) or of its JSON (any other input), then 0.5 up to
// `dimensions`}.
std::vector<float> fake_embedding(std::size_t position, const Json& input, std::size_t dimensions = 3);

// An error reply in the interface's own error body, with a "retry-after" header when given.
FakeReply embedding_error_reply(EmbeddingInterface interface, int status, std::string message,
                                std::string retry_after = "");

// An OpenAI embeddings reply of `count` vectors of `dimensions` floats, as float arrays or
// as Base64 float32 texts.
std::string openai_embeddings_body(std::size_t count, std::size_t dimensions, bool base64);

class EmbeddingFake {
 public:
  explicit EmbeddingFake(EmbeddingInterface interface, std::size_t dimensions = 3);

  // OpenAI, Jina and Voyage: ".../v1"; Azure: ".../openai/v1" (`azure_endpoint`); Cohere and
  // Hugging Face: the server's root.
  std::string base_url() const;
  std::string azure_endpoint() const { return server.url("/openai/v1"); }

  // Answers POSTs to one more path as the interface does (a dedicated endpoint, a model's route).
  void serve(std::string path);

  void push(FakeReply reply);
  // A reply used for every request from now on (the benchmark's large reply).
  void always(FakeReply reply);
  std::vector<RecordedRequest> requests() const { return server.requests(); }

  FakeServer server;

 private:
  FakeReply answer(const RecordedRequest& request);

  EmbeddingInterface interface_;
  std::size_t dimensions_;
  mutable std::mutex mutex_;
  std::deque<FakeReply> queue_;
  std::optional<FakeReply> always_;
};

}  // namespace vorn_test
