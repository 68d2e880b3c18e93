/*
 * Builds deployment-shaped replies for the Chat Completions fake and reads back what a request
 * carried. It reads the bearer token and, through the compact JWE reader, the claims inside it.
 */
#include "support/datasaur_fake.hpp"

#include "support/compact_jwe_reader.hpp"

namespace vorn_test {

Json datasaur_context(const std::string& id, const std::string& content, double score) {
  // The source name derives from the id, so "c1" is cited as "c1.pdf".
  return Json{{"id", id}, {"content", content}, {"metadata", {{"source", id + ".pdf"}}}, {"score", score}};
}

Json datasaur_completion(const std::string& text, const std::vector<Json>& contexts, const Json& usage_value) {
  Json extra = Json::object();
  // With no passages the reply has no "contexts" member at all.
  if (!contexts.empty()) extra["contexts"] = contexts;
  return chat_completion(assistant_message(text), usage_value, std::move(extra));
}

Json contexts_chunk(const std::vector<Json>& contexts) {
  return Json{{"id", "chatcmpl-datasaur"}, {"object", "chat.completion.chunk"}, {"choices", Json::array()},
              {"contexts", contexts}};
}

std::string bearer_of(const RecordedRequest& request) {
  const auto value = request.header("Authorization");
  // A missing header or another scheme gives an empty string. The JWE reader then rejects it for
  // not having five segments.
  if (!value || value->rfind("Bearer ", 0) != 0) return {};
  return value->substr(7);
}

Json agentkit_claims(const RecordedRequest& request, const std::string& secret, std::size_t key_len, Json* header) {
  const auto opened = decrypt_compact_jwe(bearer_of(request), agentkit_key(secret, key_len));
  if (header != nullptr) *header = opened.header;
  return Json::parse(opened.plaintext);
}

}  // namespace vorn_test
