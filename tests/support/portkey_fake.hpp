#pragma once
// What the loopback Portkey gateway needs beyond the Chat Completions fake: the gateway's
// routing headers as a request carried them, and the streamed chunks in which the gateway
// (strict OpenAI compliance off) sends thinking text as "content_blocks".
//
//   vorn_test::ChatCompletionsFake gateway("/v1");
//   ... PortkeyLMInvoker with .model_kwargs = {{"base_url", gateway.base_url()}} ...
//   gateway.stream({vorn_test::thinking_block_chunk("Let me see."), chat_chunk({{"content", "4"}})});
//   Json routing = vorn_test::portkey_headers(gateway.last_request());   // {"x-portkey-provider": "openai", ...}

#include <string>

#include "support/chat_completions_fake.hpp"

namespace vorn_test {

// A chunk whose delta carries `thinking` in the first of its "content_blocks".
Json thinking_block_chunk(const std::string& thinking);
// The request's x-portkey-* headers and its Authorization, in a map by lower-case name.
Json portkey_headers(const RecordedRequest& request);

}  // namespace vorn_test
