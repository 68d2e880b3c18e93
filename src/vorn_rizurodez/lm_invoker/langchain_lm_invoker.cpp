/*
 * Adapts a LangChain-style chat model to the BaseLMInvoker interface, turning the invoker's
 * messages into LangChain messages and the model's replies into LMOutput. `create` checks the
 * options, loads the model from a class path when none is given, derives the model id and hands
 * everything to the constructor through `Prepared`. `_build_config` binds tools or a
 * structured-output schema onto `plain_model_` and stores the result in `model_`, which each call
 * copies before use. `_invoke` sends the formatted messages either in one call or as a stream that
 * emits response start, content and end events. `_process_output` then collects text or the
 * structured value, tool calls, token usage and the finish reason.
 */
#include "vorn_rizurodez/lm_invoker/langchain_lm_invoker.hpp"

#include <utility>

#include "provider_clients/langchain/chat_model.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/langchain.hpp"
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "vorn_rizurodez/utils/invoker_settings.hpp"
#include "vorn_rizurodez/utils/langchain.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace lc = provider_clients::langchain;
using Key = langchain_schema::Key;
using InputType = langchain_schema::InputType;

// Carries the chosen model, its id and the base options from `create` into the constructor, so the
// constructor itself does no loading or checking.
struct LangChainLMInvoker::Prepared {
  std::shared_ptr<lc::BaseChatModel> model;
  schema::ModelId model_id;
  BaseLMInvoker::Options base;
};

namespace {

// Shared by `set_tools`, `set_response_schema` and `_build_config`, so each of the three ways the
// two settings can meet fails with the same text.
constexpr const char* kSchemaWithToolsMessage =
    "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
    "retry.";

// A null optional and an empty string both count as not given.
bool is_given_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// Images are the only attachment type this invoker declares.
InvokerTraits langchain_traits() {
  InvokerTraits traits;
  traits.class_name = "LangChainLMInvoker";
  traits.supported_attachments = {schema::AttachmentType::IMAGE};
  return traits;
}

// Only the `vorn_core::Tool` alternative of an LMTool counts when checking for a clash with a
// response schema.
bool holds_tool(const schema::LMTool& tool) { return std::holds_alternative<vorn_core::Tool>(tool); }

// The message a MESSAGE_CLASS_MAP entry builds for a role.
lc::BaseMessage message_of_role(schema::MessageRole role, Json content) {
  // Any role other than system or assistant, tool roles included, becomes a human message.
  switch (role) {
    case schema::MessageRole::SYSTEM: return lc::SystemMessage(std::move(content));
    case schema::MessageRole::ASSISTANT: return lc::AIMessage(std::move(content));
    default: return lc::HumanMessage(std::move(content));
  }
}

// Only JSON objects can match, so a plain string block or an array never counts as a block of any
// type.
bool is_block_of(const Json& block, std::string_view type) {
  return block.is_object() && block.contains(Key::TYPE) && block[Key::TYPE] == type;
}

// A missing key or a non-integer value gives nullopt. For example, a count sent as 12.0 is a float
// to nlohmann, so it is treated as absent.
std::optional<std::int64_t> count_of(const Json& holder, std::string_view key) {
  const auto found = holder.find(key);
  if (found == holder.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// A detail map of the usage metadata; missing or empty gives an empty map.
Json detail_map(const Json& usage, std::string_view key) {
  // A value that is present but not an object, such as null, also yields the empty map, so later
  // `count_of` lookups on it give nullopt.
  const auto found = usage.find(key);
  if (found == usage.end() || !found->is_object()) return Json::object();
  return *found;
}

// What a chunk's content says as the text of a response event.
std::string event_text(const Json& content) {
  // String content passes through unchanged, while a list of blocks is flattened by
  // `lc::content_text`.
  if (content.is_string()) return content.get<std::string>();
  return lc::content_text(content);
}

// Every reply-shape failure becomes an InvokerRuntimeError tagged with this class name. Because it
// is noreturn, callers can continue straight after a failed check.
[[noreturn]] void raise_malformed_reply(const std::string& detail) {
  throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
      .message = "The LangChain chat model gave a malformed reply: " + detail, .class_name = "LangChainLMInvoker"});
}

}  // namespace

