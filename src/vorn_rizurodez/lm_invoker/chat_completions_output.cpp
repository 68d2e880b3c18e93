// The reply side of the Chat Completions family: a complete reply through the per-kind
// hooks, a streamed reply cut into blocks, embedded errors, usage and the normalisation of
// tool-call arguments. Replies are read tolerantly: an absent field reads as null.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pystyle/json.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "vorn_rizurodez/utils/openai.hpp"

namespace vorn_rizurodez::lm_invoker {

using openai_chat_completions_schema::Key;
using schema::LMOutput;
using schema::StreamBufferType;

namespace chat_output_detail {

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The value under `key`; null when `object` is no map or lacks it.
const Json& field(const Json& object, std::string_view key) {
  // Because absence yields a reference to the shared static null rather than throwing, lookups can
  // be chained, as in field(field(call, FUNCTION), NAME), through any missing level or non-object
  // value.
  if (!object.is_object()) return null_json();
  const auto found = object.find(key);
  return found == object.end() ? null_json() : *found;
}

// Only a string with at least one character passes, so an empty string, a number or null all count
// as no text.
bool is_nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Truthiness in the loose sense: null, empty strings, objects and arrays, false, and zero are
// falsy; for example a finish reason of "" or a provider of {} counts as absent.
bool is_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_object() || value.is_array()) return !value.empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Any other kind, such as binary data, counts as true.
  return true;
}

// A reply whose text does not decode is garbled by the provider, not misused by the caller:
// the package's invoker runtime error, the decoder's error as its cause. The message names
// the member only: its text may carry the caller's data.
[[noreturn]] void raise_garbled_reply(std::string_view problem, const std::string& class_name,
                                      std::exception_ptr cause = nullptr) {
  // The decoder's exception, when one is given, is stored in the error's arguments and also handed
  // to with_cause.
  exceptions::InvokerRuntimeError error(exceptions::InvokerErrorArgs{
      .message = "The model provider returned a malformed response: " + std::string(problem) + ".",
      .class_name = class_name,
      .error = cause,
  });
  throw vorn_core::with_cause(std::move(error), std::move(cause));
}

// The text must decode to a JSON object. Valid JSON that is not an object, such as "[1]" or "3",
// is also reported as a garbled reply. A decode failure is passed on as the cause.
Json chat_call_arguments(const std::string& arguments, const std::string& name, const std::string& class_name) {
  Json parsed;
  try {
    parsed = pystyle::loads(arguments);
  } catch (const pystyle::JsonDecodeError&) {
    raise_garbled_reply("the arguments of the tool call '" + name + "' are not valid JSON", class_name,
                        std::current_exception());
  }
  if (!parsed.is_object()) raise_garbled_reply("the arguments of the tool call '" + name + "' are not a JSON object", class_name);
  return parsed;
}

// A missing, null or non-string value becomes "" instead of raising, so a call without an id gets
// an empty id.
std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A usage count: absent counts as none; anything but an integer is garbled.
std::optional<std::int64_t> usage_count(const Json& holder, std::string_view key, const std::string& class_name) {
  const Json& value = field(holder, key);
  // A missing key gives nullopt, which is different from a count of zero.
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A float is accepted only when it holds a whole number: 12.0 gives 12, while 12.5 or the string
  // "12" raises.
  if (value.is_number_float() && value.get<double>() == static_cast<double>(static_cast<std::int64_t>(value.get<double>()))) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  raise_garbled_reply("the usage count '" + std::string(key) + "' is not an integer", class_name);
}

}  // namespace chat_output_detail

using chat_output_detail::field;

// ---------------------------------------------------------------------------------------
// A complete reply

LMOutput OpenAIChatCompletionsLMInvoker::_process_standard_output(const Json& result) const {
  // The embedded error is checked first, so a reply that carries an error never yields partial
  // output.
  _raise_if_response_error(result);
  LMOutput output;
  const Json& choices = field(result, Key::CHOICES);
  if (choices.is_array()) {
    // Each choice adds its thinking, then its text, then its tool calls, in choice order. With two
    // choices, the output holds all of choice 0's parts before choice 1's.
    for (const auto& choice : choices) {
      const Json& message = field(choice, Key::MESSAGE);
      // A choice whose message is missing, not an object, or empty adds nothing.
      if (!message.is_object() || message.empty()) continue;
      _process_thinking(message, output);
      _process_text(message, output);
      _process_tool_call(message, output);
    }
  }
  // Citations and analytics read the whole reply once, after every choice. Normalisation runs last
  // so it sees every tool call.
  _process_citations(result, output);
  _process_analytics(result, output);
  _normalize_output_tool_calls(output);
  return output;
}

