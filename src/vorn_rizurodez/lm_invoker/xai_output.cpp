// The xAI invoker's calls and replies: chat (plain and streamed), image generation, the
// context window, and the response view turned into one LMOutput.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "provider_clients/xai/xai_client.hpp"
#include "pystyle/json.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/xai.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/events.hpp"

namespace vorn_rizurodez::lm_invoker {

using provider_clients::xai::AsyncClient;
using schema::LMOutput;
using schema::NativeToolType;
using schema::StreamBufferType;
using xai_schema::Key;
using namespace xai_lm_invoker;

namespace xai_output_detail {

// Returns a reference to one static null for a non-object or a missing key, so lookups can be
// chained (`xai_field(xai_field(call, FUNCTION), NAME)`) without any check or throw; the static
// outlives every caller, so the reference stays valid.
const Json& xai_field(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// True only for a JSON string with at least one character; null, numbers and "" are all false.
bool xai_nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Truthiness in the JSON sense: null and empty strings, objects and arrays are false, booleans
// count as themselves, an integer counts only when non-zero, and every other value, floats
// included, counts as true.
bool xai_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_object() || value.is_array()) return !value.empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return true;
}

// Closes the per-operation client however the operation ends.
struct XAIClientCloser {
  // Holds a reference only: the client must outlive the closer, which is why each caller declares
  // the closer right after the client it owns.
  AsyncClient& client;
  ~XAIClientCloser() { client.close(); }
};

// The request parameters the invoker sets itself; a configuration entry of the same name
// would give them twice.
void check_xai_reserved_keys(const Json& config, std::initializer_list<std::string_view> keys,
                             const std::string& class_name) {
  // Keys are checked in the order given and the first collision throws, so only one offending key
  // is reported per call.
  for (std::string_view key : keys) {
    if (config.contains(key)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(key) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name});
    }
  }
}

}  // namespace xai_output_detail

using namespace xai_output_detail;

// ---------------------------------------------------------------------------------------
// Calls

boost::asio::awaitable<LMOutput> XAILMInvoker::_invoke(Json messages, Json config,
                                                       output_transformer::OutputTransformerChain* streamer,
                                                       bool stream) {
  // A fresh client per call; the closer on the next line shuts it when the coroutine frame ends,
  // whether by return or by exception.
  auto client = make_client();
  XAIClientCloser closer{*client};
  // Image generation takes precedence over everything else: the streamer and `stream` are ignored,
  // and the chat's reserved keys are not checked.
  if (_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
    co_return co_await _invoke_image_generation(*client, messages, config);
  }
  check_xai_reserved_keys(config, {"model", "messages", "stream"}, class_name());
  Json body = Json::object();
  body["model"] = model_name();
  body["messages"] = std::move(messages);
  // Config entries go in after model and messages; the reserved-key check above guarantees none
  // overwrites them. `config` is owned by value, so its values can be moved.
  for (auto& [key, value] : config.items()) body[key] = std::move(value);
  // A stream request without a streamer falls back to one plain sample, since there would be
  // nowhere to send the deltas.
  if (!stream || streamer == nullptr) {
    const Json response = co_await client->chat.sample(std::move(body));
    co_return _process_standard_output(response);
  }

  // The stream: every delta forwarded at once, blocks cut by the buffer.
  auto chat = co_await client->chat.stream(std::move(body));
  XAIStreamState state;
  LMOutput output;
  bool saw_pair = false;
  while (co_await chat.next()) {
    saw_pair = true;
    // Called on every chunk, before any of that chunk's events are emitted.
    streamer->mark_first_chunk();
    const Json& chunk = chat.chunk();
    // The order matters: a chunk carrying both reasoning and text closes the thinking block before
    // the text block opens, and tool calls come last.
    co_await _process_thinking_delta(chunk, state, output, *streamer);
    co_await _process_text_delta(chunk, state, output, *streamer);
    co_await _process_tool_call_delta(chunk, state, output, *streamer);
    // Runs on the accumulated response after every chunk, so the finish reason is taken from the
    // latest chunk that has a truthy one.
    _process_analytics(chat.response(), output);
  }
  // A stream that yields nothing gives the empty output.
  if (!saw_pair) co_return output;
  // Switching to the empty type closes whatever block is still open; a trailing tool-call block
  // has its gathered calls moved into the output here.
  co_await _switch_stream_block("", state, output, *streamer);
  // Citations and code-execution runs are read once, from the final accumulated response, not per
  // chunk.
  _process_citations(chat.response(), output);
  _process_code_exec_results(chat.response(), output);
  co_return output;
}