// Either a ready model or both a class path and a model name must be given. For example, a class
// path with an empty model name and no model throws before anything is loaded.
std::shared_ptr<LangChainLMInvoker> LangChainLMInvoker::create(Options options) {
  if (!options.model && !(is_given_text(options.model_class_path) && is_given_text(options.model_name))) {
    throw exceptions::RizurodezValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.");
  }
  // The retry config is built first because its timeout is passed into the kwargs of a model
  // loaded from a class path.
  vorn_core::RetryConfig retry_config = utils::build_invoker_retry_config(options.retry_config);

  std::shared_ptr<lc::BaseChatModel> model = options.model;
  if (!model) {
    // A copy: the caller's map is never written.
    Json model_kwargs = options.model_kwargs && options.model_kwargs->is_object() ? *options.model_kwargs : Json::object();
    // With no timeout in the retry config, the model receives an explicit null timeout.
    model_kwargs[Key::TIMEOUT] = retry_config.timeout ? Json(*retry_config.timeout) : Json(nullptr);
    model_kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;
    auto loaded = utils::load_langchain_model(*options.model_class_path, *options.model_name, model_kwargs);
    // If the loaded object is not a BaseChatModel, the cast gives null and the type error below is
    // raised.
    model = std::dynamic_pointer_cast<lc::BaseChatModel>(loaded);
    if (!model) {
      throw exceptions::RizurodezTypeError("The class " + *options.model_class_path +
                                           " is not a chat model class. Use a chat model class path and retry.");
    }
  }
  // A non-string name is kept as its JSON text. The path must be a string, because nlohmann's
  // `get<std::string>` throws on any other type.
  const Json data = utils::parse_model_data(*model);
  schema::ModelId model_id{.provider = schema::ModelProvider::LANGCHAIN,
                           .name = data["name"].is_string() ? data["name"].get<std::string>() : data["name"].dump(),
                           .path = data["path"].get<std::string>()};
  Prepared prepared{
      .model = std::move(model),
      .model_id = std::move(model_id),
      .base = BaseLMInvoker::Options{
          .default_hyperparameters = std::move(options.default_hyperparameters),
          .tools = std::move(options.tools),
          .response_schema = std::move(options.response_schema),
          .output_analytics = options.output_analytics,
          .retry_config = std::variant<vorn_core::RetryConfig, Json>(std::move(retry_config)),
          .input_transformers = std::move(options.input_transformers),
          .output_transformers = std::move(options.output_transformers),
          .input_transformer = std::move(options.input_transformer),
          .output_transformer = std::move(options.output_transformer),
          .client_config = std::move(options.client_config),
          .content_policy = std::move(options.content_policy),
      }};
  // `initialize` runs only after the shared_ptr exists, so the returned invoker has already been
  // through it.
  auto invoker = std::make_shared<LangChainLMInvoker>(ConstructionKey{}, std::move(prepared));
  invoker->initialize();
  return invoker;
}

LangChainLMInvoker::LangChainLMInvoker(ConstructionKey, Prepared prepared)
    : BaseLMInvoker(std::move(prepared.model_id), langchain_traits(), std::move(prepared.base)),
      plain_model_(std::move(prepared.model)) {}

LangChainLMInvoker::~LangChainLMInvoker() = default;

// The copy is made through the copy constructor of this class and returned as a BaseLMInvoker.
std::shared_ptr<BaseLMInvoker> LangChainLMInvoker::_shallow_copy() const {
  return std::shared_ptr<LangChainLMInvoker>(new LangChainLMInvoker(*this));
}

void LangChainLMInvoker::set_tools(std::vector<schema::LMTool> tools) {
  const bool has_tools = std::any_of(tools.begin(), tools.end(), holds_tool);
  // A list holding only non-Tool alternatives never clashes with a response schema.
  if (response_schema() && has_tools) throw exceptions::RizurodezValueError(kSchemaWithToolsMessage);
  BaseLMInvoker::set_tools(std::move(tools));
}

void LangChainLMInvoker::set_response_schema(std::optional<schema::ResponseSchema> response_schema) {
  // The schema is validated before the clash with tools is checked, so an invalid schema reports
  // its own error first.
  _validate_response_schema(response_schema);
  if (response_schema && !tools().empty()) throw exceptions::RizurodezValueError(kSchemaWithToolsMessage);
  BaseLMInvoker::set_response_schema(std::move(response_schema));
}