void OpenAIChatCompletionsLMInvoker::_raise_if_response_error(const Json& response) const {
  const Json& error = field(response, Key::ERROR);
  // An error that is absent or empty, for example "error": {}, is ignored.
  if (!error.is_object() || error.empty()) return;
  // The call passes the error's message, its code and the whole error object.
  throw utils::build_openai_embedded_error(field(error, Key::MESSAGE), field(error, Key::CODE), nullptr, error);
}

std::optional<std::string> OpenAIChatCompletionsLMInvoker::_extract_thinking_content(const Json& delta) const {
  // Attributes are tried in the order of REASONING_ATTRIBUTES, and the first non-empty string
  // wins. Later attributes are ignored even when they are present.
  for (std::string_view attribute : REASONING_ATTRIBUTES) {
    const Json& value = field(delta, attribute);
    if (chat_output_detail::is_nonempty_text(value)) return value.get<std::string>();
  }
  return std::nullopt;
}

void OpenAIChatCompletionsLMInvoker::_process_thinking(const Json& message, LMOutput& output) const {
  // When thinking is disabled, reasoning in the reply is dropped.
  if (!thinking().enabled) return;
  if (auto text = _extract_thinking_content(message)) output.add_thinking(schema::Thinking{.thinking = std::move(*text)});
}

void OpenAIChatCompletionsLMInvoker::_process_text(const Json& message, LMOutput& output) const {
  // A non-empty refusal takes precedence: the content is then ignored entirely, even when a
  // response schema is set.
  const Json& refusal = field(message, Key::REFUSAL);
  if (chat_output_detail::is_nonempty_text(refusal)) {
    output.add_text(refusal.get<std::string>());
    return;
  }
  const Json& content = field(message, Key::CONTENT);
  if (!chat_output_detail::is_nonempty_text(content)) return;
  if (!response_schema()) {
    output.add_text(content.get<std::string>());
    return;
  }
  // Lenient: models wrap JSON in fences or leave it unfinished.
  std::optional<Json> parsed = pystyle::loads_lenient(content.get_ref<const std::string&>());
  output.add_structured(_extract_structured_output(parsed ? std::move(*parsed) : Json(nullptr)));
}

bool OpenAIChatCompletionsLMInvoker::_accepts_tool_calls() const { return !tools().empty(); }

schema::ToolCall OpenAIChatCompletionsLMInvoker::_build_tool_call(const Json& call) const {
  const Json& function = field(call, Key::FUNCTION);
  const Json& name = field(function, Key::NAME);
  // A missing name raises. A missing id or missing arguments become "", and "" then goes to the
  // argument decoder.
  if (!chat_output_detail::is_nonempty_text(name)) {
    chat_output_detail::raise_garbled_reply("a tool call has no function name", class_name());
  }
  const std::string arguments = chat_output_detail::text_or_empty(field(function, Key::ARGUMENTS));
  return schema::ToolCall(schema::ToolCall::Options{
      .id = chat_output_detail::text_or_empty(field(call, Key::ID)),
      .name = name.get<std::string>(),
      .args = chat_output_detail::chat_call_arguments(arguments, name.get<std::string>(), class_name())});
}

std::optional<std::int64_t> OpenAIChatCompletionsLMInvoker::_usage_count(const Json& holder, std::string_view key) const {
  return chat_output_detail::usage_count(holder, key, class_name());
}

