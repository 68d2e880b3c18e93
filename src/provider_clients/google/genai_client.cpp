/*
 * Implements the Google client on top of one shared ClientState. The state holds the validated
 * options, the secret API key, the transport, the base URL and the closed flag. The constructor
 * hands that state to each sub-interface, and the bridge functions in detail expose it to the
 * other files. Plain calls build a request in ClientState::request, which attaches the key, a
 * bearer token and timeouts. send then maps transport failures and unsuccessful statuses to
 * Google-named errors, and json_object_of requires an object reply. Streaming generation wraps the
 * SSE reply in ContentStream, which tries the fast text-chunk reader, then parse_event_data, then
 * the general parser. The file also translates snake_case library configurations into the
 * camelCase request JSON the service expects.
 */
#include "provider_clients/google/genai_client.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/url/parse.hpp>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "provider_clients/google/chunk_reader.hpp"
#include "provider_clients/google/client_bridge.hpp"
#include "provider_clients/google/service_account.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/common/event_stream.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::google {

namespace {

using vorn_rizurodez::exceptions::HeaderFields;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::extractor_strategy::GOOGLE_RAW_ERROR_NAMES;

[[noreturn]] void raise_google_connection_error(std::string message) {
  provider_clients::raise_connection_error(GOOGLE_RAW_ERROR_NAMES(), std::move(message));
}

[[noreturn]] void raise_google_transport_error(const vorn_net::TransportError& error) {
  provider_clients::raise_transport_error(GOOGLE_RAW_ERROR_NAMES(), error);
}

// Google's error body: {"error": {"code": 429, "message": "...", "status": "RESOURCE_EXHAUSTED"}}.
[[noreturn]] void raise_google_status_error(int status, const vorn_net::Headers& headers, const std::string& body_text) {
  // The non-throwing parse marks invalid JSON as discarded instead of raising, so an HTML or empty
  // error page still produces a status error.
  Json body = Json::parse(body_text, nullptr, false);
  // For example, a 429 reply with {"error": {"status": "RESOURCE_EXHAUSTED"}} gives "429
  // RESOURCE_EXHAUSTED. " followed by the repr of the whole body.
  std::string message = std::to_string(status);
  if (!body.is_discarded()) {
    const Json* error = body.is_object() && body.contains("error") && body["error"].is_object() ? &body["error"] : nullptr;
    if (error != nullptr && error->contains("status") && (*error)["status"].is_string()) {
      message += " " + (*error)["status"].get<std::string>();
    }
    message += ". " + pystyle::repr(body);
  } else {
    // A non-JSON body is kept as a JSON string, and an empty body becomes null, so the error
    // always carries some body value.
    body = body_text.empty() ? Json(nullptr) : Json(body_text);
    if (!body_text.empty()) message += ". " + body_text;
  }
  throw RawProviderError(GOOGLE_RAW_ERROR_NAMES().status_error(status, std::move(message), provider_clients::header_fields(headers),
                                                                std::move(body)));
}

// Returns a reference into `value`, so the result is valid only while that JSON lives. Each caller
// copies it right away.
const std::string& google_text_option(const Json& value, std::string_view key) {
  if (!value.is_string()) throw std::invalid_argument("Google client option '" + std::string(key) + "' must be a text");
  return value.get_ref<const std::string&>();
}

std::string origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
}

// Request-level fields of a generation configuration; everything else is "generationConfig".
bool is_request_level_field(std::string_view key) {
  // These keys go at the top level of the request. Every other configuration key is nested under
  // "generationConfig".
  return key == "tools" || key == "tool_config" || key == "safety_settings" || key == "cached_content" ||
         key == "labels" || key == "model_armor_config";
}

// Camel-cases the keys of a configuration object, one level deep.
Json camel_keys(const Json& value) {
  // Non-objects pass through unchanged. Nested values keep their keys.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) out[to_camel_case(key)] = item;
  return out;
}

}  // namespace

