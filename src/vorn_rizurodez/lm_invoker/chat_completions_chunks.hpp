#pragma once
// How the Chat Completions family reads the chunks of a streamed reply, for the classes of
// the family that make their own calls (the gateway invokers): each chunk in turn; a stream
// that ends without "[DONE]" was cut and raises APIConnectionError (retryable).
//
//   ChatChunkSource source = [&chunks, this] {
//     return chat_completions_detail::next_chunk(chunks, nullptr, &class_name());
//   };

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::openai {
class ChatCompletionStream;
}

namespace vorn_rizurodez::lm_invoker::chat_completions_detail {

// The next chunk, or null at the end. `raw`, when given, collects every chunk; `class_name`
// names the invoker in the cut-stream error and must outlive the call.
boost::asio::awaitable<const nlohmann::ordered_json*> next_chunk(provider_clients::openai::ChatCompletionStream& chunks,
                                                                 nlohmann::ordered_json* raw,
                                                                 const std::string* class_name);

}  // namespace vorn_rizurodez::lm_invoker::chat_completions_detail
