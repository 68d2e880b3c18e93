// Construction and calls of the Bedrock invoker: the session, the client options, and one
// runtime client per call.

#include "vorn_rizurodez/lm_invoker/bedrock_lm_invoker.hpp"

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "net/http_client.hpp"
#include "provider_clients/bedrock/bedrock_runtime.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/bedrock.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezValueError;
using provider_clients::bedrock::BedrockClientOptions;
using provider_clients::bedrock::BedrockRuntimeClient;
using schema::LMOutput;

namespace bedrock_invoker_detail {

// The last fallback of resolve_region, used only when no region is given and both environment
// variables are unset or empty.
constexpr std::string_view kDefaultRegion = "us-east-1";
// The keyword names of the Converse call itself.
constexpr std::string_view kModelIdArgument = "modelId";
// request_body refuses configuration that carries either name: the model goes to converse as its
// own argument and the messages are the body's first entry, so a configured copy would clash with
// them.
constexpr std::string_view kMessagesArgument = "messages";

// Names the invoker in its errors and lists document, image and video as the attachment kinds;
// every other trait keeps its default.
InvokerTraits bedrock_traits() {
  InvokerTraits traits;
  traits.class_name = "BedrockLMInvoker";
  traits.supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE,
                                  schema::AttachmentType::VIDEO};
  return traits;
}

// A given region wins even when it is empty; environment values count only when non-empty.
// Example: no region_name, AWS_REGION set to "" and AWS_DEFAULT_REGION to "eu-west-1" gives
// "eu-west-1".
std::string resolve_region(const std::optional<std::string>& region_name) {
  if (region_name) return *region_name;
  for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string(kDefaultRegion);
}

}  // namespace bedrock_invoker_detail

using namespace bedrock_invoker_detail;

BedrockLMInvoker::BedrockLMInvoker(ConstructionKey, Options options)
    : BaseLMInvoker(schema::ModelId{.provider = schema::ModelProvider::BEDROCK, .name = options.model_name},
                    bedrock_traits(), invoker_options(options)) {
  // The session is built here and then held as const and shared, so shallow copies see the same
  // key pair; the secret is kept as a SecretString.
  auto session = std::make_shared<BedrockSession>();
  if (options.access_key_id) session->aws_access_key_id = std::move(*options.access_key_id);
  if (options.secret_access_key) session->aws_secret_access_key.emplace(std::move(*options.secret_access_key));
  session_ = std::move(session);

  // The caller's map is copied, never written: two invokers made from one map keep their
  // own regions.
  merge_model_kwargs(client_kwargs_, options.model_kwargs);
  // These entries are set after the merge, so a "service_name" or "region_name" in model_kwargs is
  // overwritten: the region always comes from resolve_region.
  client_kwargs_["service_name"] = provider_clients::bedrock::BEDROCK_RUNTIME_SERVICE_NAME;
  client_kwargs_["region_name"] = resolve_region(options.region_name);
  // A one-shot transport made once here and handed to every client that _create_client builds, for
  // this invoker and its shallow copies alike.
  transport_ = std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
}

void BedrockLMInvoker::check_client_kwargs() const {
  try {
    // The parsed options are discarded; the parse runs only for its std::invalid_argument, which
    // becomes a RizurodezValueError naming what to fix.
    BedrockClientOptions::from_client_kwargs(client_kwargs_);
  } catch (const std::invalid_argument& error) {
    throw RizurodezValueError(std::string("Invalid Bedrock client options: ") + error.what() +
                              ". Fix `region_name` or `model_kwargs` and retry.");
  }
}

// Session and transport are shared pointers and so are shared with the source; client_kwargs_ is
// this invoker's own copy.
BedrockLMInvoker::BedrockLMInvoker(const BedrockLMInvoker& other)
    : BaseLMInvoker(other), session_(other.session_), client_kwargs_(other.client_kwargs_), transport_(other.transport_) {}

