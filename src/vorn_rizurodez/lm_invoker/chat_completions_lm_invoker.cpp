/*
 * Implements the Chat Completions invoker for OpenAI-compatible endpoints, together with the table
 * of compatible providers that the factory and the telemetry provider name both read. The public
 * constructor derives a model id with the OPENAI_CHAT_COMPLETIONS provider and a path taken from
 * the base URL. It then registers clients from the model kwargs, API key, base URL and retry
 * settings, and create runs initialize on the result. A call first rejects reserved keys and
 * assembles the request. It then borrows a client through clients_ and sends either a plain or a
 * streamed request. Streamed chunks pass through next_chunk, which turns a cut stream into a
 * retryable error.
 */
#include "vorn_rizurodez/lm_invoker/openai_chat_completions_lm_invoker.hpp"

#include <cstdlib>
#include <typeinfo>
#include <string_view>

#include "provider_clients/openai/async_openai.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/chat_completions_chunks.hpp"
#include "vorn_rizurodez/lm_invoker/provider_client_state.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/utils/openai.hpp"

namespace vorn_rizurodez::lm_invoker {

using openai_chat_completions_schema::Key;
using provider_clients::openai::AsyncOpenAI;
using provider_clients::openai::ChatCompletionStream;
using schema::LMOutput;

const std::vector<CompatibleProviderConfig>& OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG() {
  // Built once on first use. _get_otel_provider_name compares these base URLs after stripping
  // trailing slashes, so a row written with or without a final '/' matches the same configured
  // URL.
  static const std::vector<CompatibleProviderConfig> table{
      {schema::ModelProvider::ALIBABA, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "ALIBABA_API_KEY"},
      {schema::ModelProvider::DEEPINFRA, "https://api.deepinfra.com/v1", "DEEPINFRA_API_KEY"},
      {schema::ModelProvider::GROQ, "https://api.groq.com/openai/v1", "GROQ_API_KEY"},
      {schema::ModelProvider::MOONSHOTAI, "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"},
      {schema::ModelProvider::NOVITAAI, "https://api.novita.ai/openai/v1", "NOVITA_API_KEY"},
      {schema::ModelProvider::TOGETHERAI, "https://api.together.xyz/v1", "TOGETHER_API_KEY"},
      {schema::ModelProvider::ZAI, "https://api.z.ai/api/paas/v4", "ZAI_API_KEY"},
  };
  return table;
}

namespace chat_completions_detail {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The next chunk of a stream; a stream that ends without "[DONE]" was cut and is a
// retryable connection failure. `raw` collects the chunks when the raw response is kept.
boost::asio::awaitable<const Json*> next_chunk(ChatCompletionStream& chunks, Json* raw, const std::string* class_name) {
  // The stream yields null once it is exhausted. saw_done tells a clean end, marked by "[DONE]",
  // from a connection that simply stopped.
  const Json* chunk = co_await chunks.next_chunk();
  // class_name is dereferenced only on this path, when the stream ends early, to name the invoker
  // in the error.
  if (chunk == nullptr && !chunks.saw_done()) {
    throw exceptions::APIConnectionError(exceptions::InvokerErrorArgs{
        .message = std::string(CHAT_COMPLETIONS_STREAM_ENDED_EARLY_MESSAGE), .class_name = *class_name});
  }
  // Each non-null chunk is copied into `raw` in arrival order. A null `raw` skips the copy.
  if (chunk != nullptr && raw != nullptr) raw->push_back(*chunk);
  co_return chunk;
}

}  // namespace chat_completions_detail

// ---------------------------------------------------------------------------------------
// Construction

InvokerTraits OpenAIChatCompletionsLMInvoker::chat_completions_traits(std::string class_name) {
  // Audio, document, image and video attachments are accepted inline, but only images and videos
  // may be given as URLs.
  InvokerTraits traits;
  traits.class_name = std::move(class_name);
  traits.supports_client_config = true;
  traits.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  traits.supported_url_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  return traits;
}

OpenAIChatCompletionsLMInvoker::SharedOptions OpenAIChatCompletionsLMInvoker::shared_options(Options& options) {
  // invoker_options carries the options shared by every invoker. include_raw_response belongs to
  // this family only, so it is copied over separately.
  auto shared = invoker_options<SharedOptions>(options);
  shared.include_raw_response = options.include_raw_response;
  return shared;
}

// Subclasses reuse this constructor with their own model id and traits. The raw-response flag is
// fixed here for the object's lifetime.
OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(schema::ModelId model_id, InvokerTraits traits,
                                                               SharedOptions options)
    : BaseLMInvoker(std::move(model_id), std::move(traits), invoker_options(options)),
      StreamingBufferMixin(thinking()),
      include_raw_response_(options.include_raw_response) {}

// The model id's path comes from the base URL through get_openai_model_id_path, and the provider
// is always OPENAI_CHAT_COMPLETIONS. Client registration runs in the body, after the delegated
// constructor has finished, because it reads retry_config() from the built base.
OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(ConstructionKey, Options options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::OPENAI_CHAT_COMPLETIONS,
                          .name = options.model_name,
                          .path = utils::get_openai_model_id_path(options.base_url)},
          chat_completions_traits(),
          shared_options(options)) {
  // A missing API key is sent to the client settings as JSON null rather than being left out.
  _register_client(options.model_kwargs, options.api_key ? Json(*options.api_key) : Json(nullptr), options.base_url);
}