boost::asio::awaitable<LMOutput> XAILMInvoker::_invoke_image_generation(AsyncClient& client, const Json& messages,
                                                                        const Json& config) {
  const Json* prompt = nullptr;
  // A prompt is accepted in two shapes only: one message whose content is a single text part with
  // non-empty text, or one message whose content is a non-empty string. Two messages, an image
  // part or empty text all fall through to the error.
  if (messages.is_array() && messages.size() == 1) {
    const Json& content = xai_field(messages[0], Key::CONTENT);
    if (content.is_array() && content.size() == 1 && xai_field(content[0], Key::TYPE) == Key::TEXT &&
        xai_nonempty_text(xai_field(content[0], Key::TEXT))) {
      // A pointer into the caller's messages; it is copied into the body before the first
      // co_await.
      prompt = &content[0][Key::TEXT];
    } else if (xai_nonempty_text(content)) {
      prompt = &content;
    }
  }
  if (prompt == nullptr) {
    throw exceptions::RizurodezValueError(
        "Image generation requires exactly one text message. Provide exactly one text message and retry.");
  }
  check_xai_reserved_keys(config, {"model", "prompt"}, class_name());
  Json body = Json::object();
  body["model"] = model_name();
  body["prompt"] = *prompt;
  // `config` is const here, so entries are copied rather than moved.
  for (const auto& [key, value] : config.items()) body[key] = value;
  const Json result = co_await client.image.sample(std::move(body));
  co_return _process_standard_output(result);
}

// The context window is looked up on the model kind this invoker calls: image-generation models
// and language models are described by different endpoints.
boost::asio::awaitable<schema::ContextWindow> XAILMInvoker::_get_context_window() {
  auto client = make_client();
  XAIClientCloser closer{*client};
  Json described;
  if (_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
    described = co_await client->models.get_image_generation_model(model_name());
  } else {
    described = co_await client->models.get_language_model(model_name());
  }
  // A reply without an integer max_prompt_length makes `get` throw the json library's type error.
  co_return schema::ContextWindow({.max_input_tokens = described["max_prompt_length"].get<std::int64_t>()});
}

// ---------------------------------------------------------------------------------------
// Replies

LMOutput XAILMInvoker::_process_standard_output(const Json& result) const {
  // Each step checks its own precondition and appends to `output`, so this order sets the order of
  // the output's items; the same routine serves chat and image responses.
  LMOutput output;
  _process_thinkings(result, output);
  _process_text(result, output);
  _process_tool_calls(result, output);
  _process_code_exec_results(result, output);
  _process_attachments(result, output);
  _process_citations(result, output);
  _process_analytics(result, output);
  return output;
}

void XAILMInvoker::_process_thinkings(const Json& item, LMOutput& output) const {
  // Reasoning text is dropped when thinking is not enabled, even if the reply carries it.
  if (!thinking().enabled) return;
  const Json& reasoning = xai_field(item, Key::REASONING_CONTENT);
  if (xai_nonempty_text(reasoning)) output.add_thinking(schema::Thinking{.thinking = reasoning.get<std::string>()});
}

void XAILMInvoker::_process_text(const Json& result, LMOutput& output) const {
  const Json& content = xai_field(result, Key::CONTENT);
  if (!xai_nonempty_text(content)) return;
  // Without a response schema the content is plain text; with one it becomes structured output.
  if (!response_schema()) {
    output.add_text(content.get<std::string>());
    return;
  }
  // Lenient: models wrap JSON in fences or leave it unfinished.
  std::optional<Json> parsed = pystyle::loads_lenient(content.get_ref<const std::string&>());
  // A reply that cannot be parsed even leniently is passed on as null, leaving the decision to the
  // schema extractor.
  output.add_structured(_extract_structured_output(parsed ? std::move(*parsed) : Json(nullptr)));
}

