/*
 * Implements the xAI client's chat, image and model calls over REST, together with the option
 * parsing and the shared `ClientState` they run on. Each call builds a request through
 * `ClientState::request`, which adds the bearer key, and sends it through the `RestClient` core.
 * The JSON reply is then reduced to a fixed view: `response_view` for a chat, a data URL or URL
 * for an image, and the checked reply itself for a model. A streamed chat goes through
 * `ChatStream`, whose `Impl` reads server-sent events, checks each chunk and builds the same
 * response view across chunks while also exposing the latest chunk. Malformed replies raise
 * connection errors named by `XAI_RAW_ERROR_NAMES`, and an "error" member in a reply or chunk
 * raises a status error.
 */
#include "provider_clients/xai/xai_client.hpp"
#include "provider_clients/xai/client_state.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/xai_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::xai {

namespace xai_client_detail {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::extractor_strategy::XAI_RAW_ERROR_NAMES;

constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::string_view kImagePath = "/images/generations";
// A data event equal to this text is the stream's normal end; if the transport ends without it,
// `ChatStream::next` raises a connection error.
constexpr std::string_view kDoneSentinel = "[DONE]";
// This is the only channel option `from_client_params` accepts, and only with the value 0.
constexpr std::string_view kRetriesOption = "grpc.enable_retries";

[[noreturn]] void raise_xai_connection_error(std::string message) {
  provider_clients::raise_connection_error(XAI_RAW_ERROR_NAMES(), std::move(message));
}

[[noreturn]] void raise_xai_transport_error(const vorn_net::TransportError& error) {
  provider_clients::raise_transport_error(XAI_RAW_ERROR_NAMES(), error);
}

[[noreturn]] void raise_xai_status_error(int status, const vorn_net::Headers& headers, const std::string& body) {
  provider_clients::raise_status_error(XAI_RAW_ERROR_NAMES(), status, headers, body);
}

// Returns a reference to a static null for a non-object or a missing key, so lookups can be
// chained through absent members: `xai_member(xai_member(usage, "prompt_tokens_details"),
// "cached_tokens")` gives null when there are no details. A found member is a reference into
// `object` and lives only as long as it does.
const Json& xai_member(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// RFC 3986 unreserved characters stay; everything else is percent-encoded, so a model name
// can never change the path it is put into.
std::string xai_encode_segment(std::string_view text) { return provider_clients::encode_path_segment(text); }

// Only non-negative integers count: 3 and 0 pass, while -1, 3.5 and "3" fail.
bool is_count(const Json& value) { return value.is_number_integer() && value.get<std::int64_t>() >= 0; }

// A text or null member; anything else makes the reply malformed.
Json text_or_null(const Json& object, std::string_view key, std::string_view what) {
  // A missing member reads as null, so it is accepted and returned as null.
  const Json& value = xai_member(object, key);
  if (!value.is_null() && !value.is_string()) raise_xai_connection_error("The " + std::string(what) + " has a '" + std::string(key) + "' that is not a text.");
  return value;
}

// Tool calls as the view holds them; `partial` allows the pieces of a streamed call.
Json checked_tool_calls(const Json& value, std::string_view what, bool partial) {
  // A missing or null tool-call list reads as an empty list. With `partial` set, name, arguments
  // and id may each be missing or null; without it, each must be a text.
  if (value.is_null()) return Json::array();
  if (!value.is_array()) raise_xai_connection_error("The " + std::string(what) + " has tool calls that are not a list.");
  for (const Json& call : value) {
    const Json& function = xai_member(call, "function");
    const bool has_name = xai_member(function, "name").is_string() || (partial && xai_member(function, "name").is_null());
    const Json& arguments = xai_member(function, "arguments");
    const bool has_arguments = arguments.is_string() || (partial && arguments.is_null());
    const Json& id = xai_member(call, "id");
    const bool has_id = id.is_string() || (partial && id.is_null());
    // The object checks are needed because `xai_member` returns null for a non-object call, and in
    // partial mode that null would otherwise pass as an absent field.
    if (!call.is_object() || !function.is_object() || !has_name || !has_arguments || !has_id) {
      raise_xai_connection_error("The " + std::string(what) + " has a malformed tool call.");
    }
  }
  return value;
}

// A null usage stays null. Otherwise both main counts are required, and the detail counts default
// to 0. Example:
// {"prompt_tokens":5,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":2}} gives
// prompt 5, completion 7, reasoning 0 and cached_prompt_text_tokens 2.
Json usage_view(const Json& usage, std::string_view what) {
  if (usage.is_null()) return nullptr;
  const Json& prompt = xai_member(usage, "prompt_tokens");
  const Json& completion = xai_member(usage, "completion_tokens");
  if (!usage.is_object() || !is_count(prompt) || !is_count(completion)) {
    raise_xai_connection_error("The " + std::string(what) + " has a malformed usage.");
  }
  Json view = Json::object();
  view["prompt_tokens"] = prompt;
  view["completion_tokens"] = completion;
  const Json& reasoning = xai_member(xai_member(usage, "completion_tokens_details"), "reasoning_tokens");
  view["reasoning_tokens"] = is_count(reasoning) ? reasoning : Json(0);
  const Json& cached = xai_member(xai_member(usage, "prompt_tokens_details"), "cached_tokens");
  view["cached_prompt_text_tokens"] = is_count(cached) ? cached : Json(0);
  return view;
}

Json citations_view(const Json& citations, std::string_view what) {
  if (citations.is_null()) return Json::array();
  if (!citations.is_array()) raise_xai_connection_error("The " + std::string(what) + " has citations that are not a list.");
  // Every entry must be a text; a single non-text entry fails the whole reply.
  for (const Json& citation : citations) {
    if (!citation.is_string()) raise_xai_connection_error("The " + std::string(what) + " has a citation that is not a URL text.");
  }
  return citations;
}

Json tool_outputs_view(const Json& outputs, std::string_view what) {
  if (outputs.is_null()) return Json::array();
  if (!outputs.is_array()) raise_xai_connection_error("The " + std::string(what) + " has tool outputs that are not a list.");
  // Only the list shape is checked here; the entries themselves pass through unchecked.
  return outputs;
}

// An "error" member of a reply or chunk, as the status error it stands for.
void raise_if_embedded_error(const Json& data, const vorn_net::Headers& headers) {
  // Any non-null "error" raises, even a plain text or an object without a code.
  const Json& error = xai_member(data, "error");
  if (error.is_null()) return;
  const Json& code = xai_member(error, "code");
  int status = 500;
  // Only a code from 400 through 599 becomes the status. For example, code 429 gives 429, while
  // code 200, a text code or no code gives 500.
  if (code.is_number_integer() && code.get<std::int64_t>() >= 400 && code.get<std::int64_t>() < 600) {
    status = static_cast<int>(code.get<std::int64_t>());
  }
  // The whole reply or chunk, not just its error member, becomes the error body.
  raise_xai_status_error(status, headers, data.dump());
}

}  // namespace xai_client_detail

using namespace xai_client_detail;

// Only the first choice is read. An empty choices list gives null content and reasoning, empty
// tool calls and a null `_choice`.
Json response_view(const Json& completion) {
  if (!completion.is_object()) raise_xai_connection_error("The reply is not a JSON object.");
  const Json& choices = xai_member(completion, "choices");
  if (!choices.is_array()) raise_xai_connection_error("The reply is not a chat completion: it holds no choices.");
  Json view = Json::object();
  // The id is copied whatever its type, and is null when absent.
  view["id"] = xai_member(completion, "id");
  Json message = Json::object();
  Json choice_view = nullptr;
  if (!choices.empty()) {
    const Json& choice = choices.front();
    message = xai_member(choice, "message");
    if (!choice.is_object() || !message.is_object()) raise_xai_connection_error("The reply has a choice without a message.");
    const Json& finish = xai_member(choice, "finish_reason");
    if (!finish.is_null() && !finish.is_string()) raise_xai_connection_error("The reply has a finish reason that is not a text.");
    // `_choice` holds only the finish reason, which may be null.
    choice_view = Json{{"finish_reason", finish}};
  }
  view["content"] = text_or_null(message, "content", "reply");
  view["reasoning_content"] = text_or_null(message, "reasoning_content", "reply");
  view["tool_calls"] = checked_tool_calls(xai_member(message, "tool_calls"), "reply", false);
  view["citations"] = citations_view(xai_member(completion, "citations"), "reply");
  view["usage"] = usage_view(xai_member(completion, "usage"), "reply");
  view["tool_outputs"] = tool_outputs_view(xai_member(completion, "tool_outputs"), "reply");
  view["_choice"] = std::move(choice_view);
  return view;
}

XAIClientOptions XAIClientOptions::from_client_params(const Json& params) {
  // Null parameters are allowed and give the default options.
  if (!params.is_object() && !params.is_null()) throw std::invalid_argument("xAI client parameters must be an object");
  XAIClientOptions options;
  if (params.is_null()) return options;
  const provider_clients::ClientOptionReader reader("xAI");
  for (const auto& [key, value] : params.items()) {
    if (key == "api_key") {
      // A null key or base URL keeps the default rather than failing.
      if (!value.is_null()) options.api_key = reader.text(value, key);
    } else if (key == "base_url") {
      if (!value.is_null()) options.base_url = reader.text(value, key);
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "channel_options") {
      if (value.is_null()) continue;
      if (!value.is_array()) throw std::invalid_argument("xAI client option 'channel_options' must be a list of pairs");
      // Every pair must be exactly ["grpc.enable_retries", 0]; an empty list passes.
      for (const Json& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || pair[0] != kRetriesOption || !pair[1].is_number_integer() ||
            pair[1].get<std::int64_t>() != 0) {
          throw std::invalid_argument(
              "xAI client option 'channel_options' may only hold [\"grpc.enable_retries\", 0]: the client makes no "
              "retries of its own");
        }
      }
    } else {
      // Any other key is handed to the reader's `unknown`, which reports it by the "xAI" name.
      reader.unknown(key);
    }
  }
  return options;
}