void OpenAIChatCompletionsLMInvoker::_process_tool_call(const Json& message, LMOutput& output) const {
  // With no tools configured, tool calls in the reply are dropped without error.
  if (!_accepts_tool_calls()) return;
  const Json& calls = field(message, Key::TOOL_CALLS);
  if (!calls.is_array() || calls.empty()) return;
  std::vector<schema::ToolCall> tool_calls;
  // One bad call raises for the whole reply. The calls of a single message are added together as
  // one group.
  for (const auto& call : calls) tool_calls.push_back(_build_tool_call(call));
  output.add_tool_call(std::move(tool_calls));
}

// This family reads no citations, so streamed replies also gather none through this hook.
void OpenAIChatCompletionsLMInvoker::_process_citations(const Json&, LMOutput&) const {}

void OpenAIChatCompletionsLMInvoker::_process_analytics(const Json& response, LMOutput& output) const {
  const Json& choices = field(response, Key::CHOICES);
  if (choices.is_array() && !choices.empty()) {
    // Only the first choice's finish reason is recorded. For example, choices finishing "stop" and
    // "length" give {"finish_reason": "stop"}.
    const Json& finish_reason = field(choices.front(), Key::FINISH_REASON);
    if (chat_output_detail::is_truthy(finish_reason)) output.finish_details = Json{{Key::FINISH_REASON, finish_reason}};
  }
  const Json& provider = field(response, Key::PROVIDER);
  if (chat_output_detail::is_truthy(provider)) {
    // A string provider is stored as-is. Any other truthy value is stored as its JSON dump, so
    // {"name": "x"} becomes the text {"name":"x"}.
    output.metadata[Key::PROVIDER] = provider.is_string() ? provider : Json(provider.dump());
  }
  const Json& usage = field(response, Key::USAGE);
  if (!usage.is_object() || usage.empty()) return;
  // When usage_marked_invalid holds for the output, neither is_byok nor token counts are recorded.
  if (usage_marked_invalid(output)) return;
  const Json& is_byok = field(usage, Key::IS_BYOK);
  // is_byok is copied only when it is a real boolean. A string such as "true" is skipped.
  if (is_byok.is_boolean()) output.metadata[Key::IS_BYOK] = is_byok;
  const Json& prompt_details = field(usage, Key::PROMPT_TOKENS_DETAILS);
  const Json& completion_details = field(usage, Key::COMPLETION_TOKENS_DETAILS);
  const std::string& name = class_name();
  // Each count may be nullopt. A missing details object reads as null, so its cached, cache-write
  // or reasoning count becomes nullopt.
  record_token_usage(output,
                     {.input_tokens = chat_output_detail::usage_count(usage, Key::PROMPT_TOKENS, name),
                      .output_tokens = chat_output_detail::usage_count(usage, Key::COMPLETION_TOKENS, name),
                      .cached_tokens = chat_output_detail::usage_count(prompt_details, Key::CACHED_TOKENS, name),
                      .cache_write_tokens = chat_output_detail::usage_count(prompt_details, Key::CACHE_WRITE_TOKENS, name),
                      .thinking_tokens = chat_output_detail::usage_count(completion_details, Key::REASONING_TOKENS, name)},
                     _logger(), model_id());
}

void OpenAIChatCompletionsLMInvoker::_normalize_output_tool_calls(LMOutput& output) const {
  for (auto& item : output.outputs) {
    // Only items of TOOL_CALL type that actually hold a ToolCall are rewritten in place.
    if (item.type != to_string(schema::LMOutputType::TOOL_CALL)) continue;
    if (auto* call = std::get_if<schema::ToolCall>(&item.output)) *call = _normalize_tool_call(std::move(*call));
  }
}

schema::ToolCall OpenAIChatCompletionsLMInvoker::_normalize_tool_call(schema::ToolCall tool_call) const {
  // The first tool with a matching name is used. With no match, or with arguments that are not an
  // object, the call is returned unchanged.
  const vorn_core::Tool* tool = nullptr;
  for (const auto& candidate : tools()) {
    if (candidate.name == tool_call.name) {
      tool = &candidate;
      break;
    }
  }
  if (tool == nullptr || !tool_call.args.is_object()) return tool_call;
  const Json& properties = field(tool->input_schema, Key::PROPERTIES);
  // A string argument is decoded only when its schema property declares an object or array type.
  // For example, with items typed as an array, the string "[1,2]" becomes [1,2], while "5" decodes
  // to a number and stays text.
  for (auto& [name, value] : tool_call.args.items()) {
    if (!value.is_string()) continue;
    // Only where the schema declares a structure: a text that merely looks like JSON stays text.
    if (!_is_structure_typed(field(properties, name))) continue;
    // Parsing with exceptions disabled returns a discarded value on bad input, so malformed text
    // stays a string instead of raising.
    Json decoded = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (!decoded.is_discarded() && (decoded.is_object() || decoded.is_array())) value = std::move(decoded);
  }
  return tool_call;
}