void XAILMInvoker::_process_tool_calls(const Json& item, LMOutput& output) const {
  // With no tools configured, any tool calls in the reply are ignored outright.
  if (tools().empty()) return;
  const Json& calls = xai_field(item, Key::TOOL_CALLS);
  if (!calls.is_array() || calls.empty()) return;
  std::vector<schema::ToolCall> found;
  for (const Json& call : calls) {
    const Json& function = xai_field(call, Key::FUNCTION);
    const Json& name = xai_field(function, Key::NAME);
    // Calls of names not in `tool_names_` are skipped silently; only the caller's own tools become
    // tool-call items.
    if (!name.is_string() || !tool_names_.contains(name.get<std::string>())) continue;
    const Json& arguments = xai_field(function, Key::ARGUMENTS);
    Json args;
    try {
      // An absent or non-string arguments field is parsed as the empty string.
      args = pystyle::loads(arguments.is_string() ? arguments.get_ref<const std::string&>() : std::string());
    } catch (const pystyle::JsonDecodeError&) {
      raise_garbled("the arguments of the tool call '" + name.get<std::string>() + "' are not valid JSON");
    }
    if (!args.is_object()) raise_garbled("the arguments of the tool call '" + name.get<std::string>() + "' are not a JSON object");
    const Json& id = xai_field(call, Key::ID);
    // A call without a string id gets an empty id rather than being dropped.
    found.emplace_back(schema::ToolCall::Options{
        .id = id.is_string() ? id.get<std::string>() : std::string(), .name = name.get<std::string>(), .args = std::move(args)});
  }
  // Called even when every call was filtered out, in which case the list is empty.
  output.add_tool_call(std::move(found));
}

void XAILMInvoker::_process_code_exec_results(const Json& item, LMOutput& output) const {
  // Code-execution results are read only when the code-interpreter native tool is configured.
  if (!_has_native_tool(NativeToolType::CODE_INTERPRETER)) return;
  // A response without tool outputs (an image response) has none.
  const Json& outputs = xai_field(item, Key::TOOL_OUTPUTS);
  if (!outputs.is_array()) return;
  for (const Json& tool_output : outputs) {
    const Json& message = xai_field(tool_output, Key::MESSAGE);
    const Json& calls = xai_field(message, Key::TOOL_CALLS);
    if (!message.is_object() || !calls.is_array() || calls.empty()) continue;
    const Json& first = calls.front();
    // Only the first call of each tool output decides whether it is a code-execution run; the
    // others are not examined.
    if (xai_field(first, Key::TYPE) != CODE_EXECUTION_TOOL_CALL_TYPE) continue;
    const Json& content = xai_field(message, Key::CONTENT);
    const Json& arguments = xai_field(xai_field(first, Key::FUNCTION), Key::ARGUMENTS);
    const Json& id = xai_field(first, Key::ID);
    // Unlike tool calls, a code-execution output missing any of these three strings is an error,
    // not a skip.
    if (!content.is_string() || !arguments.is_string() || !id.is_string()) {
      raise_garbled("a code-execution output lacks its id, code or result");
    }
    Json result;
    Json args;
    try {
      result = pystyle::loads(content.get_ref<const std::string&>());
      args = pystyle::loads(arguments.get_ref<const std::string&>());
    } catch (const pystyle::JsonDecodeError&) {
      raise_garbled("a code-execution output is not valid JSON");
    }
    if (!result.is_object() || !args.is_object()) raise_garbled("a code-execution output is not a JSON object");
    const Json& code = xai_field(args, Key::CODE);
    // A missing code field yields an empty code string rather than an error.
    schema::CodeExecResult run{.id = id.get<std::string>(), .code = code.is_string() ? code.get<std::string>() : std::string()};
    // stdout comes before stderr, and each is added only when non-empty, so a silent run has an
    // empty output list.
    for (std::string_view stream : {Key::STDOUT, Key::STDERR}) {
      const Json& text = xai_field(result, stream);
      if (xai_nonempty_text(text)) run.output.emplace_back(text.get<std::string>());
    }
    output.add_code_exec_result(std::move(run));
  }
}

void XAILMInvoker::_process_attachments(const Json& result, LMOutput& output) const {
  if (!_has_native_tool(NativeToolType::IMAGE_GENERATION)) return;
  // The image is read from the response's "base64" field, which must hold a data URL; it is
  // required whenever image generation is configured.
  const Json& data_url = xai_field(result, "base64");
  if (!xai_nonempty_text(data_url)) raise_garbled("the image response holds no image");
  try {
    output.add_attachment(std::vector{schema::Attachment::from_data_url(data_url.get_ref<const std::string&>())});
  } catch (const std::invalid_argument&) {
    // `from_data_url` signals a malformed URL with invalid_argument, which is turned into the
    // garbled-reply error.
    raise_garbled("the image response holds no Base64 data URL");
  }
}