BedrockLMInvoker::~BedrockLMInvoker() = default;

std::shared_ptr<BedrockLMInvoker> BedrockLMInvoker::create(Options options) {
  auto invoker = std::make_shared<BedrockLMInvoker>(ConstructionKey{}, std::move(options));
  // The core's argument errors and the request fragment's come first, then the client's.
  invoker->initialize();
  invoker->check_client_kwargs();
  return invoker;
}

std::shared_ptr<BaseLMInvoker> BedrockLMInvoker::_shallow_copy() const {
  // A subclass falls back to the base copy, since this copy constructor would build a plain
  // BedrockLMInvoker and drop the subclass's own part.
  if (typeid(*this) != typeid(BedrockLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<BedrockLMInvoker>(new BedrockLMInvoker(*this));
}

std::unique_ptr<BedrockRuntimeClient> BedrockLMInvoker::_create_client() const {
  auto options = BedrockClientOptions::from_client_kwargs(client_kwargs_);
  // Keys among the client options win over the session's, as for a client given its own.
  if (!options.aws_access_key_id && !options.aws_secret_access_key) {
    options.aws_access_key_id = session_->aws_access_key_id;
    if (session_->aws_secret_access_key) options.aws_secret_access_key = session_->aws_secret_access_key->get_secret_value();
  }
  // Set after parsing, so the shared transport replaces whatever http_client the parsed options
  // held.
  options.http_client = transport_;
  return std::make_unique<BedrockRuntimeClient>(std::move(options));
}

Json BedrockLMInvoker::request_body(Json messages, Json config) const {
  // The check runs before the body is built. Example: a config holding "modelId" throws
  // ProviderInvalidArgsError naming 'modelId'.
  for (std::string_view reserved : {kModelIdArgument, kMessagesArgument}) {
    if (config.contains(reserved)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(reserved) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name()});
    }
  }
  Json body = Json::object();
  body[kMessagesArgument] = std::move(messages);
  // Every configuration entry becomes a top-level body key beside "messages", e.g. config
  // {"inferenceConfig": {...}} gives {"messages": [...], "inferenceConfig": {...}}.
  for (auto& [key, value] : config.items()) body[key] = std::move(value);
  return body;
}

boost::asio::awaitable<LMOutput> BedrockLMInvoker::_invoke(Json messages, Json config,
                                                           output_transformer::OutputTransformerChain* streamer,
                                                           bool stream) {
  // A streamed call without a streamer is refused before any client is opened.
  if (stream) {
    if (streamer == nullptr) {
      throw RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
    }
    co_return co_await _invoke_streaming(std::move(messages), std::move(config), *streamer);
  }
  co_return co_await _invoke_standard(std::move(messages), std::move(config));
}

boost::asio::awaitable<LMOutput> BedrockLMInvoker::_invoke_standard(Json messages, Json config) {
  const Json body = request_body(std::move(messages), std::move(config));
  Json result;
  {
    // Only the call runs while the client is open; it is closed before the reply is read.
    auto client = _create_client();
    result = co_await client->converse(model_name(), body);
    client->close();
  }
  // The reply is validated only after the client is closed, so a malformed reply still finds the
  // client closed.
  co_return _process_standard_output(result);
}

boost::asio::awaitable<LMOutput> BedrockLMInvoker::_invoke_streaming(Json messages, Json config,
                                                                     output_transformer::OutputTransformerChain& streamer) {
  const Json body = request_body(std::move(messages), std::move(config));
  auto client = _create_client();
  auto events = co_await client->converse_stream(model_name(), body);
  // The source captures events by reference; this holds because the stream is read to its end
  // inside the awaited _process_streaming_output, before events goes out of scope.
  ConverseEventSource source = [&events] { return events.next(); };
  LMOutput output = co_await _process_streaming_output(std::move(source), streamer);
  // Closed only after the last event, since the events came from this client's call.
  client->close();
  co_return output;
}

}  // namespace vorn_rizurodez::lm_invoker