// The options go to the shared REST core along with the xAI default URL, the key variable and the
// closed message. `raise_if_embedded_error` is installed as the reply check, so a non-streamed
// reply with an "error" member raises as a status error.
ClientState::ClientState(XAIClientOptions options)
    : RestClient({.base_url = std::move(options.base_url),
                  .timeout = options.timeout,
                  .http_client = std::move(options.http_client),
                  .api_key = std::move(options.api_key),
                  .default_url = XAI_DEFAULT_URL,
                  .key_variable = XAI_KEY_VARIABLE.data(),
                  .closed_message = "the xAI client is closed",
                  .check_reply = raise_if_embedded_error},
                 XAI_RAW_ERROR_NAMES()) {}

vorn_net::Request ClientState::request(std::string method, std::string_view path, const Json* body,
                                       std::string_view accept) const {
  // The Authorization header is added only when a key is set; with no key, requests go out without
  // it.
  return RestClient::request(std::move(method), path, body, accept, [this](vorn_net::Headers& headers) {
    if (key()) headers.set("Authorization", "Bearer " + key()->get_secret_value());
  });
}

// ---------------------------------------------------------------------------------------
// Streams

struct ChatStream::Impl {
  // Members are initialised in declaration order, so `stream` is already moved in when `reader` is
  // built from it; `stream` must stay declared before `reader`. The redacted copy of the headers
  // is what embedded-error reports carry.
  Impl(std::shared_ptr<ClientState> owner, vorn_net::ResponseStream reply)
      : state(std::move(owner)), stream(std::move(reply)), reader(stream), headers(stream.headers().redacted()) {}