// An underscore raises the next character only after output has begun. For example,
// "max_output_tokens" becomes "maxOutputTokens", "_x" becomes "x", and "a__b" becomes "aB".
std::string to_camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  for (char c : name) {
    if (c == '_') {
      upper_next = !out.empty();
      continue;
    }
    out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper_next = false;
  }
  return out;
}

// Each uppercase letter becomes '_' plus its lowercase form, except at the start. For example,
// "responseId" becomes "response_id", "Name" becomes "name", and "ID" becomes "i_d".
std::string to_snake_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

Json build_generate_content_request(Json contents, const Json& config) {
  Json request = Json::object();
  request["contents"] = std::move(contents);
  Json generation = Json::object();
  // A non-object configuration, including null, yields a request holding only the contents.
  if (!config.is_object()) return request;
  for (const auto& [key, value] : config.items()) {
    // These keys configure the client itself and are never sent. Null values are skipped, like
    // unset options.
    if (key == "automatic_function_calling" || key == "http_options") continue;
    if (value.is_null()) continue;
    if (key == "system_instruction") {
      // A text becomes a content of one text part, as the service expects.
      request["systemInstruction"] =
          value.is_string() ? Json{{"parts", Json::array({Json{{"text", value}}})}} : value;
    } else if (is_request_level_field(key)) {
      // Only tool_config has its inner keys camelCased. The other request-level values are sent
      // exactly as given.
      request[to_camel_case(key)] = key == "tool_config" ? camel_keys(value) : value;
    } else if (key == "response_schema" || key == "response_json_schema") {
      // Both keys land on "responseJsonSchema". If both are present, the one later in the ordered
      // object wins.
      generation["responseJsonSchema"] = value;
    } else if (key == "thinking_config") {
      generation["thinkingConfig"] = camel_keys(value);
    } else {
      // For example, "max_output_tokens": 100 becomes generationConfig.maxOutputTokens = 100.
      generation[to_camel_case(key)] = value;
    }
  }
  if (!generation.empty()) request["generationConfig"] = std::move(generation);
  return request;
}

GoogleClientOptions GoogleClientOptions::from_client_params(const Json& params,
                                                            std::shared_ptr<ServiceAccountCredentials> credentials) {
  GoogleClientOptions options;
  options.credentials = std::move(credentials);
  // With null params, the result holds only the credentials and default values.
  if (params.is_null()) return options;
  if (!params.is_object()) throw std::invalid_argument("Google client options must be an object");
  for (const auto& [key, value] : params.items()) {
    if (key == "api_key") {
      if (!value.is_null()) options.api_key = google_text_option(value, key);
    } else if (key == "vertexai") {
      if (!value.is_null() && !value.is_boolean()) throw std::invalid_argument("Google client option 'vertexai' must be a bool");
      // A null "vertexai" counts as false.
      options.vertexai = value.is_boolean() && value.get<bool>();
    } else if (key == "project") {
      if (!value.is_null()) options.project = google_text_option(value, key);
    } else if (key == "location") {
      if (!value.is_null()) options.location = google_text_option(value, key);
    } else if (key == "credentials") {
      continue;  // the object itself comes beside the map
    } else if (key == "http_options") {
      if (value.is_null()) continue;
      if (!value.is_object()) throw std::invalid_argument("Google client option 'http_options' must be an object");
      for (const auto& [name, item] : value.items()) {
        if (name == "timeout") {
          if (item.is_null()) continue;
          // Must be a finite, positive number of milliseconds. For example, 0, -5 and NaN are
          // rejected, while 2500.5 is accepted.
          if (!item.is_number() || item.is_boolean() || !std::isfinite(item.get<double>()) || item.get<double>() <= 0) {
            throw std::invalid_argument("Google client option 'http_options.timeout' must be positive milliseconds");
          }
          options.timeout_ms = item.get<double>();
        } else if (name == "base_url") {
          if (!item.is_null()) options.base_url = google_text_option(item, name);
        } else {
          throw std::invalid_argument("unknown Google http option '" + name + "'");
        }
      }
    } else {
      // Unknown keys raise instead of being ignored, so a misspelled option is caught at
      // construction.
      throw std::invalid_argument("unknown Google client option '" + key + "'");
    }
  }
  return options;
}

