/*
 * Gives chat models their shared call paths and their wrapping runnables. BaseChatModel::ainvoke
 * and astream turn the keyword arguments into an object, then hand off to a subclass's _agenerate
 * or _astream. The default _astream runs _agenerate once and streams the whole answer as a single
 * chunk. bind_tools and with_structured_output wrap the model: BoundChatRunnable merges fixed
 * keyword arguments into every call, and StructuredChatRunnable parses the answer text as JSON.
 * content_text flattens message content into plain text.
 */
#include "provider_clients/langchain/chat_model.hpp"

#include <utility>

#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::langchain {
namespace {

// The call's keyword arguments with the bound ones written over them.
Json with_bound_kwargs(Json kwargs, const Json& bound) {
  // A non-object, such as null, becomes an empty object. Bound entries then win: call
  // {"tools":X,"temperature":0} with bound {"tools":Y} sends tools Y and temperature 0.
  if (!kwargs.is_object()) kwargs = Json::object();
  for (const auto& [key, value] : bound.items()) kwargs[key] = value;
  return kwargs;
}

class BoundChatRunnable : public ChatRunnable {
 public:
  // The wrapper shares ownership of the inner runnable, so the model outlives any runnable bound
  // to it.
  BoundChatRunnable(std::shared_ptr<ChatRunnable> inner, Json bound) : inner_(std::move(inner)), bound_(std::move(bound)) {}

  boost::asio::awaitable<ChatReply> ainvoke(std::vector<BaseMessage> messages, Json kwargs) override {
    Json merged = with_bound_kwargs(std::move(kwargs), bound_);
    co_return co_await inner_->ainvoke(std::move(messages), std::move(merged));
  }
  // Streaming merges the same way as invoking, so both paths send the same bound settings.
  boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> astream(std::vector<BaseMessage> messages,
                                                                     Json kwargs) override {
    Json merged = with_bound_kwargs(std::move(kwargs), bound_);
    co_return co_await inner_->astream(std::move(messages), std::move(merged));
  }

 private:
  std::shared_ptr<ChatRunnable> inner_;
  Json bound_;
};

[[noreturn]] void raise_output_parsing_failure(const std::string& detail) {
  // The error_code attribute marks this as a parsing failure rather than a provider failure.
  throw vorn_rizurodez::exceptions::RawProviderError({
      .type_name = "langchain_core.exceptions.OutputParserException",
      .message = "Failed to parse the structured output: " + detail,
      .attributes = {{"error_code", "OUTPUT_PARSING_FAILURE"}},
  });
}

class StructuredChatRunnable : public ChatRunnable {
 public:
  StructuredChatRunnable(std::shared_ptr<ChatRunnable> inner, bool include_raw)
      : inner_(std::move(inner)), include_raw_(include_raw) {}

  boost::asio::awaitable<ChatReply> ainvoke(std::vector<BaseMessage> messages, Json kwargs) override {
    ChatReply reply = co_await inner_->ainvoke(std::move(messages), std::move(kwargs));
    // An inner reply that is already structured passes through unchanged; only a plain message is
    // parsed.
    if (auto* structured = std::get_if<StructuredOutput>(&reply)) co_return std::move(*structured);
    co_return parse(std::get<BaseMessage>(std::move(reply)));
  }
  // The raw answer as one chunk: a structured answer is not streamed piece by piece.
  boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> astream(std::vector<BaseMessage> messages,
                                                                     Json kwargs) override {
    // Stream chunks are not parsed, so a stream caller gets raw message chunks and never a
    // StructuredOutput.
    co_return co_await inner_->astream(std::move(messages), std::move(kwargs));
  }

