// The Datasaur invoker's replies: text, the deployment's "contexts" as citations, and
// analytics, from whole completions and from streams. A stream is cut at every chunk that
// carries contexts, so the output's items follow the order of the stream.
#include <exception>
#include <utility>
#include <vector>

#include "vorn_core/exceptions.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::lm_invoker {

using datasaur_schema::Key;
using schema::LMOutput;
using schema::StreamBufferType;
namespace chat_keys = openai_chat_completions_schema;

namespace datasaur_output_detail {

const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

bool is_nonempty(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_object() || value.is_array()) return !value.empty();
  return true;
}

// One citation per context, in order. A context that no citation can be made of is a
// malformed reply, raised as the package's error with the reading failure as its cause.
std::vector<vorn_core::Chunk> citations_of(const Json& contexts, const std::string& class_name) {
  std::vector<vorn_core::Chunk> chunks;
  chunks.reserve(contexts.size());
  for (const Json& context : contexts) {
    try {
      chunks.push_back(context.get<vorn_core::Chunk>());
    } catch (...) {
      std::exception_ptr cause = std::current_exception();
      exceptions::InvokerRuntimeError error(exceptions::InvokerErrorArgs{
          .message = "The model provider returned a malformed response: a context is not a valid citation.",
          .class_name = class_name,
          .error = cause});
      throw vorn_core::with_cause(std::move(error), std::move(cause));
    }
  }
  return chunks;
}

}  // namespace datasaur_output_detail

using datasaur_output_detail::member;

LMOutput DatasaurLMInvoker::_process_standard_output(const Json& result) const {
  _raise_if_response_error(result);
  LMOutput output;
  const Json& choices = member(result, chat_keys::Key::CHOICES);
  if (choices.is_array()) {
    for (const Json& choice : choices) {
      const Json& message = member(choice, chat_keys::Key::MESSAGE);
      if (message.is_object()) _process_text(message, output);
    }
  }
  _process_citations(result, output);
  _process_analytics(result, output);
  return output;
}

void DatasaurLMInvoker::_process_text(const Json& message, LMOutput& output) const {
  const Json& content = member(message, chat_keys::Key::CONTENT);
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) output.add_text(content.get<std::string>());
}

void DatasaurLMInvoker::_process_citations(const Json& response, LMOutput& output) const {
  if (!citations_) return;
  const Json& contexts = member(response, Key::CONTEXTS);
  if (!contexts.is_array() || contexts.empty()) return;
  output.add_citation(datasaur_output_detail::citations_of(contexts, class_name()));
}

boost::asio::awaitable<LMOutput> DatasaurLMInvoker::_process_streaming_output(
    ChatChunkSource result, output_transformer::OutputTransformerChain& streamer) const {
  ChatStreamState state;
  LMOutput output;
  while (const Json* chunk = co_await result()) {
    _raise_if_response_error(*chunk);
    streamer.mark_first_chunk();
    const bool has_usage = datasaur_output_detail::is_nonempty(member(*chunk, Key::USAGE));
    bool analytics_read = false;
    const Json& choices = member(*chunk, chat_keys::Key::CHOICES);
    if (choices.is_array()) {
      for (const Json& choice : choices) {
        const Json& delta = member(choice, chat_keys::Key::DELTA);
        if (!delta.is_object()) continue;
        co_await _process_text_delta(delta, state, output, streamer);
        if (has_usage || datasaur_output_detail::is_nonempty(member(choice, chat_keys::Key::FINISH_REASON))) {
          _process_analytics(*chunk, output);
          analytics_read = true;
        }
      }
    }
    // Usage often comes alone in a last chunk with no choices: it counts too.
    if (has_usage && !analytics_read) _process_analytics(*chunk, output);
    co_await _process_citation_delta(*chunk, state, output, streamer);
  }
  co_await _flush_text_buffer(state.buffer, output, streamer);
  co_return output;
}

boost::asio::awaitable<void> DatasaurLMInvoker::_process_citation_delta(
    const Json& response, ChatStreamState& state, LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) const {
  if (!citations_) co_return;
  const Json& contexts = member(response, Key::CONTEXTS);
  if (!contexts.is_array() || contexts.empty()) co_return;
  // Text streamed so far becomes its own item, placed before these citations.
  if (state.buffer.type != StreamBufferType::CITATION) {
    co_await _flush_text_buffer(state.buffer, output, streamer);
    state.buffer.type = StreamBufferType::CITATION;
  }
  output.add_citation(datasaur_output_detail::citations_of(contexts, class_name()));
}

}  // namespace vorn_rizurodez::lm_invoker