// ---------------------------------------------------------------------------------------
// A streamed reply

boost::asio::awaitable<LMOutput> OpenAIChatCompletionsLMInvoker::_process_streaming_output(
    ChatChunkSource result, output_transformer::OutputTransformerChain& streamer) const {
  // The state carries the open block and the partly assembled tool calls, keyed by choice and call
  // index, across every chunk.
  ChatStreamState state;
  LMOutput output;
  // Citations are gathered apart from the main output and appended once, after all other parts.
  LMOutput citation_output;
  // The loop ends when the source yields a null pointer.
  while (const Json* chunk = co_await result()) {
    _raise_if_response_error(*chunk);
    streamer.mark_first_chunk();
    const Json& choices = field(*chunk, Key::CHOICES);
    if (choices.is_array()) {
      std::int64_t position = 0;
      for (const auto& choice : choices) {
        const Json& index = field(choice, Key::INDEX);
        // A choice without an index takes its position in the list. For example, two unindexed
        // choices get 0 and 1.
        state.choice = index.is_number_integer() ? index.get<std::int64_t>() : position;
        ++position;
        const Json& delta = field(choice, Key::DELTA);
        // A choice without a delta object still advances the position, so the next choice keeps
        // its place.
        if (!delta.is_object()) continue;
        // Within one delta the order is thinking, then text, then tool calls, and each step may
        // close the previous block.
        co_await _process_thinking_delta(delta, state, output, streamer);
        co_await _process_text_delta(delta, state, output, streamer);
        co_await _process_tool_call_delta(delta, state, output, streamer);
      }
    }
    _process_citations(*chunk, citation_output);
    // Analytics run on every chunk into the same output, so a later truthy finish reason or
    // provider overwrites an earlier one.
    _process_analytics(*chunk, output);
  }
  // Switching to "" closes whatever block is open. If that block holds tool calls, they are
  // flushed before normalisation, so normalisation sees them.
  co_await _switch_stream_block("", state, output, streamer);
  _normalize_output_tool_calls(output);
  std::vector<vorn_core::Chunk> citations = citation_output.citations();
  if (!citations.empty()) output.add_citation(std::move(citations));
  co_return output;
}

boost::asio::awaitable<void> OpenAIChatCompletionsLMInvoker::_process_thinking_delta(
    const Json& delta, ChatStreamState& state, LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  std::optional<std::string> content = _extract_thinking_content(delta);
  // Reasoning is extracted before the enabled check, but when thinking is disabled no block is
  // opened and nothing is emitted.
  if (!content || !thinking().enabled) co_return;
  // The block is switched before emitting, so the event carries the id of the thinking block.
  co_await _switch_stream_block(StreamBufferType::THINKING, state, output, streamer);
  co_await streamer.emit(std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::content(state.buffer.id, *content)));
  state.buffer.thinking += *content;
}

boost::asio::awaitable<void> OpenAIChatCompletionsLMInvoker::_process_text_delta(
    const Json& delta, ChatStreamState& state, LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  const Json& content = field(delta, Key::CONTENT);
  // Empty strings are skipped, so no empty text block is ever opened.
  if (!chat_output_detail::is_nonempty_text(content)) co_return;
  const std::string& text = content.get_ref<const std::string&>();
  co_await _switch_stream_block(StreamBufferType::TEXT, state, output, streamer);
  co_await streamer.emit(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content(state.buffer.id, text)));
  state.buffer.text += text;
}