  std::shared_ptr<ClientState> state;  // keeps the transport alive while the stream is read
  vorn_net::ResponseStream stream;
  vorn_net::SseReader reader;
  vorn_net::Headers headers;
  vorn_net::SseEvent event;
  Json data;
  // The stream's running view starts with the same keys as `response_view`, so `sample` and
  // `stream` give callers one shape.
  Json response = Json{{"id", nullptr},         {"content", nullptr},        {"reasoning_content", nullptr},
                       {"tool_calls", Json::array()}, {"citations", Json::array()}, {"usage", nullptr},
                       {"tool_outputs", Json::array()}, {"_choice", nullptr}};
  Json chunk;
  // `saw_done` is set by the end marker (or `close`); `is_ended` stops further reading.
  bool saw_done = false;
  bool is_ended = false;

  // Ending and closing before raising means a later `next` reads nothing more from the transport.
  [[noreturn]] void fail(std::string message) {
    is_ended = true;
    stream.close();
    raise_xai_connection_error(std::move(message));
  }

  // Empty or non-text pieces are skipped, so a null target stays null until real text arrives. For
  // example, null plus "He" gives "He", and then plus "llo" gives "Hello".
  static void append_text(Json& target, const Json& piece) {
    if (!piece.is_string() || piece.get_ref<const std::string&>().empty()) return;
    if (target.is_string()) {
      target.get_ref<std::string&>() += piece.get_ref<const std::string&>();
    } else {
      target = piece;
    }
  }