void LangChainLMInvoker::_build_config() {
  // Both settings can arrive together through the construction options, so the clash is checked
  // again here.
  if (response_schema() && !tools().empty()) throw exceptions::RizurodezValueError(kSchemaWithToolsMessage);
  mutable_builtin_config() = Json::object();
  std::vector<lc::Tool> formatted;
  for (const vorn_core::Tool& tool : tools()) formatted.push_back(_format_tool(tool));
  std::shared_ptr<lc::ChatRunnable> bound;
  // Tools take priority over the schema. With any tool, `bind_tools` is used; with no tools but a
  // schema, `with_structured_output(schema, true)` is used, and `_invoke` then expects a
  // StructuredOutput that carries both the raw message and the parsed value.
  if (!formatted.empty()) {
    bound = plain_model_->bind_tools(std::move(formatted));
  } else if (response_schema()) {
    bound = plain_model_->with_structured_output(*response_schema(), true);
  } else {
    bound = plain_model_;
  }
  // A chat model whose binding calls return null would leave `model_` unusable, so this fails at
  // configuration time instead of at the first call.
  if (!bound) {
    throw exceptions::RizurodezTypeError(
        "The chat model gave no runnable for its tools or response schema. Return a runnable from bind_tools and "
        "with_structured_output and retry.");
  }
  // Replacing `model_` does not disturb calls already running, because each call holds its own
  // copy of the pointer.
  model_ = std::move(bound);
}

lc::Tool LangChainLMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  // A tool without a description gets an empty string.
  return lc::Tool{.name = tool.name, .description = tool.description.value_or(""), .args_schema = tool.input_schema, .func = tool.func};
}

// ---- messages ----

Json LangChainLMInvoker::_format_messages(const std::vector<schema::Message>& messages) {
  // Converts each message into one or more LangChain messages. For example, a user message holding
  // two ToolResults and a text becomes two tool messages followed by one human message with the
  // text block. An assistant message holding a text and a ToolCall becomes a single AI message
  // with the text blocks as content and the calls as tool_calls.
  Json result = Json::array();
  for (const schema::Message& message : messages) {
    Json tool_messages = Json::array();
    Json other = Json::array();
    bool has_tool_call = false;
    for (const schema::MessageContent& content : message.contents) {
      Json formatted = _parse_content(content);
      if (std::holds_alternative<schema::ToolResult>(content)) {
        tool_messages.push_back(std::move(formatted));
      } else {
        has_tool_call = has_tool_call || std::holds_alternative<schema::ToolCall>(content);
        other.push_back(std::move(formatted));
      }
    }
    // Tool results first, each its own tool message; whatever else the message holds
    // follows as a message of its own, so no tool message stands inside another's content.
    for (Json& tool_message : tool_messages) result.push_back(std::move(tool_message));
    // A message made only of tool results contributes nothing beyond its tool messages.
    if (!tool_messages.empty() && other.empty()) continue;
    // When the message holds a tool call, only text and tool-call blocks are kept, so an image
    // block in the same message is dropped.
    if (has_tool_call) {
      Json text_blocks = Json::array();
      Json tool_calls = Json::array();
      for (Json& block : other) {
        if (is_block_of(block, InputType::TEXT)) {
          text_blocks.push_back(std::move(block));
        } else if (is_block_of(block, InputType::TOOL_CALL)) {
          tool_calls.push_back(std::move(block));
        }
      }
      result.push_back(lc::AIMessage(std::move(text_blocks), std::move(tool_calls)));
      continue;
    }
    result.push_back(message_of_role(message.role, std::move(other)));
  }
  return result;
}

// The second argument is ignored by this invoker.
Json LangChainLMInvoker::_parse_text(const std::string& content, const Json&) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TEXT;
  block[Key::TEXT] = content;
  return block;
}

Json LangChainLMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  Json url = Json::object();
  // The attachment is sent inline as a data URL inside an image_url block.
  url[Key::URL] = content->to_data_url();
  Json block = Json::object();
  block[Key::TYPE] = InputType::IMAGE_URL;
  block[Key::IMAGE_URL] = std::move(url);
  return block;
}

Json LangChainLMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json call = Json::object();
  call[Key::TYPE] = InputType::TOOL_CALL;
  call[Key::ID] = content.id;
  call[Key::NAME] = content.name;
  call[Key::ARGS] = content.args;
  return call;
}

Json LangChainLMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  // Unlike the other parse hooks, this returns a whole tool message rather than a content block.
  // `_format_messages` is what routes it to the top level.
  return lc::ToolMessage(content.output, content.id);
}

// ---- calls ----