// Shared by the client and all its sub-interfaces through shared_ptr. ContentStream also keeps a
// reference, so the state outlives the client object while a stream is open.
struct ClientState {
  GoogleClientOptions options;
  std::optional<vorn_core::SecretString> api_key;
  provider_clients::ClientTransport transport;
  std::string base;  // without a trailing slash
  bool is_closed = false;

  // For example, on Gen AI, "models/gemini-x" with ":countTokens" gives
  // base/<GENAI_API_VERSION>/models/gemini-x:countTokens. On Vertex AI the project and location
  // are spliced in, and make_google_state has already ensured both are set.
  std::string model_url(std::string_view model, std::string_view method) const {
    std::string name(model);
    if (name.rfind("models/", 0) == 0) name.erase(0, 7);
    if (options.vertexai) {
      return base + "/" + std::string(VERTEX_API_VERSION) + "/projects/" + options.project.value_or("") +
             "/locations/" + options.location.value_or("") + "/publishers/google/models/" + name + std::string(method);
    }
    return base + "/" + std::string(GENAI_API_VERSION) + "/models/" + name + std::string(method);
  }

  boost::asio::awaitable<vorn_net::Request> request(std::string method, std::string url, std::string accept) const {
    // Once the client is closed, every new call fails here, before any network or token work.
    if (is_closed) throw std::logic_error("the Google client is closed");
    vorn_net::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.set("Accept", std::move(accept));
    if (api_key) request.headers.set("x-goog-api-key", api_key->get_secret_value());
    if (options.credentials) {
      // A token is requested for each request through the client's own transport. Any caching is
      // up to the credentials object.
      std::string token = co_await options.credentials->access_token(*transport);
      request.headers.set("Authorization", "Bearer " + token);
    }
    if (options.timeout_ms) {
      // Fractional milliseconds round up, so 1500.2 becomes 1501 ms. The same limit applies
      // separately to connect, read and write.
      const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*options.timeout_ms)));
      request.timeouts = vorn_net::Timeouts{.connect = limit, .read = limit, .write = limit};
    }
    co_return request;
  }

  // Every failure leaves as a Google-named exception. Only successful responses are returned.
  boost::asio::awaitable<vorn_net::Response> send(vorn_net::Request request) {
    vorn_net::Response response;
    try {
      response = co_await transport->send(std::move(request));
    } catch (const vorn_net::TransportError& error) {
      raise_google_transport_error(error);
    }
    if (!response.is_success()) raise_google_status_error(response.status, response.headers, response.body);
    co_return response;
  }

  static Json json_object_of(const vorn_net::Response& response) {
    // An empty body, such as a DELETE reply, reads as an empty object. Any non-object JSON raises.
    if (response.body.empty()) return Json::object();
    Json reply = Json::parse(response.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) raise_google_connection_error("The reply is not a JSON object.");
    return reply;
  }

  // Sets Content-Type and a serialized body only when a body is given, so a GET has neither.
  boost::asio::awaitable<Json> call_json(std::string method, std::string url, const Json* body) {
    auto request = co_await this->request(std::move(method), std::move(url), "application/json");
    if (body != nullptr) {
      request.headers.set("Content-Type", "application/json");
      request.body = body->dump();
    }
    auto response = co_await send(std::move(request));
    co_return json_object_of(response);
  }
};

// The per-stream state behind ContentStream. `event` is reused across next() calls, and a text
// chunk's data stays in it until the next read.
struct ContentStream::Impl {
  // `reader` is built from `stream`, so `stream` must be declared before it, as it is. The headers
  // are stored redacted, for use in error reports.
  Impl(std::shared_ptr<ClientState> owner, vorn_net::ResponseStream reply)
      : state(std::move(owner)), stream(std::move(reply)), reader(stream), headers(stream.headers().redacted()) {}

  std::shared_ptr<ClientState> state;
  vorn_net::ResponseStream stream;
  vorn_net::SseReader reader;
  vorn_net::Headers headers;
  vorn_net::SseEvent event;
  bool saw_finish = false;
  bool is_ended = false;
};