boost::asio::awaitable<void> OpenAIChatCompletionsLMInvoker::_process_tool_call_delta(
    const Json& delta, ChatStreamState& state, LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  const Json& pieces = field(delta, Key::TOOL_CALLS);
  if (!pieces.is_array() || pieces.empty()) co_return;
  // One rule for both paths: an invoker that takes no tool calls drops streamed ones too.
  if (!_accepts_tool_calls()) co_return;
  // The block is switched once per delta, before its pieces are merged.
  co_await _switch_stream_block(StreamBufferType::TOOL_CALL, state, output, streamer);
  std::int64_t position = 0;
  for (const auto& piece : pieces) {
    const Json& index = field(piece, Key::INDEX);
    // An endpoint that sends each call whole may leave the index out: its place in the list serves.
    const std::int64_t call_index = index.is_number_integer() ? index.get<std::int64_t>() : position;
    ++position;
    const Json& function = field(piece, Key::FUNCTION);
    // Keying by choice and call index keeps call 0 of choice 0 apart from call 0 of choice 1. The
    // first piece creates a skeleton of empty strings, so the string references taken below always
    // succeed.
    Json& pending = state.tool_calls[{state.choice, call_index}];
    if (pending.is_null()) {
      pending = Json{{Key::ID, ""}, {Key::FUNCTION, Json{{Key::NAME, ""}, {Key::ARGUMENTS, ""}}}};
    }
    // The first piece names the call; later pieces add argument text. A name or id that
    // arrives late fills a gap but never replaces what the first piece said.
    const Json& id = field(piece, Key::ID);
    // For example, a first id "call_1" stays even if a later piece says "call_2".
    if (chat_output_detail::is_nonempty_text(id) && pending[Key::ID].get_ref<const std::string&>().empty()) {
      pending[Key::ID] = id;
    }
    Json& pending_function = pending[Key::FUNCTION];
    const Json& name = field(function, Key::NAME);
    if (chat_output_detail::is_nonempty_text(name) && pending_function[Key::NAME].get_ref<const std::string&>().empty()) {
      pending_function[Key::NAME] = name;
    }
    const Json& arguments = field(function, Key::ARGUMENTS);
    // Argument fragments are appended in arrival order, for example '{"a":' then '1}' gives
    // '{"a":1}'. The text is decoded only at flush time.
    if (arguments.is_string()) {
      pending_function[Key::ARGUMENTS].get_ref<std::string&>() += arguments.get_ref<const std::string&>();
    }
  }
}

boost::asio::awaitable<void> OpenAIChatCompletionsLMInvoker::_switch_stream_block(
    std::string_view type_, ChatStreamState& state, LMOutput& output, output_transformer::OutputTransformerChain& streamer) const {
  // The same type is a no-op, so consecutive text deltas share one block and one id.
  if (state.buffer.type == type_) co_return;
  // Leaving a tool-call block turns the pending calls into output entries before the buffer
  // switch.
  if (state.buffer.type == StreamBufferType::TOOL_CALL) _flush_tool_calls(state, output);
  co_await _switch_buffer(type_, state.buffer, output, streamer);
}

void OpenAIChatCompletionsLMInvoker::_flush_tool_calls(ChatStreamState& state, LMOutput& output) const {
  std::vector<schema::ToolCall> calls;
  // Pending calls of every choice are gathered into a single group.
  for (auto& [key, pending] : state.tool_calls) {
    const Json& function = pending[Key::FUNCTION];
    const std::string& name = function[Key::NAME].get_ref<const std::string&>();
    // A call whose name never arrived raises. The message gives its call index only, not its
    // choice.
    if (name.empty()) {
      chat_output_detail::raise_garbled_reply("the streamed tool call at index " + std::to_string(key.second) +
                                                  " has no function name",
                                              class_name());
    }
    calls.emplace_back(schema::ToolCall::Options{
        .id = pending[Key::ID].get<std::string>(),
        .name = name,
        .args = chat_output_detail::chat_call_arguments(function[Key::ARGUMENTS].get_ref<const std::string&>(), name,
                                                        class_name())});
  }
  // The calls are cleared so that a later tool-call block that reuses index 0 starts fresh instead
  // of extending a flushed call.
  state.tool_calls.clear();
  if (!calls.empty()) output.add_tool_call(std::move(calls));
}

}  // namespace vorn_rizurodez::lm_invoker
