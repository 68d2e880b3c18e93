#pragma once
// A loopback Datasaur endpoint: the Chat Completions fake under a deployment path, plus
// builders of the replies a deployment sends (the passages behind an answer under the
// top-level "contexts" member, in whole completions and in chunks) and a reader of the
// bearer credential each request carried.
//
//   vorn_test::ChatCompletionsFake fake(vorn_test::DATASAUR_DEPLOYMENT_PATH);
//   fake.reply(vorn_test::datasaur_completion("Paris.", {vorn_test::datasaur_context("c1", "Paris is ...")}));
//   fake.stream({chat_chunk({{"content", "Par"}}), vorn_test::contexts_chunk({...}), usage_chunk(usage(5, 2))});
//   auto claims = vorn_test::agentkit_claims(fake.last_request(), secret, 32);   // decrypts the bearer token

#include <string>
#include <vector>

#include "support/chat_completions_fake.hpp"

namespace vorn_test {

inline constexpr const char* DATASAUR_DEPLOYMENT_PATH = "/api/deployment/team-7/deployment-42";

// {"id", "content", "metadata": {"source": ...}, "score"} as a deployment describes a passage.
Json datasaur_context(const std::string& id, const std::string& content, double score = 0.9);
// A completion with one choice answering `text`, "contexts" when given, and usage.
Json datasaur_completion(const std::string& text, const std::vector<Json>& contexts = {},
                         const Json& usage_value = nullptr);
// A chunk with no choices that carries only "contexts".
Json contexts_chunk(const std::vector<Json>& contexts);

// The text after "Bearer " in the request's Authorization header; empty when absent.
std::string bearer_of(const RecordedRequest& request);
// The claims of the AgentKit token a request carried, opened with the key the server derives
// from `secret`; the token's protected header goes to `header` when given.
Json agentkit_claims(const RecordedRequest& request, const std::string& secret, std::size_t key_len,
                     Json* header = nullptr);

}  // namespace vorn_test