ContentStream::ContentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&&) noexcept = default;
ContentStream::~ContentStream() = default;

// The fast path leaves chunk.json unset, so a text chunk's tree is parsed from event.data here.
// That data is still the current event's.
boost::asio::awaitable<std::optional<Json>> ContentStream::next() {
  StreamChunk chunk;
  if (!co_await next(chunk)) co_return std::nullopt;
  // A text chunk is whole JSON too: its tree is built here, for callers that want it.
  if (chunk.is_text) chunk.json = Json::parse(impl_->event.data);
  co_return std::move(chunk.json);
}

boost::asio::awaitable<bool> ContentStream::next(StreamChunk& chunk) {
  // Events with empty data are skipped, so keep-alive lines never reach the caller.
  while (!impl_->is_ended) {
    bool has_event = false;
    try {
      has_event = co_await impl_->reader.next(impl_->event);
    } catch (const vorn_net::TransportError& error) {
      // The stream is marked ended before raising, so a later call returns false instead of
      // reading again.
      impl_->is_ended = true;
      raise_google_transport_error(error);
    }
    if (!has_event) break;
    if (impl_->event.data.empty()) continue;
    // On the fast path only chunk.text is filled; chunk.json keeps whatever value it had before.
    if (read_text_chunk(impl_->event.data, chunk.text)) {
      chunk.is_text = true;
      co_return true;
    }
    chunk.is_text = false;
    // Other chunks of the usual shape are read without the general parser (see event_data.hpp).
    if (!provider_clients::parse_event_data(impl_->event.data, chunk.json)) {
      chunk.json = Json::parse(impl_->event.data, nullptr, false);
    }
    const Json& parsed = chunk.json;
    // Closes the connection before raising, so a broken stream is not read further.
    if (parsed.is_discarded() || !parsed.is_object()) {
      close();
      raise_google_connection_error("The event stream sent a chunk that is not a JSON object.");
    }
    if (auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
      close();
      // An in-stream error without an integer "code" is reported as status 500. The raw event data
      // serves as the error body.
      const int status = error->contains("code") && (*error)["code"].is_number_integer() ? (*error)["code"].get<int>() : 500;
      raise_google_status_error(status, impl_->headers, impl_->event.data);
    }
    // Any candidate with a finishReason counts as a finish. A prompt blocked by
    // promptFeedback.blockReason counts only when the chunk has no candidates array.
    if (auto candidates = parsed.find("candidates"); candidates != parsed.end() && candidates->is_array()) {
      for (const auto& candidate : *candidates) {
        if (candidate.is_object() && candidate.contains("finishReason")) impl_->saw_finish = true;
      }
    } else if (auto feedback = parsed.find("promptFeedback"); feedback != parsed.end() && feedback->is_object() &&
                                                               feedback->contains("blockReason")) {
      impl_->saw_finish = true;
    }
    co_return true;
  }
  // Reached at the end of the event stream or after close(). Every later call also returns false.
  impl_->is_ended = true;
  co_return false;
}

bool ContentStream::saw_finish() const noexcept { return impl_->saw_finish; }
// Marks the stream ended first, so any next() after close() returns false without touching the
// closed stream.
void ContentStream::close() noexcept {
  impl_->is_ended = true;
  impl_->stream.close();
}

boost::asio::awaitable<Json> Models::generate_content(std::string_view model, const Json& body) {
  co_return co_await state_->call_json("POST", state_->model_url(model, ":generateContent"), &body);
}

boost::asio::awaitable<ContentStream> Models::generate_content_stream(std::string_view model, const Json& body) {
  // The alt=sse query makes the service answer with Server-Sent Events, which SseReader parses.
  auto request = co_await state_->request("POST", state_->model_url(model, ":streamGenerateContent?alt=sse"),
                                          "text/event-stream");
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
  // Google words a failing status its own way.
  auto reply = co_await provider_clients::open_event_stream(*state_->transport, std::move(request),
                                                            GOOGLE_RAW_ERROR_NAMES(), &raise_google_status_error);
  co_return ContentStream(std::make_unique<ContentStream::Impl>(state_, std::move(reply)));
}