// Copies the base, the raw-response flag, the client settings and the client registration. The
// streaming buffer is started anew from thinking() instead of being copied.
OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(const OpenAIChatCompletionsLMInvoker& other)
    : BaseLMInvoker(other),
      StreamingBufferMixin(thinking()),
      include_raw_response_(other.include_raw_response_),
      client_kwargs_(other.client_kwargs_),
      clients_(other.clients_) {}

OpenAIChatCompletionsLMInvoker::~OpenAIChatCompletionsLMInvoker() = default;

// A subclass that reaches here without its own override gets the base class's copy. Building this
// class from *this would slice it down to the parent type.
std::shared_ptr<BaseLMInvoker> OpenAIChatCompletionsLMInvoker::_shallow_copy() const {
  // A subclass that does not copy itself must not come back as this class.
  if (typeid(*this) != typeid(OpenAIChatCompletionsLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<OpenAIChatCompletionsLMInvoker>(new OpenAIChatCompletionsLMInvoker(*this));
}

std::shared_ptr<OpenAIChatCompletionsLMInvoker> OpenAIChatCompletionsLMInvoker::create(Options options) {
  // initialize runs only after make_shared, so the object already lives in a shared_ptr while it
  // runs.
  auto invoker = std::make_shared<OpenAIChatCompletionsLMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

void OpenAIChatCompletionsLMInvoker::_register_client(const std::optional<Json>& model_kwargs, Json api_key,
                                                      const std::string& base_url) {
  // The model kwargs are merged first, so the API key, base URL and retry entries written after
  // them win over same-named keys. client_kwargs_ is kept after registration so
  // _get_otel_provider_name can read the base URL.
  client_kwargs_ = Json::object();
  merge_model_kwargs(client_kwargs_, model_kwargs);
  client_kwargs_[Key::API_KEY] = std::move(api_key);
  client_kwargs_[Key::BASE_URL] = base_url;
  set_client_retry_entries(client_kwargs_, retry_config());
  clients_ = register_provider_clients<AsyncOpenAI, provider_clients::openai::OpenAIClientOptions>(*this, client_kwargs_);
}

std::string OpenAIChatCompletionsLMInvoker::_resolve_provider_api_key(const std::optional<std::string>& api_key,
                                                                     std::string_view env_name) {
  // The order of resolution is a non-empty given key, then a non-empty environment variable, and
  // otherwise an error. For example, an api_key of "" with the variable unset throws, naming that
  // variable.
  if (api_key && !api_key->empty()) return *api_key;
  const std::string name(env_name);
  if (const char* found = std::getenv(name.c_str()); found != nullptr && *found != '\0') return found;
  throw exceptions::RizurodezValueError("The API key is missing. Provide `api_key` or set the '" + name +
                                        "' environment variable and retry.");
}

std::shared_ptr<AsyncOpenAI> OpenAIChatCompletionsLMInvoker::client() const {
  // A subclass that makes its own client for every call, or keeps none at all, has none to give.
  if (!clients_ || clients_->is_ephemeral()) {
    throw exceptions::RizurodezRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  }
  return clients_->client<AsyncOpenAI>();
}

boost::asio::awaitable<void> OpenAIChatCompletionsLMInvoker::release_resources() {
  // Release is delegated entirely to the shared helper for the registered clients.
  return release_provider_clients(clients_);
}

std::string OpenAIChatCompletionsLMInvoker::_get_otel_provider_name() const {
  if (model_provider() != to_string(schema::ModelProvider::OPENAI_CHAT_COMPLETIONS)) {
    return BaseLMInvoker::_get_otel_provider_name();
  }
  const auto found = client_kwargs_.find(Key::BASE_URL);
  if (found == client_kwargs_.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return BaseLMInvoker::_get_otel_provider_name();
  }
  const std::string_view base_url = chat_completions_detail::without_trailing_slashes(found->get_ref<const std::string&>());
  if (base_url == OPENAI_DEFAULT_URL) return std::string(to_string(schema::ModelProvider::OPENAI));
  for (const auto& row : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG()) {
    if (chat_completions_detail::without_trailing_slashes(row.base_url) == base_url) {
      return std::string(to_string(row.provider));
    }
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------
// Calls

boost::asio::awaitable<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke(
    Json messages, Json config, output_transformer::OutputTransformerChain* streamer, bool stream) {
  // Checked before config is touched, so a rejected call leaves the hyperparameters unmodified.
  for (std::string_view reserved : {Key::MODEL, Key::MESSAGES, Key::STREAM}) {
    if (config.contains(reserved)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(reserved) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name()});
    }
  }
  if (stream) {
    // Usage arrives only on the last chunk, and only when asked for.
    Json& options = config[Key::STREAM_OPTIONS];
    if (!options.is_object()) options = Json::object();
    options[Key::INCLUDE_USAGE] = true;
  }
  Json request = Json::object();
  request[Key::MODEL] = model_name();
  request[Key::MESSAGES] = std::move(messages);
  // Sent either way: gateways log and route on an explicit `"stream": false`.
  request[Key::STREAM] = stream;
  // The reserved keys were rejected above, so these entries can add to the request but never
  // overwrite the model, messages or stream flag. Values are moved out of config.
  for (auto& [key, value] : config.items()) request[key] = std::move(value);
  // Named before the co_await: g++ 12 destroys a closure built inside the awaited expression twice.
  auto call = [this, &request, streamer, stream](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<LMOutput> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    co_return co_await invoke_on_client(client, std::move(request), streamer, stream);
  };
  // use_client supplies the managed client for this call. client_as then reaches its AsyncOpenAI
  // instance.
  co_return co_await clients_->use_client(call);
}

boost::asio::awaitable<LMOutput> OpenAIChatCompletionsLMInvoker::invoke_on_client(
    AsyncOpenAI& client, Json request, output_transformer::OutputTransformerChain* streamer, bool stream) {
  if (!stream) {
    // The raw response is attached under RAW_RESPONSE only after processing, so the processing
    // step reads it before it is moved.
    Json response = co_await client.chat.completions.create(std::move(request));
    LMOutput output = _process_standard_output(response);
    if (include_raw_response_) output.metadata[Key::RAW_RESPONSE] = std::move(response);
    co_return output;
  }
  // Checked before the stream is opened, so no request is sent without a streamer.
  if (streamer == nullptr) {
    throw exceptions::RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
  }
  auto chunks = co_await client.chat.completions.create_stream(std::move(request));
  Json raw = Json::array();
  // A null target makes next_chunk skip collecting, so no chunks are copied when raw responses are
  // off.
  Json* raw_target = include_raw_response_ ? &raw : nullptr;
  // The source refers to `chunks` and `raw` by reference. Both stay alive because the streaming
  // output is fully awaited before this coroutine returns.
  ChatChunkSource source = [&chunks, raw_target, this] {
    // The class name lives as long as the invoker, which outlives the call.
    return chat_completions_detail::next_chunk(chunks, raw_target, &class_name());
  };
  LMOutput output = co_await _process_streaming_output(std::move(source), *streamer);
  // The raw response of a streamed call is the array of every chunk received, in order.
  if (include_raw_response_) output.metadata[Key::RAW_RESPONSE] = std::move(raw);
  co_return output;
}

}  // namespace vorn_rizurodez::lm_invoker