boost::asio::awaitable<schema::LMOutput> LangChainLMInvoker::_invoke(Json messages, Json config,
                                                                     output_transformer::OutputTransformerChain* streamer,
                                                                     bool stream) {
  std::vector<lc::BaseMessage> formatted;
  formatted.reserve(messages.size());
  // Messages travel as JSON until here, where they are turned back into typed BaseMessage values.
  for (const Json& message : messages) formatted.push_back(message.get<lc::BaseMessage>());
  // A null or otherwise non-object config is replaced by an empty one.
  if (!config.is_object()) config = Json::object();
  // The object of this call: a reconfiguration while it runs does not touch it.
  std::shared_ptr<lc::ChatRunnable> model = model_;

  // The streaming path passes no parsed value, so with a response schema set, `_process_output`
  // raises for a streamed call.
  if (stream) {
    lc::BaseMessage reply = co_await _invoke_streaming(std::move(formatted), std::move(config), streamer);
    co_return _process_output(reply, std::nullopt);
  }
  lc::ChatReply reply = co_await model->ainvoke(std::move(formatted), std::move(config));
  if (auto* structured = std::get_if<lc::StructuredOutput>(&reply)) {
    co_return _process_output(structured->raw, structured->parsed);
  }
  // With a schema, a reply that is a plain message instead of a StructuredOutput is treated as
  // malformed.
  if (response_schema()) raise_malformed_reply("a structured-output call answered without a parsed value.");
  const auto& message = std::get<lc::BaseMessage>(reply);
  if (message.type != lc::MessageType::ai) raise_malformed_reply("the answer is not an AI message.");
  co_return _process_output(message, std::nullopt);
}

boost::asio::awaitable<lc::BaseMessage> LangChainLMInvoker::_invoke_streaming(
    std::vector<lc::BaseMessage> messages, Json config, output_transformer::OutputTransformerChain* streamer) {
  // The `stream_usage` key is set by this method, so a config that already carries it is rejected
  // with a duplicate-keyword error.
  if (config.contains("stream_usage")) {
    throw exceptions::RizurodezTypeError("astream() got multiple values for keyword argument 'stream_usage'");
  }
  // `stream_usage` is set first, and the config's own keys are copied in after it.
  Json kwargs = {{"stream_usage", true}};
  for (auto& [key, value] : config.items()) kwargs[key] = std::move(value);
  std::shared_ptr<lc::ChatRunnable> model = model_;
  std::unique_ptr<lc::MessageChunkStream> chunks = co_await model->astream(std::move(messages), std::move(kwargs));
  // A null stream from `astream` is reported as a malformed reply rather than dereferenced.
  if (!chunks) raise_malformed_reply("the stream of the answer is missing.");

  std::optional<lc::BaseMessage> final_message;
  std::string block_id;
  while (true) {
    std::optional<lc::BaseMessage> chunk = co_await chunks->next();
    if (!chunk) break;
    if (chunk->type != lc::MessageType::ai) raise_malformed_reply("a streamed chunk is not an AI message chunk.");
    // Called for every chunk, including chunks with empty content.
    if (streamer != nullptr) streamer->mark_first_chunk();
    if (!chunk->has_empty_content() && streamer != nullptr) {
      // One response block covers the whole stream. Its start event is emitted lazily on the first
      // non-empty chunk, so a stream of only empty chunks emits no events.
      if (block_id.empty()) {
        block_id = vorn_core::system_random().uuid4();
        output_transformer::EventPtr start = std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::start(block_id));
        co_await streamer->emit(std::move(start));
      }
      output_transformer::EventPtr piece =
          std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::content(block_id, event_text(chunk->content)));
      co_await streamer->emit(std::move(piece));
    }
    // Every chunk is merged with `+=`, including empty-content ones that may carry usage or tool
    // calls, so the final message builds up the whole reply.
    if (final_message) {
      *final_message += *chunk;
    } else {
      final_message = std::move(*chunk);
    }
  }
  // The end event goes out only if a start was emitted. `block_id` is set only when `streamer` is
  // non-null, so the dereference here needs no extra check.
  if (!block_id.empty()) {
    output_transformer::EventPtr end = std::make_shared<const schema::ResponseEvent>(schema::ResponseEvent::end(block_id));
    co_await streamer->emit(std::move(end));
  }
  // A stream that yields no chunks gives an empty AI message instead of an error.
  if (!final_message) co_return lc::AIMessage("");
  co_return std::move(*final_message);
}