boost::asio::awaitable<Json> Models::count_tokens(std::string_view model, const Json& body) {
  co_return co_await state_->call_json("POST", state_->model_url(model, ":countTokens"), &body);
}

// `method` is appended verbatim after the model. For example, ":batchEmbedContents" or ":predict".
boost::asio::awaitable<Json> Models::post(std::string_view model, std::string_view method, const Json& body) {
  co_return co_await state_->call_json("POST", state_->model_url(model, method), &body);
}

boost::asio::awaitable<Json> Models::get(std::string_view model) {
  // An empty method makes the URL the model resource itself.
  co_return co_await state_->call_json("GET", state_->model_url(model, ""), nullptr);
}

boost::asio::awaitable<Json> Files::upload(std::string data, std::string mime_type, std::string display_name) {
  if (state_->options.vertexai) throw std::logic_error("the Files interface is not served by Vertex AI");
  Json file = Json::object();
  // An empty display name is left out, so the upload metadata is {"file": {}}.
  if (!display_name.empty()) file["displayName"] = display_name;
  Json metadata = Json::object();
  metadata["file"] = std::move(file);
  Json reply = co_await detail::resumable_upload(*state_, "files", std::move(data), std::move(mime_type),
                                                 std::move(metadata));
  // Returns only the inner "file" object. A reply without it is raised as a connection error.
  if (!reply.contains("file") || !reply["file"].is_object()) raise_google_connection_error("The upload reply has no file.");
  co_return reply["file"];
}

boost::asio::awaitable<Json> Files::get(std::string name) {
  // The name is checked, then appended under the API version, such as base/<version>/files/abc.
  co_return co_await state_->call_json(
      "GET", state_->base + "/" + std::string(GENAI_API_VERSION) + "/" + detail::checked_resource_name(name), nullptr);
}

boost::asio::awaitable<void> Files::delete_(std::string name) {
  co_await state_->call_json(
      "DELETE", state_->base + "/" + std::string(GENAI_API_VERSION) + "/" + detail::checked_resource_name(name), nullptr);
}

namespace detail {

// A two-request resumable upload. The start request declares the byte count and type and must
// return an X-Goog-Upload-URL header. The second request sends every byte to that URL and
// finalizes in one step, and its reply is the result.
boost::asio::awaitable<Json> resumable_upload(ClientState& state, std::string_view path, std::string data,
                                              std::string mime_type, Json metadata) {
  auto start = co_await state.request("POST", state.base + "/upload/" + std::string(GENAI_API_VERSION) + "/" +
                                                  std::string(path), "application/json");
  start.headers.set("Content-Type", "application/json");
  start.headers.set("X-Goog-Upload-Protocol", "resumable");
  start.headers.set("X-Goog-Upload-Command", "start");
  start.headers.set("X-Goog-Upload-Header-Content-Length", std::to_string(data.size()));
  // The declared type is sent as given, even when empty. The bytes request below substitutes
  // application/octet-stream for an empty type.
  start.headers.set("X-Goog-Upload-Header-Content-Type", mime_type);
  start.body = metadata.dump();
  auto started = co_await state.send(std::move(start));
  const auto upload_url = started.headers.get("X-Goog-Upload-URL");
  if (!upload_url || upload_url->empty()) raise_google_connection_error("The upload session has no upload URL.");
  // The key goes with the bytes, so the session must stay on the service's own origin.
  if (origin_of(*upload_url) != origin_of(state.base)) {
    raise_google_connection_error("The upload URL points to another server than the service's.");
  }
  // request() attaches the API key and bearer token again, which is why the origin check above
  // must come first.
  auto send_bytes = co_await state.request("POST", std::string(*upload_url), "application/json");
  send_bytes.headers.set("Content-Type", mime_type.empty() ? "application/octet-stream" : mime_type);
  send_bytes.headers.set("X-Goog-Upload-Command", "upload, finalize");
  // Offset 0 with "upload, finalize" sends the whole payload in a single request, with no chunking
  // or resume.
  send_bytes.headers.set("X-Goog-Upload-Offset", "0");
  send_bytes.body = std::move(data);
  auto finished = co_await state.send(std::move(send_bytes));
  co_return ClientState::json_object_of(finished);
}

// Prefixes `path` with base and the Gen AI version. Vertex AI callers are filtered out beforehand
// by require_gen_ai.
boost::asio::awaitable<Json> call_api(ClientState& state, std::string method, std::string_view path, const Json* body) {
  co_return co_await state.call_json(std::move(method), state.base + "/" + std::string(GENAI_API_VERSION) + "/" +
                                                            std::string(path), body);
}

// Raises for Vertex AI clients. The interface name becomes part of the message.
void require_gen_ai(const ClientState& state, std::string_view interface_name) {
  if (state.options.vertexai) {
    throw std::logic_error("the " + std::string(interface_name) + " interface is not served by Vertex AI");
  }
}

// Uses the same connection-error naming as malformed replies read inside this file.
[[noreturn]] void raise_malformed_reply(std::string message) { raise_google_connection_error(std::move(message)); }

}  // namespace detail