  // A tool-call delta joins the call of its index, or of its id, or starts a new call.
  void accumulate_tool_call(const Json& delta) {
    Json& calls = response["tool_calls"];
    Json* target = nullptr;
    const Json& index = xai_member(delta, "index");
    const Json& id = xai_member(delta, "id");
    // Matching uses the delta's integer index when it has one, otherwise its non-empty id. A delta
    // with neither matches nothing and starts a new call.
    for (Json& call : calls) {
      if (index.is_number_integer() ? xai_member(call, "index") == index
                                    : (id.is_string() && !id.get_ref<const std::string&>().empty() && call["id"] == id)) {
        target = &call;
        break;
      }
    }
    const Json& function = xai_member(delta, "function");
    // The name is taken only when a call is created; a later delta's name is ignored. For example,
    // {index:0,id:"c1",function:{name:"f",arguments:"{\"a\""}} followed by
    // {index:0,function:{arguments:":1}"}} gives one call "f" whose arguments are "{\"a\":1}".
    if (target == nullptr) {
      Json call = Json::object();
      if (index.is_number_integer()) call["index"] = index;
      call["id"] = id.is_string() ? id : Json("");
      call["type"] = "function";
      call["function"] = Json{{"name", xai_member(function, "name").is_string() ? xai_member(function, "name") : Json("")},
                              {"arguments", ""}};
      calls.push_back(std::move(call));
      target = &calls.back();
    } else if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
      (*target)["id"] = id;
    }
    append_text((*target)["function"]["arguments"], xai_member(function, "arguments"));
  }

  void read_chunk() {
    if (!data.is_object()) fail("The event stream sent a chunk whose data is not a JSON object.");
    // An embedded error is raised before any field check; `next` catches it and closes the stream
    // before rethrowing.
    raise_if_embedded_error(data, headers);
    const Json& choices = xai_member(data, "choices");
    if (!choices.is_null() && !choices.is_array()) fail("The event stream sent a chunk whose choices are not a list.");
    // The chunk view is rebuilt for every event, so it holds only this event's pieces.
    chunk = Json{{"content", nullptr}, {"reasoning_content", nullptr}, {"choices", Json::array()}};
    // The response id comes from the first chunk that carries a non-null id.
    if (response["id"].is_null()) response["id"] = xai_member(data, "id");
    if (choices.is_array()) {
      for (const Json& choice : choices) {
        const Json& delta = xai_member(choice, "delta");
        if (!choice.is_object() || (!delta.is_null() && !delta.is_object())) fail("The event stream sent a malformed choice.");
        const Json tool_calls = checked_tool_calls(xai_member(delta, "tool_calls"), "chunk", true);
        // The first choice carries the text; every choice's tool calls are handed out.
        if (&choice == &choices.front()) {
          chunk["content"] = text_or_null(delta, "content", "chunk");
          chunk["reasoning_content"] = text_or_null(delta, "reasoning_content", "chunk");
          append_text(response["content"], chunk["content"]);
          append_text(response["reasoning_content"], chunk["reasoning_content"]);
          const Json& finish = xai_member(choice, "finish_reason");
          if (finish.is_string()) response["_choice"] = Json{{"finish_reason", finish}};
        }
        // Each choice gets one entry, with null tool calls when it has none, so the chunk's
        // choices line up by position with the event's choices.
        chunk["choices"].push_back(Json{{"tool_calls", tool_calls.empty() ? Json(nullptr) : tool_calls}});
        for (const Json& call : tool_calls) accumulate_tool_call(call);
      }
    }
    const Json& usage = xai_member(data, "usage");
    // Usage, citations and tool outputs replace earlier values rather than adding to them, so the
    // last non-null value wins.
    if (!usage.is_null()) response["usage"] = usage_view(usage, "chunk");
    const Json& citations = xai_member(data, "citations");
    if (!citations.is_null()) response["citations"] = citations_view(citations, "chunk");
    const Json& outputs = xai_member(data, "tool_outputs");
    if (!outputs.is_null()) response["tool_outputs"] = tool_outputs_view(outputs, "chunk");
  }
};

