/*
 * Connects the LangChain chat-model interface to the OpenAI Chat Completions client.
 * OpenAIConnection::from_settings splits the model settings once into the model name, client
 * options and per-request defaults. Each call then builds a request from the converted messages,
 * those defaults and the call's keyword arguments, opens a fresh client, and turns the completion
 * into one AI message. Streaming hands the open client and stream to a chunk stream that closes
 * both when it is destroyed. Each streamed chunk becomes an AI chunk whose tool-call pieces keep
 * their index and argument text, so the chunks can be added up later.
 */
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "provider_clients/langchain/builtin_models.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "provider_clients/openai/client_state.hpp"

namespace provider_clients::langchain {
namespace {

// The keys that configure the client rather than the request.
bool is_client_setting(const std::string& key) {
  // These keys go to client_kwargs in from_settings and never reach the request body; every other
  // top-level setting becomes a request default.
  return key == "api_key" || key == "base_url" || key == "timeout" || key == "max_retries" || key == "organization" ||
         key == "project" || key == "default_headers";
}

// Maps LangChain message types onto Chat Completions roles; "human" becomes "user". The final
// return covers a value outside the enum.
std::string chat_role(MessageType type) {
  switch (type) {
    case MessageType::system: return "system";
    case MessageType::human: return "user";
    case MessageType::ai: return "assistant";
    case MessageType::tool: return "tool";
  }
  return "user";
}

// Converts a LangChain tool call back to Chat Completions form. Arguments already held as text
// pass through unchanged; a map is dumped to JSON text, so {"city": "Oslo"} is sent as
// "{\"city\":\"Oslo\"}". A missing id or name becomes an empty text.
Json openai_tool_call(const Json& call) {
  const Json& args = call.contains("args") ? call["args"] : Json::object();
  return {{"id", call.value("id", std::string())},
          {"type", "function"},
          {"function", {{"name", call.value("name", std::string())}, {"arguments", args.is_string() ? args.get<std::string>() : args.dump()}}}};
}

// A tool call's arguments: parsed when they are the JSON text of a map, else the text as sent.
Json parsed_arguments(const Json& arguments) {
  // Null becomes an empty map; a map or any other non-text value is kept as it is.
  if (!arguments.is_string()) return arguments.is_null() ? Json::object() : arguments;
  const auto& text = arguments.get_ref<const std::string&>();
  // An empty argument text reads as no arguments rather than as a parse failure.
  if (text.empty()) return Json::object();
  // Parses without exceptions: invalid JSON gives a discarded value, and then the raw text is
  // returned so the caller still sees what the model sent.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return arguments;
  return parsed;
}

// Renames Chat Completions usage into LangChain usage metadata: prompt_tokens becomes input_tokens
// and completion_tokens becomes output_tokens, with a missing count read as 0. A usage that is not
// a map gives no metadata at all.
std::optional<Json> usage_metadata_of(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  Json metadata = {{"input_tokens", usage.value("prompt_tokens", 0)},
                   {"output_tokens", usage.value("completion_tokens", 0)},
                   {"total_tokens", usage.value("total_tokens", 0)}};
  // Detail maps are added only when they hold an integer count, so a reply without cached or
  // reasoning counts gets no detail keys. For example, prompt_tokens_details {"cached_tokens": 5}
  // gives input_token_details {"cache_read": 5}.
  Json input_details = Json::object();
  if (const auto prompt = usage.find("prompt_tokens_details"); prompt != usage.end() && prompt->is_object()) {
    if (prompt->contains("cached_tokens") && (*prompt)["cached_tokens"].is_number_integer()) {
      input_details["cache_read"] = (*prompt)["cached_tokens"];
    }
  }
  Json output_details = Json::object();
  if (const auto completion = usage.find("completion_tokens_details");
      completion != usage.end() && completion->is_object()) {
    if (completion->contains("reasoning_tokens") && (*completion)["reasoning_tokens"].is_number_integer()) {
      output_details["reasoning"] = (*completion)["reasoning_tokens"];
    }
  }
  if (!input_details.empty()) metadata["input_token_details"] = std::move(input_details);
  if (!output_details.empty()) metadata["output_token_details"] = std::move(output_details);
  return metadata;
}

// Only the first choice is read. Null means there are no choices or the first is not a map, and
// callers then leave the message content empty.
const Json* first_choice(const Json& reply) {
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return nullptr;
  return &(*choices)[0];
}

// Owns the client that opened the stream, so the client stays alive for as long as chunks are
// read.
class ChatOpenAIChunkStream : public MessageChunkStream {
 public:
  ChatOpenAIChunkStream(std::shared_ptr<openai::AsyncOpenAI> client, openai::ChatCompletionStream stream)
      : client_(std::move(client)), stream_(std::move(stream)) {}
  // Closes the stream before its client. This runs whenever the reader drops the stream, whether
  // or not it read to the end.
  ~ChatOpenAIChunkStream() override {
    stream_.close();
    client_->close();
  }

