/*
 * Builds the LiteLLM invoker on the Chat Completions invoker and changes only how a request is
 * sent. Construction moves the caller's options into the shared base options, warns once about a
 * client configuration and checks for the optional litellm package. Without a caller's backend, it
 * then makes a gateway backend from `base_url` and `api_key`. Each call rejects reserved keyword
 * names and passes the model name, messages, stream flag and the remaining configuration to the
 * backend's `acompletion`. A whole reply goes to the standard output parser and a chunk stream
 * goes to the streaming parser. The backend pointer is the only state this class adds, and copies
 * hold the same backend.
 */
#include "vorn_rizurodez/lm_invoker/litellm_lm_invoker.hpp"

#include <utility>

#include "provider_clients/litellm/completion_backend.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace litellm = provider_clients::litellm;

namespace {

// Every malformed-reply path ends here; `[[noreturn]]` lets the code after each pointer check
// treat that pointer as non-null.
[[noreturn]] void raise_litellm_malformed(const std::string& detail) {
  throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
      .message = "The completion backend gave a malformed reply: " + detail, .class_name = "LiteLLMLMInvoker"});
}

}  // namespace

// Inline attachments are narrowed to audio and image. Setting `supports_client_config` keeps the
// base constructor's generic warning silent, because that warning fires only when the trait is
// false, so only the LiteLLM-specific text below is logged.
InvokerTraits LiteLLMLMInvoker::litellm_traits() {
  InvokerTraits traits = chat_completions_traits("LiteLLMLMInvoker");
  traits.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE};
  // The invoker warns about a client configuration itself, once.
  traits.supports_client_config = true;
  return traits;
}

// `initialize` runs after construction is complete, because a virtual call made inside a
// constructor would not reach `_build_config` overrides.
std::shared_ptr<LiteLLMLMInvoker> LiteLLMLMInvoker::create(Options options) {
  auto invoker = std::make_shared<LiteLLMLMInvoker>(LiteLLMConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

// `model_id` and `client_config` are copied rather than moved because the body still reads them:
// `client_config` drives the warning below.
LiteLLMLMInvoker::LiteLLMLMInvoker(LiteLLMConstructionKey, Options options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::LITELLM, .name = options.model_id}, litellm_traits(),
          SharedOptions{.default_hyperparameters = std::move(options.default_hyperparameters),
                        .tools = std::move(options.tools),
                        .response_schema = std::move(options.response_schema),
                        .output_analytics = options.output_analytics,
                        .retry_config = std::move(options.retry_config),
                        .input_transformers = std::move(options.input_transformers),
                        .output_transformers = std::move(options.output_transformers),
                        .input_transformer = std::move(options.input_transformer),
                        .output_transformer = std::move(options.output_transformer),
                        .thinking = std::move(options.thinking),
                        .client_config = options.client_config,
                        .content_policy = std::move(options.content_policy)}),
      backend_(std::move(options.backend)) {
  if (options.client_config) {
    _logger().warning("client_config is not supported by " + pystyle::repr(class_name()) +
                      ", since it invokes the model via `litellm.acompletion` rather than through a managed client. "
                      "Ignoring client_config.");
  }
  // This runs whether or not the caller supplied a backend.
  vorn_core::check_optional_packages("litellm", std::nullopt, "litellm");
  // `base_url` and `api_key` are moved into the gateway's options, so the invoker keeps no copy of
  // them.
  if (!backend_) {
    backend_ = std::make_shared<litellm::GatewayCompletionBackend>(
        litellm::GatewayCompletionBackend::Options{.base_url = std::move(options.base_url), .api_key = std::move(options.api_key)});
  }
}

LiteLLMLMInvoker::~LiteLLMLMInvoker() = default;

boost::asio::awaitable<void> LiteLLMLMInvoker::release_resources() { co_return; }

// A subclass that does not override this gets the base version, which throws, rather than being
// sliced into a plain LiteLLMLMInvoker copy.
std::shared_ptr<BaseLMInvoker> LiteLLMLMInvoker::_shallow_copy() const {
  if (typeid(*this) != typeid(LiteLLMLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<LiteLLMLMInvoker>(new LiteLLMLMInvoker(*this));
}

boost::asio::awaitable<schema::LMOutput> LiteLLMLMInvoker::_invoke(Json messages, Json config,
                                                                   output_transformer::OutputTransformerChain* streamer,
                                                                   bool stream) {
  // A non-object configuration such as null becomes an empty object, so the key checks and the
  // kwargs hand-off always see a mapping.
  if (!config.is_object()) config = Json::object();
  // These three are set by the call itself. For example, a config of {"stream": true} fails here
  // with Python's duplicate-keyword message before the backend is reached.
  for (const char* reserved : {"model", "messages", "stream"}) {
    if (config.contains(reserved)) {
      throw exceptions::RizurodezTypeError(std::string("acompletion() got multiple values for keyword argument '") +
                                           reserved + "'");
    }
  }
  std::shared_ptr<litellm::CompletionBackend> backend = backend_;
  litellm::CompletionCall call{.model = model_name(), .messages = std::move(messages), .stream = stream,
                               .kwargs = std::move(config)};
  // The result holds either a JSON completion for a whole reply or an owned chunk stream for a
  // streamed call.
  litellm::CompletionResult result = co_await backend->acompletion(std::move(call));

  if (!stream) {
    auto* completion = std::get_if<Json>(&result);
    if (completion == nullptr) raise_litellm_malformed("a stream came back for a call that did not ask for one.");
    co_return _process_standard_output(*completion);
  }
  auto* chunks = std::get_if<std::unique_ptr<litellm::CompletionChunks>>(&result);
  // A null chunk pointer is treated as malformed, just as the wrong alternative is.
  if (chunks == nullptr || !*chunks) raise_litellm_malformed("a whole reply came back for a streamed call.");
  if (streamer == nullptr) raise_litellm_malformed("a streamed call has no event stream to write to.");
  litellm::CompletionChunks* source = chunks->get();
  // The lambda captures a raw pointer. The chunk stream is owned by `result` in this coroutine
  // frame and outlives the awaited parse below.
  ChatChunkSource next_chunk = [source]() { return source->next(); };
  schema::LMOutput output = co_await _process_streaming_output(std::move(next_chunk), *streamer);
  co_return output;
}

}  // namespace vorn_rizurodez::lm_invoker