ChatStream::ChatStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatStream::ChatStream(ChatStream&&) noexcept = default;
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;
ChatStream::~ChatStream() = default;

// Returns true after each event that carries a chunk. Empty data events are skipped, and after the
// end marker the loop keeps draining events until the transport ends. It returns false only when
// the end marker was seen; a stream that ends without it raises.
boost::asio::awaitable<bool> ChatStream::next() {
  while (!impl_->is_ended) {
    bool has_event = false;
    try {
      has_event = co_await impl_->reader.next(impl_->event);
    } catch (const vorn_net::TransportError& error) {
      impl_->is_ended = true;
      raise_xai_transport_error(error);
    }
    if (!has_event) break;
    const vorn_net::SseEvent& event = impl_->event;
    if (event.data.empty() || impl_->saw_done) continue;
    if (event.data == kDoneSentinel) {
      impl_->saw_done = true;
      continue;
    }
    // When the reusing parser declines, the full parser runs with exceptions off, so bad JSON
    // becomes a discarded value instead of a parse exception.
    if (!provider_clients::parse_event_data_reusing(event.data, impl_->data)) {
      impl_->data = Json::parse(event.data, nullptr, false);
    }
    if (impl_->data.is_discarded()) impl_->fail("The event stream sent a chunk whose data is not a JSON object.");
    try {
      impl_->read_chunk();
    } catch (...) {
      impl_->is_ended = true;
      impl_->stream.close();
      throw;
    }
    co_return true;
  }
  impl_->is_ended = true;
  if (!impl_->saw_done) raise_xai_connection_error("The event stream ended before its end marker.");
  co_return false;
}

const Json& ChatStream::response() const noexcept { return impl_->response; }
const Json& ChatStream::chunk() const noexcept { return impl_->chunk; }
// Setting `saw_done` as well makes a later `next` return false instead of raising the
// missing-end-marker error.
void ChatStream::close() noexcept {
  impl_->is_ended = true;
  impl_->saw_done = true;
  impl_->stream.close();
}

// ---------------------------------------------------------------------------------------
// Calls

namespace xai_client_detail {

void check_chat_body(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("an xAI chat request body must be a JSON object");
}

std::string image_mime_type(std::string_view base64) {
  // Picks the media type from the first characters of the Base64 text alone. Text matching none of
  // the prefixes, including empty text, is reported as image/jpeg.
  if (base64.starts_with("iVBORw0KGg")) return "image/png";
  if (base64.starts_with("UklGR")) return "image/webp";
  if (base64.starts_with("R0lGOD")) return "image/gif";
  return "image/jpeg";
}

}  // namespace xai_client_detail

boost::asio::awaitable<Json> Chat::sample(Json body) {
  check_chat_body(body);
  // Only a boolean true is rejected; `stream: false` or a non-boolean value is sent on as given.
  if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
    throw std::invalid_argument("a streamed chat is read with stream");
  }
  auto request = state_->request("POST", kChatPath, &body, "application/json");
  Json reply = co_await state_->send_for_json(std::move(request));
  co_return response_view(reply);
}

