/*
 * Sends Converse and ConverseStream requests to the Bedrock runtime and reports failures as raw
 * provider errors named as the AWS SDK names them. make_state resolves the credentials (from
 * explicit options first, then from the environment), checks the region and fixes the endpoint.
 * BedrockClientState::request then builds a signed JSON POST to /model/{id}/{action}, turning
 * binary values into base64 first. converse parses a single reply, while converse_stream checks
 * the status and content type and hands the open response to ConverseEventStream, whose next()
 * feeds incoming pieces to an event-stream decoder and returns each decoded message as a one-key
 * event object. Each open stream holds its own reference to the shared state.
 */
#include "provider_clients/bedrock/bedrock_runtime.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/bedrock/client_state.hpp"
#include "provider_clients/bedrock/sigv4.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "pystyle/base64.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::bedrock {

namespace bedrock_client_detail {

using vorn_rizurodez::exceptions::HeaderFields;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::RawProviderErrorArgs;
using vorn_rizurodez::exceptions::extractor_strategy::BEDROCK_RAW_ERROR_NAMES;
using vorn_rizurodez::exceptions::extractor_strategy::TransportFailure;

// The Accept type sent for streaming requests, and the text the reply's Content-Type must contain.
constexpr std::string_view kEventStreamType = "application/vnd.amazon.eventstream";
// The error name for broken or malformed streams; converse also uses it for a reply that is not a
// JSON object.
constexpr std::string_view kStreamingErrorName = "botocore.exceptions.ResponseStreamingError";

// The event types a ConverseStream reply carries.
bool is_known_event(std::string_view type) {
  // Any other event type fails the stream instead of being passed to the caller.
  return type == "messageStart" || type == "contentBlockStart" || type == "contentBlockDelta" ||
         type == "contentBlockStop" || type == "messageStop" || type == "metadata";
}

// The HTTP status AWS documents for each error a stream can end with; the strategy reads
// statuses, so an exception frame resolves like the same error before the stream began.
int status_of_stream_exception(std::string_view type) {
  if (type == "throttlingException") return 429;
  if (type == "serviceUnavailableException") return 503;
  if (type == "internalServerException") return 500;
  if (type == "validationException") return 400;
  if (type == "modelTimeoutException") return 408;
  if (type == "modelStreamErrorException") return 424;
  // Any other code, including an empty one, resolves as 500.
  return 500;
}

// Every stream failure carries the same prefix, for example "...from response stream: the stream
// ended inside a message."
[[noreturn]] void raise_streaming_error(std::string message) {
  throw RawProviderError(RawProviderErrorArgs{.type_name = std::string(kStreamingErrorName),
                                              .message = "An error occurred while reading from response stream: " +
                                                         std::move(message)});
}

[[noreturn]] void raise_transport_error(const vorn_net::TransportError& error, const std::string& endpoint) {
  // A timeout is reported as a read timeout on the endpoint; every other transport failure becomes
  // a connect error with the failure kind added in parentheses.
  if (error.is_timeout()) {
    throw RawProviderError(BEDROCK_RAW_ERROR_NAMES().transport_error(
        TransportFailure::timeout, "Read timeout on endpoint URL: \"" + endpoint + "\""));
  }
  throw RawProviderError(BEDROCK_RAW_ERROR_NAMES().transport_error(
      TransportFailure::connect, "Could not connect to the endpoint URL: \"" + endpoint + "\" (" +
                                     std::string(vorn_net::to_string(error.kind())) + ")"));
}

// A raw error in the SDK's client-error form, with the error code in the response map.
[[noreturn]] void raise_client_error(int status, std::string code, std::string text, HeaderFields headers, Json body,
                                     std::string_view operation) {
  // With code "ThrottlingException", operation "Converse" and text "Rate exceeded", this gives "An
  // error occurred (ThrottlingException) when calling the Converse operation: Rate exceeded"; an
  // empty code shows as "Unknown".
  std::string message = "An error occurred (" + (code.empty() ? std::string("Unknown") : code) +
                        ") when calling the " + std::string(operation) + " operation: " + text;
  RawProviderErrorArgs args =
      BEDROCK_RAW_ERROR_NAMES().status_error(status, std::move(message), std::move(headers), std::move(body));
  // The Error map is filled after the strategy has built the arguments; Code appears only for a
  // non-empty code, while Message is always set, even when empty.
  Json& error = args.attributes["response"]["Error"];
  if (!code.empty()) error["Code"] = code;
  error["Message"] = std::move(text);
  throw RawProviderError(std::move(args));
}

// Returns the value of the first listed key that holds a string, skipping non-string values; a
// body that is not an object gives an empty string.
std::string text_member(const Json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return {};
  for (const char* key : keys) {
    const auto found = body.find(key);
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

// "ThrottlingException:http://internal.amazon.com/..." and "com.amazon...#ThrottlingException"
// both name ThrottlingException.
std::string short_error_code(std::string_view code) {
  // The text is first cut at the first colon, and then only what follows the last "#" is kept, so
  // "a.b#X:c" becomes "X".
  if (const auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (const auto hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  return std::string(code);
}

// A region becomes part of a host name: one DNS label of lower-case letters, digits and "-".
bool is_region_label(std::string_view region) {
  // 63 is the DNS label limit; upper case, dots and underscores are refused, so "eu-west-1" passes
  // and "EU_WEST" does not.
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so AWS_ACCESS_KEY_ID="" is treated as no key.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Blobs (attachment bytes) travel as base64 text, as the SDK writes them; the body is
// walked only when it holds one.
bool holds_blob(const Json& value) {
  // Stops at the first binary value it finds, which lets request skip copying a body that holds
  // none.
  if (value.is_binary()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holds_blob(item)) return true;
    }
  }
  return false;
}

void encode_blobs(Json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // Replaces the binary node in place with its base64 text, so the three bytes "abc" become
    // "YWJj".
    value = pystyle::b64encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (value.is_structured()) {
    for (auto& item : value) encode_blobs(item);
  }
}

std::chrono::milliseconds to_milliseconds(double seconds) {
  // The conversion truncates below a millisecond: 2.5 s becomes 2500 ms, and 0.0004 s becomes 0
  // ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace bedrock_client_detail

using namespace bedrock_client_detail;

void raise_bedrock_status_error(int status, const vorn_net::Headers& headers, const std::string& body_text,
                                std::string_view operation) {
  // The error body may be JSON, plain text or empty; plain text is kept as a JSON string and an
  // empty body as null.
  Json body = Json::parse(body_text, nullptr, false);
  if (body.is_discarded()) body = body_text.empty() ? Json(nullptr) : Json(body_text);
  // The code is taken from "__type", "code" or "Code" in the body, and otherwise from the
  // x-amzn-ErrorType header; either source is shortened the same way.
  std::string code = short_error_code(text_member(body, {"__type", "code", "Code"}));
  if (code.empty()) {
    if (const auto header = headers.get("x-amzn-ErrorType")) code = short_error_code(*header);
  }
  std::string text = text_member(body, {"message", "Message"});
  // A plain-text body becomes the message when there is no JSON message.
  if (text.empty() && body.is_string()) text = body.get<std::string>();
  raise_client_error(status, std::move(code), std::move(text), provider_clients::header_fields(headers), std::move(body), operation);
}

BedrockClientOptions BedrockClientOptions::from_client_kwargs(const Json& kwargs) {
  // Null means all defaults; anything other than an object or null is refused.
  if (!kwargs.is_object() && !kwargs.is_null()) throw std::invalid_argument("Bedrock client options must be an object");
  BedrockClientOptions options;
  if (kwargs.is_null()) return options;
  const provider_clients::ClientOptionReader reader("Bedrock");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "service_name") {
      // service_name is only checked, and it never changes the options.
      if (reader.text(value, key) != BEDROCK_RUNTIME_SERVICE_NAME) {
        throw std::invalid_argument("Bedrock client option 'service_name' must be \"bedrock-runtime\"");
      }
    } else if (key == "region_name") {
      // A null region_name or endpoint_url keeps the default instead of clearing it.
      if (value.is_null()) continue;
      const std::string& region = reader.text(value, key);
      if (!is_region_label(region)) {
        throw std::invalid_argument("Bedrock client option 'region_name' is not a valid region name");
      }
      options.region_name = region;
    } else if (key == "endpoint_url") {
      if (value.is_null()) continue;
      const std::string& url = reader.text(value, key);
      // Only the scheme is checked here; make_state removes trailing slashes later.
      if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
        throw std::invalid_argument("Bedrock client option 'endpoint_url' must be an http(s) URL");
      }
      options.endpoint_url = url;
    } else if (key == "aws_access_key_id") {
      if (!value.is_null()) options.aws_access_key_id = reader.text(value, key);
    } else if (key == "aws_secret_access_key") {
      if (!value.is_null()) options.aws_secret_access_key = reader.text(value, key);
    } else if (key == "aws_session_token") {
      if (!value.is_null()) options.aws_session_token = reader.text(value, key);
    } else if (key == "connect_timeout") {
      // Timeouts are positive numbers of seconds and are turned into milliseconds for each
      // request.
      options.connect_timeout = reader.positive_number(value, key);
    } else if (key == "read_timeout") {
      options.read_timeout = reader.positive_number(value, key);
    } else {
      reader.unknown(key);
    }
  }
  return options;
}

vorn_net::Request BedrockClientState::request(std::string_view model_id, std::string_view action, const Json& body,
                                             std::string_view accept) const {
  // A closed client refuses to build any new request.
  if (is_closed) throw std::logic_error("the Bedrock client is closed");
  if (!body.is_object()) throw std::invalid_argument("a Bedrock request body must be a JSON object");
  std::string url = endpoint;
  url.append("/model/").append(encode_path_label(model_id)).append("/").append(action);
  vorn_net::Request request;
  // Only a body that holds binaries is copied; the copy carries base64 text, and the caller's body
  // is left unchanged.
  if (holds_blob(body)) {
    Json encoded = body;
    encode_blobs(encoded);
    request = vorn_net::Request::json("POST", std::move(url), encoded);
  } else {
    request = vorn_net::Request::json("POST", std::move(url), body);
  }
  request.headers.set("Accept", std::string(accept));
  // Time limits are attached only when at least one is set; the read limit also serves as the
  // write limit.
  if (options.connect_timeout || options.read_timeout) {
    vorn_net::Timeouts limits;
    if (options.connect_timeout) limits.connect = to_milliseconds(*options.connect_timeout);
    if (options.read_timeout) {
      limits.read = to_milliseconds(*options.read_timeout);
      limits.write = to_milliseconds(*options.read_timeout);
    }
    request.timeouts = limits;
  }
  // A clock given in the options replaces the system time for the signature.
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  // Signing is the last step, after the URL, body, Accept header and time limits have all been
  // set.
  sign_request(request, credentials, scope, now);
  return request;
}

// Unlike request, this takes any method and a ready body, so get_inference_profile can send a GET
// with an empty body and no Content-Type.
vorn_net::Request BedrockClientState::signed_request(std::string_view method, std::string path, std::string body,
                                                    std::string_view content_type, std::string_view accept) const {
  if (is_closed) throw std::logic_error("the Bedrock client is closed");
  vorn_net::Request request;
  request.method = std::string(method);
  request.url = endpoint + path;
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.set("Content-Type", std::string(content_type));
  request.headers.set("Accept", std::string(accept));
  if (options.connect_timeout || options.read_timeout) {
    vorn_net::Timeouts limits;
    if (options.connect_timeout) limits.connect = to_milliseconds(*options.connect_timeout);
    if (options.read_timeout) {
      limits.read = to_milliseconds(*options.read_timeout);
      limits.write = to_milliseconds(*options.read_timeout);
    }
    request.timeouts = limits;
  }
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  sign_request(request, credentials, scope, now);
  return request;
}

// Holds the state of one stream: the decoder keeps bytes across pieces, and the two flags record
// whether messageStop arrived and whether reading has ended.
struct ConverseEventStream::Impl {
  Impl(std::shared_ptr<BedrockClientState> owner, vorn_net::ResponseStream reply)
      : state(std::move(owner)),
        stream(std::move(reply)),
        decoder(EventStreamLimits{.max_message_bytes = state->options.max_event_bytes}) {}

  std::shared_ptr<BedrockClientState> state;  // keeps the transport alive while the stream is read
  vorn_net::ResponseStream stream;
  EventStreamDecoder decoder;
  EventStreamMessage message;  // decoded into again and again, so its storage is reused
  bool saw_message_stop = false;
  bool is_ended = false;

  // Marks the stream ended and closes it before throwing, so any later next() returns nullopt
  // without reading.
  [[noreturn]] void fail(std::string message_text) {
    is_ended = true;
    stream.close();
    raise_streaming_error(std::move(message_text));
  }

  // The event of the decoded message, or an error for anything else.
  Json event_of_message() {
    // A message without a :message-type header is treated as an event.
    const auto message_type = message.header(":message-type").value_or("event");
    if (message_type == "exception" || message_type == "error") {
      // Exception frames name the error in :exception-type and error frames in :error-code; the
      // payload then serves as the error body, as an HTTP error body would.
      const std::string code(message_type == "exception" ? message.header(":exception-type").value_or("")
                                                         : message.header(":error-code").value_or(""));
      Json body = Json::parse(message.payload, nullptr, false);
      if (body.is_discarded()) body = message.payload.empty() ? Json(nullptr) : Json(message.payload);
      std::string text = text_member(body, {"message", "Message"});
      // A "throttlingException" frame with payload {"message":"slow down"} becomes a 429 error
      // ending "...ConverseStream operation: slow down".
      if (text.empty()) text = std::string(message.header(":error-message").value_or(""));
      is_ended = true;
      stream.close();
      raise_client_error(status_of_stream_exception(code), code, std::move(text), {}, std::move(body),
                         "ConverseStream");
    }
    // fail never returns, so each check below runs only when the one before it passed.
    if (message_type != "event") fail("unknown message type '" + std::string(message_type) + "'.");
    const auto event_type = message.header(":event-type");
    if (!event_type) fail("an event without an event type.");
    if (!is_known_event(*event_type)) fail("unknown event type '" + std::string(*event_type) + "'.");
    Json payload = Json::parse(message.payload, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
      fail("the payload of a '" + std::string(*event_type) + "' event is not a JSON object.");
    }
    if (*event_type == "messageStop") saw_message_stop = true;
    Json event = Json::object();
    // A contentBlockDelta with payload {"delta":{"text":"Hi"}} is returned as
    // {"contentBlockDelta":{"delta":{"text":"Hi"}}}.
    event[std::string(*event_type)] = std::move(payload);
    return event;
  }
};

ConverseEventStream::ConverseEventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConverseEventStream::ConverseEventStream(ConverseEventStream&&) noexcept = default;
ConverseEventStream& ConverseEventStream::operator=(ConverseEventStream&&) noexcept = default;
ConverseEventStream::~ConverseEventStream() = default;

// Decoding comes before reading, so several messages that arrived in one piece are returned one
// per call before the network is read again.
boost::asio::awaitable<std::optional<Json>> ConverseEventStream::next() {
  Impl& impl = *impl_;
  while (!impl.is_ended) {
    try {
      if (impl.decoder.next(impl.message)) co_return impl.event_of_message();
    } catch (const EventStreamError& error) {
      impl.fail(std::string(error.what()) + ".");
    }
    std::optional<std::string_view> piece;
    try {
      piece = co_await impl.stream.next_piece();
    } catch (const vorn_net::TransportError& error) {
      impl.is_ended = true;
      // A timeout is reported like one that happens before the stream began; any other broken
      // connection becomes a streaming error.
      if (error.is_timeout()) raise_transport_error(error, impl.state->endpoint);
      raise_streaming_error("the connection broke (" + std::string(vorn_net::to_string(error.kind())) + ").");
    }
    // A null piece means the body has ended; this counts as a clean end only when no message is
    // half decoded and messageStop was seen.
    if (!piece) {
      if (impl.decoder.has_partial_message()) impl.fail("the stream ended inside a message.");
      if (!impl.saw_message_stop) impl.fail("the stream ended before the message stopped.");
      break;
    }
    try {
      impl.decoder.feed(*piece);
    } catch (const EventStreamError& error) {
      impl.fail(std::string(error.what()) + ".");
    }
  }
  // From here on, every call returns nullopt at once.
  impl.is_ended = true;
  co_return std::nullopt;
}

void ConverseEventStream::close() noexcept {
  // Any later next() returns nullopt without reading.
  impl_->is_ended = true;
  impl_->stream.close();
}

namespace bedrock_client_detail {

// The key id and secret must both be present or both be absent in whichever source is used;
// otherwise PartialCredentialsError names the missing one.
std::shared_ptr<BedrockClientState> make_state(BedrockClientOptions options, std::string_view host_prefix) {
  auto state = std::make_shared<BedrockClientState>();
  std::optional<std::string> key_id = options.aws_access_key_id;
  std::optional<std::string> secret = options.aws_secret_access_key;
  std::optional<std::string> token = options.aws_session_token;
  // An empty explicit key id or secret counts as not given; an empty session token is dropped
  // further down.
  if (key_id && key_id->empty()) key_id.reset();
  if (secret && secret->empty()) secret.reset();
  if (key_id.has_value() != secret.has_value()) {
    throw RawProviderError(RawProviderErrorArgs{
        .type_name = "botocore.exceptions.PartialCredentialsError",
        .message = std::string("Partial credentials found in explicit, missing: ") +
                   (key_id ? "aws_secret_access_key" : "aws_access_key_id")});
  }
  if (!key_id) {
    // The environment's key pair comes with the environment's session token only.
    key_id = environment("AWS_ACCESS_KEY_ID");
    secret = environment("AWS_SECRET_ACCESS_KEY");
    if (key_id.has_value() != secret.has_value()) {
      throw RawProviderError(RawProviderErrorArgs{
          .type_name = "botocore.exceptions.PartialCredentialsError",
          .message = std::string("Partial credentials found in env, missing: ") +
                     (key_id ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID")});
    }
    // A token given explicitly is kept; AWS_SESSION_TOKEN is read only when no token was given.
    if (key_id && !token) token = environment("AWS_SESSION_TOKEN");
  }
  if (!key_id) {
    throw RawProviderError(
        RawProviderErrorArgs{.type_name = "botocore.exceptions.NoCredentialsError", .message = "Unable to locate credentials"});
  }
  state->credentials.access_key_id = std::move(*key_id);
  state->credentials.secret_access_key = vorn_core::SecretString(std::move(*secret));
  if (token && !token->empty()) state->credentials.session_token.emplace(std::move(*token));
  options.aws_access_key_id.reset();  // kept only in the credentials
  options.aws_secret_access_key.reset();
  options.aws_session_token.reset();
  // The region is checked here as well because options can be built directly, not only through
  // from_client_kwargs.
  if (!is_region_label(options.region_name)) {
    throw std::invalid_argument("Bedrock client option 'region_name' is not a valid region name");
  }
  state->scope = SigningScope{.region = options.region_name, .service = std::string(BEDROCK_SIGNING_NAME)};
  state->endpoint = options.endpoint_url ? std::string(provider_clients::without_trailing_slashes(*options.endpoint_url))
                                         : "https://" + std::string(host_prefix) + "." + options.region_name + ".amazonaws.com";
  state->transport = provider_clients::ClientTransport(std::move(options.http_client));
  // The stored options keep no http_client once the transport has taken it.
  options.http_client.reset();
  state->options = std::move(options);
  return state;
}

}  // namespace bedrock_client_detail

BedrockRuntimeClient::BedrockRuntimeClient(BedrockClientOptions options)
    : state_(make_state(std::move(options), BEDROCK_RUNTIME_SERVICE_NAME)) {}

BedrockRuntimeClient::~BedrockRuntimeClient() {
  state_->transport.close_own();
}

boost::asio::awaitable<Json> BedrockRuntimeClient::converse(std::string_view model_id, const Json& body) {
  auto request = state_->request(model_id, "converse", body, "application/json");
  vorn_net::Response response;
  try {
    response = co_await state_->transport->send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(error, state_->endpoint);
  }
  // Any status outside success becomes a client error named for the Converse operation.
  if (!response.is_success()) raise_bedrock_status_error(response.status, response.headers, response.body, "Converse");
  Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    throw RawProviderError(RawProviderErrorArgs{.type_name = std::string(kStreamingErrorName),
                                                .message = "The Converse reply is not a JSON object."});
  }
  co_return reply;
}

boost::asio::awaitable<ConverseEventStream> BedrockRuntimeClient::converse_stream(std::string_view model_id,
                                                                                   const Json& body) {
  auto request = state_->request(model_id, "converse-stream", body, kEventStreamType);
  std::optional<vorn_net::ResponseStream> reply;
  std::string error_body;
  try {
    auto opened = co_await state_->transport->stream(std::move(request));
    reply.emplace(std::move(opened));
    // The error body is read inside the try, so a failure while reading it is reported as a
    // transport error.
    if (reply->status() >= 300) error_body = co_await reply->read_all();
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(error, state_->endpoint);
  }
  if (reply->status() >= 300) raise_bedrock_status_error(reply->status(), reply->headers(), error_body, "ConverseStream");
  const auto type = reply->headers().get("Content-Type").value_or("");
  // A substring match, so a Content-Type that carries parameters still passes.
  if (type.find(kEventStreamType) == std::string_view::npos) {
    reply->close();
    raise_streaming_error("expected an event stream, got the content type '" + std::string(type) + "'.");
  }
  // The stream holds its own reference to the shared state through state_.
  co_return ConverseEventStream(std::make_unique<ConverseEventStream::Impl>(state_, std::move(*reply)));
}

const std::string& BedrockRuntimeClient::endpoint() const noexcept { return state_->endpoint; }
const std::string& BedrockRuntimeClient::region() const noexcept { return state_->scope.region; }

void BedrockRuntimeClient::close() {
  // Once this is set, request and signed_request refuse to build any new request.
  state_->is_closed = true;
  state_->transport.close_own();
}

bool BedrockRuntimeClient::is_closed() const noexcept { return state_->is_closed; }

}  // namespace provider_clients::bedrock