 private:
  StructuredOutput parse(BaseMessage raw) const {
    StructuredOutput output;
    const std::string text = content_text(raw.content);
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing,
    // and empty text counts as bad JSON.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      // Without include_raw a failure throws. With it, the error is recorded, parsed is null and
      // the raw message is still returned.
      if (!include_raw_) raise_output_parsing_failure("the answer is not JSON text.");
      output.parsing_error = "Failed to parse the structured output: the answer is not JSON text.";
      output.parsed = nullptr;
    } else {
      output.parsed = std::move(parsed);
    }
    output.raw = std::move(raw);
    return output;
  }

  std::shared_ptr<ChatRunnable> inner_;
  bool include_raw_;
};

}  // namespace

Json convert_to_openai_tool(const Tool& tool) {
  // The tool Foo with the schema S becomes
  // {"type":"function","function":{"name":"Foo","description":...,"parameters":S}}.
  return {{"type", "function"},
          {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.args_schema}}}};
}

boost::asio::awaitable<ChatReply> BaseChatModel::ainvoke(std::vector<BaseMessage> messages, Json kwargs) {
  if (!kwargs.is_object()) kwargs = Json::object();
  BaseMessage answer = co_await _agenerate(std::move(messages), std::move(kwargs));
  co_return ChatReply(std::move(answer));
}

boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> BaseChatModel::astream(std::vector<BaseMessage> messages,
                                                                                  Json kwargs) {
  if (!kwargs.is_object()) kwargs = Json::object();
  co_return co_await _astream(std::move(messages), std::move(kwargs));
}

boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> BaseChatModel::_astream(std::vector<BaseMessage> messages,
                                                                                   Json kwargs) {
  // stream_usage only matters to streaming, so it is removed before the non-streaming _agenerate
  // runs.
  kwargs.erase("stream_usage");
  BaseMessage answer = co_await _agenerate(std::move(messages), std::move(kwargs));
  std::vector<BaseMessage> chunks;
  chunks.push_back(std::move(answer));
  // The stream yields the one whole answer and then nullopt.
  co_return std::make_unique<ListChunkStream>(std::move(chunks));
}

std::shared_ptr<ChatRunnable> BaseChatModel::bind_tools(std::vector<Tool> tools) {
  Json formatted = Json::array();
  for (const Tool& tool : tools) formatted.push_back(convert_to_openai_tool(tool));
  // shared_from_this requires the model to be owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  return std::make_shared<BoundChatRunnable>(shared_from_this(), Json{{"tools", std::move(formatted)}});
}

std::shared_ptr<ChatRunnable> BaseChatModel::with_structured_output(Json schema, bool include_raw) {
  std::string name = "response_schema";
  // The schema {"title":"Person",...} is named "Person"; a schema without a text title is named
  // "response_schema".
  if (schema.is_object() && schema.contains("title") && schema["title"].is_string()) {
    name = schema["title"].get<std::string>();
  }
  Json response_format = {{"type", "json_schema"}, {"json_schema", {{"name", name}, {"schema", std::move(schema)}}}};
  auto bound = std::make_shared<BoundChatRunnable>(shared_from_this(),
                                                   Json{{"response_format", std::move(response_format)}});
  // The structured wrapper sits outside the bound one, so response_format is merged into the call
  // before the answer is parsed.
  return std::make_shared<StructuredChatRunnable>(std::move(bound), include_raw);
}

boost::asio::awaitable<std::optional<BaseMessage>> ListChunkStream::next() {
  if (position_ >= chunks_.size()) co_return std::nullopt;
  // Each chunk is moved out, so every chunk is returned exactly once.
  co_return std::move(chunks_[position_++]);
}

// Content ["a", {"type":"text","text":"b"}, {"type":"image_url"}] gives "ab". Other kinds of block
// are skipped, and content that is neither text nor an array gives "".
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const Json& block : content) {
    if (block.is_string()) {
      text += block.get<std::string>();
    } else if (block.is_object() && block.value("type", std::string()) == "text" && block.contains("text") &&
               block["text"].is_string()) {
      text += block["text"].get<std::string>();
    }
  }
  return text;
}

}  // namespace provider_clients::langchain