void XAILMInvoker::_process_citations(const Json& response, LMOutput& output) const {
  const Json& citations = xai_field(response, Key::CITATIONS);
  if (!citations.is_array() || citations.empty()) return;
  std::vector<vorn_core::Chunk> chunks;
  for (const Json& citation : citations) {
    vorn_core::Chunk chunk;
    chunk.content = std::string(Key::URL_CITATION);
    chunk.metadata = Json::object();
    // Each citation value is stored whole as the metadata URL, while the content is the fixed
    // citation type string.
    chunk.metadata[Key::URL] = citation;
    chunk.metadata[Key::TYPE] = Key::URL_CITATION;
    chunks.push_back(std::move(chunk));
  }
  output.add_citation(std::move(chunks));
}

void XAILMInvoker::_process_analytics(const Json& response, LMOutput& output) const {
  const Json& choice = xai_field(response, "_choice");
  const Json& finish_reason = xai_field(choice, Key::FINISH_REASON);
  // Finish details are replaced only by a truthy reason, so an empty or null reason keeps an
  // earlier one.
  if (xai_truthy(finish_reason)) output.finish_details = Json{{Key::FINISH_REASON, finish_reason}};
  const Json& usage = xai_field(response, Key::USAGE);
  const Json& prompt = xai_field(usage, Key::PROMPT_TOKENS);
  const Json& completion = xai_field(usage, Key::COMPLETION_TOKENS);
  // Usage is recorded only when both prompt and completion counts are integers; reasoning and
  // cached counts default to zero.
  if (!prompt.is_number_integer() || !completion.is_number_integer()) return;
  const Json& reasoning = xai_field(usage, Key::REASONING_TOKENS);
  const Json& cached = xai_field(usage, Key::CACHED_PROMPT_TEXT_TOKENS);
  const std::int64_t thinking_tokens = reasoning.is_number_integer() ? reasoning.get<std::int64_t>() : 0;
  // Reasoning tokens are added to output tokens: prompt 100, completion 40 and reasoning 25 give
  // input 100, output 65, thinking 25.
  record_token_usage(output,
                     {.input_tokens = prompt.get<std::int64_t>(),
                      .output_tokens = completion.get<std::int64_t>() + thinking_tokens,
                      .cached_tokens = cached.is_number_integer() ? cached.get<std::int64_t>() : 0,
                      .thinking_tokens = thinking_tokens},
                     _logger(), model_id());
}

// ---------------------------------------------------------------------------------------
// Streams

boost::asio::awaitable<void> XAILMInvoker::_process_thinking_delta(
    const Json& chunk, XAIStreamState& state, LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) const {
  if (!thinking().enabled) co_return;
  const Json& content = xai_field(chunk, Key::REASONING_CONTENT);
  if (!xai_nonempty_text(content)) co_return;
  // The switch comes first so that `state.buffer.id` below is the id of the thinking block the
  // delta belongs to.
  co_await _switch_stream_block(StreamBufferType::THINKING, state, output, streamer);
  const std::string& text = content.get_ref<const std::string&>();
  output_transformer::EventPtr event =
      std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::content(state.buffer.id, text));
  co_await streamer.emit(std::move(event));
  // Appended after the emit, so the buffer holds exactly what listeners have been sent.
  state.buffer.thinking += text;
}

boost::asio::awaitable<void> XAILMInvoker::_process_text_delta(const Json& chunk, XAIStreamState& state,
                                                               LMOutput& output,
                                                               output_transformer::OutputTransformerChain& streamer) const {
  const Json& content = xai_field(chunk, Key::CONTENT);
  if (!xai_nonempty_text(content)) co_return;
  co_await _switch_stream_block(StreamBufferType::TEXT, state, output, streamer);
  const std::string& text = content.get_ref<const std::string&>();
  output_transformer::EventPtr event =
      std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content(state.buffer.id, text));
  co_await streamer.emit(std::move(event));
  state.buffer.text += text;
}