schema::LMOutput LangChainLMInvoker::_process_output(const lc::BaseMessage& message,
                                                     const std::optional<Json>& parsed) const {
  schema::LMOutput output;
  if (response_schema()) {
    // A missing parsed value and a JSON null parsed value both fail, so a schema call never
    // returns empty output.
    if (!parsed || parsed->is_null()) {
      raise_malformed_reply("the structured output could not be parsed from the model's answer.");
    }
    output.add_structured(_extract_structured_output(*parsed));
  } else if (!message.has_empty_content()) {
    if (message.content.is_string()) {
      output.add_text(message.content.get<std::string>());
    } else {
      // One text item per content block, in order.
      std::vector<std::string> texts;
      // Each block yields one text, kept in order. Blocks that are neither strings nor text blocks
      // keep their JSON text; for example, an image_url block appears as its serialized object.
      for (const Json& block : message.content) {
        if (block.is_string()) {
          texts.push_back(block.get<std::string>());
        } else if (is_block_of(block, InputType::TEXT) && block.contains(Key::TEXT) && block[Key::TEXT].is_string()) {
          texts.push_back(block[Key::TEXT].get<std::string>());
        } else {
          texts.push_back(block.dump());
        }
      }
      output.add_text(std::move(texts));
    }
  }
  // Tool calls in the reply are ignored when this invoker has no tools configured.
  if (!tools().empty() && !message.tool_calls.empty()) output.add_tool_call(_extract_tool_calls(message));
  _process_analytics(message, output);
  return output;
}

std::vector<schema::ToolCall> LangChainLMInvoker::_extract_tool_calls(const lc::BaseMessage& message) {
  std::vector<schema::ToolCall> calls;
  for (const Json& entry : message.tool_calls) {
    if (!entry.is_object() || !entry.contains(Key::NAME) || !entry[Key::NAME].is_string()) {
      raise_malformed_reply("a tool call has no name.");
    }
    // Arguments default to an empty map, and string arguments are parsed as JSON. For example, ""
    // becomes {}, '{"a":1}' becomes an object, and '[1]' parses to an array and fails the map
    // check below.
    Json args = entry.value(Key::ARGS, Json::object());
    if (args.is_string()) {
      const std::string& text = args.get_ref<const std::string&>();
      args = text.empty() ? Json::object() : Json::parse(text, nullptr, false);
      if (args.is_discarded()) raise_malformed_reply("the arguments of tool call '" + entry[Key::NAME].get<std::string>() + "' are not JSON.");
    }
    if (!args.is_object()) {
      raise_malformed_reply("the arguments of tool call '" + entry[Key::NAME].get<std::string>() + "' are not a map.");
    }
    std::string id = entry.contains(Key::ID) && entry[Key::ID].is_string() ? entry[Key::ID].get<std::string>() : "";
    // A model that leaves the id empty still gets its call answered: the result needs an id to pair with.
    if (id.empty()) id = vorn_core::system_random().uuid4();
    calls.emplace_back(schema::ToolCall::Options{.id = std::move(id), .name = entry[Key::NAME].get<std::string>(), .args = std::move(args)});
  }
  return calls;
}

void LangChainLMInvoker::_process_analytics(const lc::BaseMessage& message, schema::LMOutput& output) const {
  // Usage is recorded only when the reply carries an object; otherwise the output gets no token
  // counts.
  if (message.usage_metadata && message.usage_metadata->is_object()) {
    const Json& usage = *message.usage_metadata;
    const Json input_details = detail_map(usage, Key::INPUT_TOKEN_DETAILS);
    const Json output_details = detail_map(usage, Key::OUTPUT_TOKEN_DETAILS);
    record_token_usage(output,
                       {.input_tokens = count_of(usage, Key::INPUT_TOKENS),
                        .output_tokens = count_of(usage, Key::OUTPUT_TOKENS),
                        .cached_tokens = count_of(input_details, Key::CACHE_READ),
                        .cache_write_tokens = count_of(input_details, Key::CACHE_CREATION),
                        .thinking_tokens = count_of(output_details, Key::REASONING)},
                       _logger(), model_id());
  }
  // `finish_details` is always set, with a null finish reason when the response metadata has none.
  Json finish = Json::object();
  const auto reason = message.response_metadata.find(Key::FINISH_REASON);
  finish[Key::FINISH_REASON] = reason == message.response_metadata.end() ? Json(nullptr) : *reason;
  output.finish_details = std::move(finish);
}

}  // namespace vorn_rizurodez::lm_invoker