namespace {

// The order matters. Options are validated, a key may be taken from the environment, the key moves
// into a SecretString and is cleared from options, and the base URL and transport are fixed last.
std::shared_ptr<ClientState> make_google_state(GoogleClientOptions options) {
  auto state = std::make_shared<ClientState>();
  if (options.vertexai) {
    if (!options.credentials) throw std::invalid_argument("Vertex AI needs service-account credentials");
    if (!options.project || options.project->empty()) throw std::invalid_argument("Vertex AI needs a project");
    if (options.api_key) throw std::invalid_argument("Vertex AI takes no API key here");
    // Vertex AI defaults to the "us-central1" region when no location is given.
    if (!options.location || options.location->empty()) options.location = "us-central1";
  }
  // Without a key, Gen AI's own endpoint takes `GOOGLE_API_KEY`; no other server ever gets it.
  if (!options.vertexai && (!options.api_key || options.api_key->empty()) && options.base_url.empty()) {
    if (const char* found = std::getenv("GOOGLE_API_KEY"); found != nullptr && *found != '\0') options.api_key = found;
  }
  if (options.api_key && !options.api_key->empty()) state->api_key.emplace(std::move(*options.api_key));
  // The plain-text copy is dropped; from here on the key lives only in state->api_key.
  options.api_key.reset();
  std::string base = options.base_url;
  if (base.empty()) {
    if (!options.vertexai) {
      base = std::string(GENAI_DEFAULT_URL);
    } else if (*options.location == "global") {
      base = "https://aiplatform.googleapis.com";
    } else {
      base = "https://" + *options.location + "-aiplatform.googleapis.com";
    }
  }
  // Trailing slashes are stripped so every path joins with exactly one '/'.
  state->base = std::string(provider_clients::without_trailing_slashes(base));
  state->transport = provider_clients::ClientTransport(std::move(options.http_client));
  options.http_client.reset();
  state->options = std::move(options);
  return state;
}

}  // namespace

// The sub-interfaces receive state_, so state_ must be declared before them in the class for it to
// be initialized first.
GenAIClient::GenAIClient(GoogleClientOptions options)
    : state_(make_google_state(std::move(options))),
      models(state_),
      files(state_),
      file_search_stores(state_),
      operations(state_),
      batches(state_) {}

// Closes only a transport the client owns, as opposed to one the caller supplied.
GenAIClient::~GenAIClient() {
  state_->transport.close_own();
}

bool GenAIClient::is_vertex() const noexcept { return state_->options.vertexai; }

// Sets the flag first, so any request built afterwards throws std::logic_error in
// ClientState::request.
void GenAIClient::close() {
  state_->is_closed = true;
  state_->transport.close_own();
}

bool GenAIClient::is_closed() const noexcept { return state_->is_closed; }

}  // namespace provider_clients::google
