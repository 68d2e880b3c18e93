/*
 * Builds and runs the OpenAI Responses invoker. Construction turns Options into traits, shared
 * options and a client_kwargs object, then registers provider clients; every call later borrows a
 * client through clients_->use_client. _invoke and _count_input_tokens both refuse reserved config
 * keys, resolve MCP connector credentials, and place model and input ahead of the remaining
 * config. Each reply is handled by a fresh OpenAIOutputProcessor built from the invoker's hooks.
 * Copies share the client registration and MCP auth fields but take a new instance id.
 */
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"

#include <atomic>
#include <string_view>
#include <typeinfo>

#include "provider_clients/openai/async_openai.hpp"
#include "provider_clients/openai/response_reply.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/openai_file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/provider_client_state.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/utils/openai.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::ProviderInvalidArgsError;
using exceptions::RizurodezRuntimeError;
using openai_schema::Key;
using provider_clients::openai::AsyncOpenAI;
using provider_clients::openai::OpenAIClientOptions;
using schema::LMOutput;
using schema::NativeToolType;

namespace {

// Starts at 1, and every constructed invoker, copies included, takes the next value. fetch_add
// returns the value before the increment, so the first invoker gets 1.
std::atomic<std::uint64_t> next_instance_id{1};

// The request parameters the invoker sets itself; a configuration entry of the same name
// would silently replace them.
void check_reserved_keys(const Json& config, std::initializer_list<std::string_view> reserved,
                         const std::string& class_name) {
  // The first reserved key present throws. For example, a config holding the model key in _invoke
  // raises naming that key.
  for (std::string_view key : reserved) {
    if (config.contains(key)) {
      throw ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(key) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

InvokerTraits OpenAILMInvoker::openai_traits(std::string class_name) {
  InvokerTraits traits;
  traits.class_name = std::move(class_name);
  traits.supports_client_config = true;
  // Uploaded and URL attachments are both limited to documents and images; six native tool types
  // are accepted.
  traits.supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
  traits.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
  traits.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::DATA_STORE,
                                   NativeToolType::IMAGE_GENERATION, NativeToolType::MCP_CONNECTOR,
                                   NativeToolType::MCP_SERVER,       NativeToolType::WEB_SEARCH};
  return traits;
}

OpenAILMInvoker::SharedOptions OpenAILMInvoker::shared_options(Options& options) {
  auto shared = invoker_options<SharedOptions>(options);
  shared.image_generation = options.image_generation;
  // data_stores is moved out, so options.data_stores is left moved-from for the rest of
  // construction.
  shared.data_stores = std::move(options.data_stores);
  return shared;
}

// With no data stores given, data_stores_ starts empty.
OpenAILMInvoker::OpenAILMInvoker(schema::ModelId model_id, InvokerTraits traits, SharedOptions options)
    : BaseLMInvoker(std::move(model_id), std::move(traits), invoker_options(options)),
      image_generation_(options.image_generation),
      data_stores_(options.data_stores ? std::move(*options.data_stores) : std::vector<schema::AttachmentStore>{}),
      mcp_auth_instance_(next_instance_id.fetch_add(1)) {}

// The model path is derived from base_url, and shared_options(options) runs during delegation,
// before this body.
OpenAILMInvoker::OpenAILMInvoker(ConstructionKey, Options options)
    : OpenAILMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::OPENAI,
                          .name = options.model_name,
                          .path = utils::get_openai_model_id_path(options.base_url)},
          openai_traits(),
          shared_options(options)) {
  output_hooks_ = std::move(options.output_hooks);
  streaming_hooks_ = std::move(options.streaming_hooks);
  // A missing API key is stored as JSON null in client_kwargs_.
  _finish_client_setup(options.model_kwargs, options.api_key ? Json(*options.api_key) : Json(nullptr),
                       options.base_url);
}

// The copy keeps clients_ and the MCP auth state instead of registering new clients; only the
// instance id is fresh.
OpenAILMInvoker::OpenAILMInvoker(const OpenAILMInvoker& other)
    : BaseLMInvoker(other),
      image_generation_(other.image_generation_),
      data_stores_(other.data_stores_),
      client_kwargs_(other.client_kwargs_),
      output_hooks_(other.output_hooks_),
      streaming_hooks_(other.streaming_hooks_),
      clients_(other.clients_),
      mcp_auth_current_(other.mcp_auth_current_),
      mcp_auth_previous_(other.mcp_auth_previous_),
      mcp_auth_generation_(other.mcp_auth_generation_),
      mcp_auth_instance_(next_instance_id.fetch_add(1)) {}

OpenAILMInvoker::~OpenAILMInvoker() = default;

std::shared_ptr<BaseLMInvoker> OpenAILMInvoker::_shallow_copy() const {
  // A subclass that does not copy itself must not come back as this class.
  if (typeid(*this) != typeid(OpenAILMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<OpenAILMInvoker>(new OpenAILMInvoker(*this));
}

std::shared_ptr<OpenAILMInvoker> OpenAILMInvoker::create(Options options) {
  // initialize() runs only once the object is fully constructed and owned by a shared_ptr.
  auto invoker = std::make_shared<OpenAILMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

void OpenAILMInvoker::_finish_client_setup(const std::optional<Json>& model_kwargs, Json api_key,
                                           const std::string& base_url, ClientKeyOrder order) {
  // Rebuilt from scratch. model_kwargs are merged first, so base_url and api_key written
  // afterwards replace same-named kwargs, and `order` picks which of the two is written first.
  client_kwargs_ = Json::object();
  merge_model_kwargs(client_kwargs_, model_kwargs);
  if (order == ClientKeyOrder::base_url_first) {
    client_kwargs_[Key::BASE_URL] = base_url;
    client_kwargs_[Key::API_KEY] = std::move(api_key);
  } else {
    client_kwargs_[Key::API_KEY] = std::move(api_key);
    client_kwargs_[Key::BASE_URL] = base_url;
  }
  // Retry entries come last, from the invoker's retry configuration.
  set_client_retry_entries(client_kwargs_, retry_config());

  // Data stores are checked before registration, so an invalid store stops setup before any client
  // exists.
  check_data_stores_before_registration();
  clients_ = register_provider_clients<AsyncOpenAI, OpenAIClientOptions>(*this, client_kwargs_);
}

std::shared_ptr<client_management::ManagedClient> OpenAILMInvoker::_create_client() const {
  // Each call builds a new managed client from the stored kwargs and the client configuration.
  return make_managed_provider_client<AsyncOpenAI, OpenAIClientOptions>(client_kwargs_, client_config());
}

std::shared_ptr<AsyncOpenAI> OpenAILMInvoker::client() const {
  // An ephemeral lifecycle keeps no client between calls, so there is none to hand out.
  if (clients_->is_ephemeral()) {
    throw RizurodezRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  }
  return clients_->client<AsyncOpenAI>();
}

boost::asio::awaitable<void> OpenAILMInvoker::release_resources() { return release_provider_clients(clients_); }

void OpenAILMInvoker::set_data_stores(std::vector<schema::AttachmentStore> stores) {
  data_stores_ = std::move(stores);
  std::vector<schema::NativeTool> kept;
  // Every DATA_STORE tool is removed, and _build_config then rebuilds the configuration from the
  // new stores.
  for (auto& tool : mutable_native_tools()) {
    if (tool.type != NativeToolType::DATA_STORE) kept.push_back(std::move(tool));
  }
  mutable_native_tools() = std::move(kept);
  _build_config();
}

// ---------------------------------------------------------------------------------------
// Calls

boost::asio::awaitable<LMOutput> OpenAILMInvoker::_invoke(Json messages, Json config,
                                                          output_transformer::OutputTransformerChain* streamer,
                                                          bool stream) {
  // "stream" is reserved here as well, because the request sets it from the `stream` argument.
  check_reserved_keys(config, {Key::MODEL, Key::INPUT, "stream"}, class_name());
  Json to_send = co_await _transform_mcp_connector_auth(std::move(config));
  Json request = Json::object();
  // Room for every member first: the object's keys are const, so each growth would copy
  // every member made so far, the whole conversation included.
  request.get_ref<Json::object_t&>().reserve(3 + to_send.size());
  // Model, input and stream come first, then the config entries in their own order; none can
  // collide, having been refused above.
  request[Key::MODEL] = model_name();
  request[Key::INPUT] = std::move(messages);
  request["stream"] = stream;
  for (auto& [key, value] : to_send.items()) request[key] = std::move(value);
  // The response is processed inside the client scope, so a streamed reply is read to its
  // end while the client is still open.
  // Named before the co_await: g++ 12 destroys a closure built inside the awaited
  // expression twice.
  auto call = [this, &request, streamer, stream](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<LMOutput> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    // The request is moved into the client; the lambda runs once per call.
    co_return co_await invoke_on_client(client, std::move(request), streamer, stream);
  };
  co_return co_await clients_->use_client(call);
}

boost::asio::awaitable<LMOutput> OpenAILMInvoker::invoke_on_client(AsyncOpenAI& client, Json request,
                                                                   output_transformer::OutputTransformerChain* streamer,
                                                                   bool stream) {
  if (!stream) {
    // A non-streamed call reads the whole body before processing it.
    const std::string body = co_await client.responses.create_body(std::move(request));
    co_return _process_reply_body(body);
  }
  // Only streaming needs a streamer; a null one fails before any request is sent.
  if (streamer == nullptr) {
    throw exceptions::RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
  }
  auto events = co_await client.responses.create_stream(std::move(request));
  // Both sources refer to `events`, which lives in this frame until processing finishes.
  StreamEventSource source = [&events](StreamEvent& event) { return events.next(event); };
  ReadyStreamEventSource ready = [&events](StreamEvent& event) { return events.take_ready(event); };
  co_return co_await _process_streaming_output(std::move(source), std::move(ready), *streamer);
}

LMOutput OpenAILMInvoker::_process_standard_output(const Json& response) const {
  OpenAIOutputProcessor processor(*this, output_hooks_, streaming_hooks_);
  return processor._process_standard_output(response);
}

LMOutput OpenAILMInvoker::_process_reply_body(std::string_view body) const {
  OpenAIOutputProcessor processor(*this, output_hooks_, streaming_hooks_);
  // The direct reply reader is used only without output hooks. An unreadable reply or status
  // "failed" falls back to full JSON parsing and standard processing.
  if (output_hooks_.empty()) {
    provider_clients::openai::ResponseReply reply;
    if (provider_clients::openai::read_response_reply(body, reply) && reply.status != "failed") {
      return processor._process_read_reply(reply);
    }
  }
  return processor._process_standard_output(provider_clients::openai::Responses::read_reply(body));
}

boost::asio::awaitable<LMOutput> OpenAILMInvoker::_process_streaming_output(
    StreamEventSource response, output_transformer::OutputTransformerChain& streamer) const {
  OpenAIOutputProcessor processor(*this, output_hooks_, streaming_hooks_);
  co_return co_await processor._process_streaming_output(std::move(response), streamer);
}

boost::asio::awaitable<LMOutput> OpenAILMInvoker::_process_streaming_output(
    StreamEventSource response, ReadyStreamEventSource ready, output_transformer::OutputTransformerChain& streamer) const {
  OpenAIOutputProcessor processor(*this, output_hooks_, streaming_hooks_);
  co_return co_await processor._process_streaming_output(std::move(response), std::move(ready), streamer);
}

boost::asio::awaitable<LMOutput> OpenAILMInvoker::_process_streaming_output(
    ResponseEventSource response, output_transformer::OutputTransformerChain& streamer) const {
  OpenAIOutputProcessor processor(*this, output_hooks_, streaming_hooks_);
  co_return co_await processor._process_streaming_output(std::move(response), streamer);
}

boost::asio::awaitable<std::int64_t> OpenAILMInvoker::_count_input_tokens(Json messages, Json config) {
  check_reserved_keys(config, {Key::MODEL, Key::INPUT}, class_name());
  // The include entry is dropped before counting, whatever it holds.
  config.erase(std::string(Key::INCLUDE));
  // Counting resolves MCP credentials as a request does: a credential object is never sent.
  Json to_send = co_await _transform_mcp_connector_auth(std::move(config));
  Json request = Json::object();
  request[Key::MODEL] = model_name();
  request[Key::INPUT] = std::move(messages);
  for (auto& [key, value] : to_send.items()) request[key] = std::move(value);
  auto count = [&request](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    co_return co_await client.responses.input_tokens.count(std::move(request));
  };
  Json counted = co_await clients_->use_client(count);
  const auto found = counted.find("input_tokens");
  // A missing or non-integer input_tokens, such as 12.0, raises instead of returning a guess.
  if (found == counted.end() || !found->is_number_integer()) {
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = "The token count reply has no integer input_tokens. Check the endpoint and retry.",
        .class_name = class_name()});
  }
  co_return found->get<std::int64_t>();
}

}  // namespace vorn_rizurodez::lm_invoker