  boost::asio::awaitable<std::optional<BaseMessage>> next() override {
    std::optional<Json> chunk = co_await stream_.next();
    if (!chunk) {
      // A stream that runs out without the provider's final event counts as a broken connection,
      // so a cut-off answer is never taken as a whole one.
      if (!stream_.saw_done()) {
        openai::detail::raise_connection_error("The response stream ended before the provider sent its final event.");
      }
      co_return std::nullopt;
    }
    co_return ai_chunk_from_completion_chunk(*chunk);
  }

 private:
  std::shared_ptr<openai::AsyncOpenAI> client_;
  openai::ChatCompletionStream stream_;
};

// Builds a new client for each call from the connection's client settings; the caller must close
// it.
std::shared_ptr<openai::AsyncOpenAI> open_client(const OpenAIConnection& connection) {
  return std::make_shared<openai::AsyncOpenAI>(openai::OpenAIClientOptions::from_client_kwargs(connection.client_kwargs));
}

}  // namespace

// Sorts keys as they come. "model" and "model_name" both set the model, and the later one wins.
// Entries of model_kwargs are spread into the request defaults, client keys go to the client
// options, and anything else, such as "temperature", becomes a request default.
OpenAIConnection OpenAIConnection::from_settings(const Json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("The model settings must be a map.");
  OpenAIConnection connection;
  for (const auto& [key, value] : settings.items()) {
    if (key == "model" || key == "model_name") {
      if (!value.is_string()) throw std::invalid_argument("The model setting '" + key + "' must be a text.");
      connection.model = value.get<std::string>();
    } else if (key == "model_kwargs") {
      // A null model_kwargs counts as absent.
      if (value.is_null()) continue;
      if (!value.is_object()) throw std::invalid_argument("The model setting 'model_kwargs' must be a map.");
      for (const auto& [name, entry] : value.items()) connection.request_defaults[name] = entry;
    } else if (is_client_setting(key)) {
      connection.client_kwargs[key] = value;
    } else {
      connection.request_defaults[key] = value;
    }
  }
  // Checked after the loop, so a model given as an empty text also fails here.
  if (connection.model.empty()) throw std::invalid_argument("The model setting 'model' is required.");
  // Checked now, so a bad setting fails when the model is made rather than at its first call.
  openai::OpenAIClientOptions::from_client_kwargs(connection.client_kwargs);
  return connection;
}

// Leaves api_key and default_headers out of the dump. Request defaults are written last, so on a
// shared key the request default wins.
Json OpenAIConnection::dump() const {
  Json dumped = {{"model_name", model}};
  for (const auto& [key, value] : client_kwargs.items()) {
    if (key != "api_key" && key != "default_headers") dumped[key] = value;
  }
  for (const auto& [key, value] : request_defaults.items()) dumped[key] = value;
  return dumped;
}

Json to_openai_messages(const std::vector<BaseMessage>& messages) {
  Json formatted = Json::array();
  for (const BaseMessage& message : messages) {
    Json entry = {{"role", chat_role(message.type)}};
    // Tool results are always sent as text: a block list is reduced to its joined text.
    if (message.type == MessageType::tool) {
      entry["tool_call_id"] = message.tool_call_id;
      entry["content"] = message.content.is_string() ? message.content : Json(content_text(message.content));
    } else if (message.type == MessageType::ai) {
      // An assistant turn that only calls tools sends null content instead of an empty text or
      // list.
      entry["content"] = message.has_empty_content() && !message.tool_calls.empty() ? Json(nullptr) : message.content;
      if (!message.tool_calls.empty()) {
        Json calls = Json::array();
        for (const Json& call : message.tool_calls) calls.push_back(openai_tool_call(call));
        entry["tool_calls"] = std::move(calls);
      }
    } else {
      entry["content"] = message.content;
    }
    formatted.push_back(std::move(entry));
  }
  return formatted;
}

// Starts from empty text content, so a completion with no choices, or with non-text content such
// as a tool-only reply, still yields a valid AI message.
BaseMessage ai_message_from_completion(const Json& completion) {
  AIMessage message("");
  const Json* choice = first_choice(completion);
  if (choice != nullptr) {
    const Json& reply = choice->contains("message") ? (*choice)["message"] : Json::object();
    if (reply.is_object()) {
      if (reply.contains("content") && reply["content"].is_string()) message.content = reply["content"];
      if (const auto calls = reply.find("tool_calls"); calls != reply.end() && calls->is_array()) {
        for (const Json& call : *calls) {
          const Json& function = call.contains("function") ? call["function"] : Json::object();
          // Each call becomes {"name", "args", "id", "type": "tool_call"} with parsed args; for
          // example, arguments "{\"city\":\"Oslo\"}" become {"city": "Oslo"}.
          message.tool_calls.push_back({{"name", function.value("name", std::string())},
                                        {"args", parsed_arguments(function.value("arguments", Json(nullptr)))},
                                        {"id", call.value("id", std::string())},
                                        {"type", "tool_call"}});
        }
      }
    }
    // A null finish_reason is skipped, so the metadata carries only real values.
    if (choice->contains("finish_reason") && !(*choice)["finish_reason"].is_null()) {
      message.response_metadata["finish_reason"] = (*choice)["finish_reason"];
    }
  }
  if (completion.contains("model")) message.response_metadata["model_name"] = completion["model"];
  if (completion.contains("usage")) message.usage_metadata = usage_metadata_of(completion["usage"]);
  if (completion.contains("id") && completion["id"].is_string()) message.id = completion["id"].get<std::string>();
  return message;
}

BaseMessage ai_chunk_from_completion_chunk(const Json& chunk) {
  AIMessage message("");
  if (const Json* choice = first_choice(chunk)) {
    const Json& delta = choice->contains("delta") ? (*choice)["delta"] : Json::object();
    if (delta.is_object()) {
      if (delta.contains("content") && delta["content"].is_string()) message.content = delta["content"];
      if (const auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
        for (const Json& piece : *calls) {
          const Json& function = piece.contains("function") ? piece["function"] : Json::object();
          Json entry = {{"index", piece.value("index", 0)},
                        {"id", piece.value("id", Json(nullptr)).is_string() ? piece["id"] : Json("")},
                        {"name", function.value("name", Json(nullptr)).is_string() ? function["name"] : Json("")},
                        {"args", function.value("arguments", Json(nullptr)).is_string() ? function["arguments"] : Json("")},
                        {"type", "tool_call_chunk"}};
          message.tool_calls.push_back(std::move(entry));
        }
      }
    }
    if (choice->contains("finish_reason") && !(*choice)["finish_reason"].is_null()) {
      message.response_metadata["finish_reason"] = (*choice)["finish_reason"];
    }
  }
  // Usage is taken only when it is a map; chunks without usage leave it absent, so adding chunks
  // sums only the counts that were reported.
  if (chunk.contains("usage") && chunk["usage"].is_object()) message.usage_metadata = usage_metadata_of(chunk["usage"]);
  if (chunk.contains("id") && chunk["id"].is_string()) message.id = chunk["id"].get<std::string>();
  return message;
}

ChatOpenAI::ChatOpenAI(const Json& settings) : connection_(OpenAIConnection::from_settings(settings)) {}

// Order sets precedence: request defaults are written over the base request, and call kwargs over
// both. With a default temperature of 0.7 and a call kwarg of 0.2, the request sends 0.2.
// "stream_usage" is dropped because it is read by _astream and is not a request field.
Json ChatOpenAI::build_request(const std::vector<BaseMessage>& messages, const Json& kwargs) const {
  Json request = {{"model", connection_.model}, {"messages", to_openai_messages(messages)}};
  for (const auto& [key, value] : connection_.request_defaults.items()) request[key] = value;
  for (const auto& [key, value] : kwargs.items()) {
    if (key != "stream_usage") request[key] = value;
  }
  return request;
}

// Uses one client per call and closes it on both paths: the catch closes it before rethrowing, and
// success closes it before the reply is converted.
boost::asio::awaitable<BaseMessage> ChatOpenAI::_agenerate(std::vector<BaseMessage> messages, Json kwargs) {
  Json request = build_request(messages, kwargs);
  auto client = open_client(connection_);
  Json completion;
  try {
    completion = co_await client->chat.completions.create(std::move(request));
  } catch (...) {
    client->close();
    throw;
  }
  client->close();
  co_return ai_message_from_completion(completion);
}

boost::asio::awaitable<std::unique_ptr<MessageChunkStream>> ChatOpenAI::_astream(std::vector<BaseMessage> messages,
                                                                                Json kwargs) {
  // Read here because build_request drops this key.
  const bool stream_usage = kwargs.value("stream_usage", false);
  Json request = build_request(messages, kwargs);
  // Asks the API to report usage in the stream.
  if (stream_usage) request["stream_options"] = {{"include_usage", true}};
  auto client = open_client(connection_);
  std::optional<openai::ChatCompletionStream> stream;
  // If opening the stream fails, the client is closed here. On success, ownership of the client
  // passes to the chunk stream, whose destructor closes it.
  try {
    stream.emplace(co_await client->chat.completions.create_stream(std::move(request)));
  } catch (...) {
    client->close();
    throw;
  }
  co_return std::make_unique<ChatOpenAIChunkStream>(std::move(client), std::move(*stream));
}

std::shared_ptr<LangChainModel> make_chat_openai(const Json& kwargs) { return std::make_shared<ChatOpenAI>(kwargs); }

}  // namespace provider_clients::langchain