boost::asio::awaitable<ChatStream> Chat::stream(Json body) {
  check_chat_body(body);
  // Streaming is forced on whatever the caller set, and the reply is requested as an event stream.
  body["stream"] = true;
  auto request = state_->request("POST", kChatPath, &body, "text/event-stream");
  auto reply = co_await state_->open_event_stream(std::move(request));
  // The stream shares `state_`, which keeps the transport alive for as long as the stream is read.
  co_return ChatStream(std::make_unique<ChatStream::Impl>(state_, std::move(reply)));
}

boost::asio::awaitable<Json> Image::sample(Json body) {
  if (!body.is_object()) throw std::invalid_argument("an xAI image request body must be a JSON object");
  // `image_format` is a client-side option: it defaults to "base64", is removed from the body, and
  // is mapped onto `response_format`, overwriting any value the caller put there.
  std::string format = "base64";
  if (const auto found = body.find("image_format"); found != body.end()) {
    if (!found->is_string() || (*found != "base64" && *found != "url")) {
      throw std::invalid_argument("xAI 'image_format' must be \"base64\" or \"url\"");
    }
    format = found->get<std::string>();
    body.erase(found);
  }
  body["response_format"] = format == "base64" ? "b64_json" : "url";
  auto request = state_->request("POST", kImagePath, &body, "application/json");
  const Json reply = co_await state_->send_for_json(std::move(request));
  const Json& data = xai_member(reply, "data");
  // Only the first image of the reply is read.
  if (!data.is_array() || data.empty() || !data.front().is_object()) {
    raise_xai_connection_error("The image reply holds no image.");
  }
  const Json& image = data.front();
  Json view = Json::object();
  if (format == "base64") {
    const Json& encoded = xai_member(image, "b64_json");
    if (!encoded.is_string() || encoded.get_ref<const std::string&>().empty()) {
      raise_xai_connection_error("The image reply holds no Base64 image.");
    }
    const std::string& text = encoded.get_ref<const std::string&>();
    // The view holds a data URL: text that `image_mime_type` classifies as image/png becomes
    // "data:image/png;base64," followed by the text.
    view["base64"] = "data:" + image_mime_type(text) + ";base64," + text;
  } else {
    const Json& url = xai_member(image, "url");
    if (!url.is_string()) raise_xai_connection_error("The image reply holds no image URL.");
    view["url"] = url;
  }
  // The revised prompt is added only when it is a text; otherwise the key is left out.
  if (const Json& revised = xai_member(image, "revised_prompt"); revised.is_string()) view["revised_prompt"] = revised;
  co_return view;
}

namespace xai_client_detail {

boost::asio::awaitable<Json> get_model(ClientState& state, std::string_view collection, std::string_view name) {
  // The model name is percent-encoded into one segment, so it cannot change the path it goes into.
  auto request = state.request("GET", "/" + std::string(collection) + "/" + xai_encode_segment(name), nullptr,
                               "application/json");
  Json reply = co_await state.send_for_json(std::move(request));
  // The reply is returned whole, but only if it has a non-negative integer `max_prompt_length`.
  if (!is_count(xai_member(reply, "max_prompt_length"))) {
    raise_xai_connection_error("The model description holds no prompt length.");
  }
  co_return reply;
}

}  // namespace xai_client_detail

boost::asio::awaitable<Json> Models::get_language_model(std::string_view name) {
  co_return co_await get_model(*state_, "language-models", name);
}

boost::asio::awaitable<Json> Models::get_image_generation_model(std::string_view name) {
  co_return co_await get_model(*state_, "image-generation-models", name);
}

namespace xai_bridge {

std::string path_segment(std::string_view id) {
  // Empty ids, "." and ".." are rejected with this message before any request is built.
  return RestClient::path_segment(id, "an xAI file id must be a non-empty name");
}

void raise_malformed_reply(std::string message) { raise_xai_connection_error(std::move(message)); }

}  // namespace xai_bridge

// One shared state backs chat, image, models and files, so all of them use the same key, transport
// and time limits.
AsyncClient::AsyncClient(XAIClientOptions options) : AsyncClient(std::make_shared<ClientState>(std::move(options))) {}

AsyncClient::AsyncClient(const std::shared_ptr<ClientState>& state)
    : ClientHandle(state), chat(state), image(state), models(state), files(state) {}

}  // namespace provider_clients::xai