boost::asio::awaitable<void> XAILMInvoker::_process_tool_call_delta(
    const Json& chunk, XAIStreamState& state, LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) const {
  // Tool-call pieces are read from the chunk's raw choices array, and every choice carrying calls
  // is processed.
  const Json& choices = xai_field(chunk, "choices");
  if (!choices.is_array() || choices.empty()) co_return;
  for (const Json& choice : choices) {
    const Json& calls = xai_field(choice, Key::TOOL_CALLS);
    if (!calls.is_array() || calls.empty()) continue;
    co_await _switch_stream_block(StreamBufferType::TOOL_CALL, state, output, streamer);
    for (const Json& call : calls) {
      const Json& function = xai_field(call, Key::FUNCTION);
      const Json& arguments = xai_field(function, Key::ARGUMENTS);
      const Json& index = xai_field(call, "index");
      const Json& id = xai_field(call, Key::ID);
      std::string call_id = id.is_string() ? id.get<std::string>() : std::string();

      // A later piece of a call names the call by its index alone.
      Json* record = nullptr;
      if (index.is_number_integer()) {
        const auto known = state.call_of_index.find(index.get<std::int64_t>());
        if (known != state.call_of_index.end()) {
          record = &state.tool_calls[known->second];
          // A piece whose index was registered for another tool's call is dropped along with the
          // rest of that call.
          if (record->is_null()) continue;  // a piece of a call of another tool
        }
      }
      if (record == nullptr) {
        const Json& name = xai_field(function, Key::NAME);
        const bool is_ours = name.is_string() && tool_names_.contains(name.get<std::string>());
        // A piece with neither an index nor a known tool name cannot be tied to anything and is
        // dropped.
        if (!index.is_number_integer() && !is_ours) continue;
        // Without an index, a piece of the latest call's id continues that call.
        if (!index.is_number_integer() && !call_id.empty() && !state.tool_calls.empty() &&
            state.tool_calls.back().is_object() && state.tool_calls.back()[Key::ID] == call_id) {
          record = &state.tool_calls.back();
        } else {
          // The index is registered before the ownership check, so later pieces of a foreign call
          // find its null entry and are dropped.
          if (index.is_number_integer()) state.call_of_index[index.get<std::int64_t>()] = state.tool_calls.size();
          if (!is_ours) {
            // The null placeholder keeps every registered index pointing at the right slot of
            // `tool_calls`.
            state.tool_calls.emplace_back(nullptr);
            continue;
          }
          // A call without an id still becomes a record of its own, under a generated id.
          if (call_id.empty()) call_id = "call_" + vorn_core::system_random().uuid4();
          Json record_function = Json::object();
          record_function[Key::NAME] = name;
          // Arguments start empty and grow with each piece: {index 0, id "a", args "{\"ci"} then
          // {index 0, args "ty\":1}"} gives "{\"city\":1}".
          record_function[Key::ARGUMENTS] = "";
          Json begun = Json::object();
          begun[Key::ID] = call_id;
          begun[Key::FUNCTION] = std::move(record_function);
          state.tool_calls.push_back(std::move(begun));
          // Taken after the push, so the pointer is valid; nothing is added to `tool_calls` before
          // it is used below.
          record = &state.tool_calls.back();
        }
      }
      if (arguments.is_string()) {
        (*record)[Key::FUNCTION][Key::ARGUMENTS].get_ref<std::string&>() += arguments.get_ref<const std::string&>();
      }
    }
  }
}

boost::asio::awaitable<void> XAILMInvoker::_switch_stream_block(std::string_view type_, XAIStreamState& state,
                                                                LMOutput& output,
                                                                output_transformer::OutputTransformerChain& streamer) const {
  // Repeated deltas of one kind stay in the same block, so no events are emitted and no calls are
  // flushed.
  if (state.buffer.type == type_) co_return;
  // Gathered calls are flushed before the buffer switches, so they land in the output ahead of the
  // next block.
  if (state.buffer.type == StreamBufferType::TOOL_CALL) _flush_stream_tool_calls(state, output);
  co_await _switch_buffer(type_, state.buffer, output, streamer);
}

// Each non-null call is moved into the buffer's tool-call slot and flushed, in the order the calls
// began; clearing both containers afterwards means a later tool-call block starts with fresh
// indices.
void XAILMInvoker::_flush_stream_tool_calls(XAIStreamState& state, LMOutput& output) const {
  for (Json& call : state.tool_calls) {
    if (call.is_null()) continue;
    state.buffer.tool_call = std::move(call);
    _flush_tool_call_buffer(state.buffer, output);
  }
  state.tool_calls.clear();
  state.call_of_index.clear();
}

}  // namespace vorn_rizurodez::lm_invoker
