/*
 * Implements the Anthropic invoker's construction, client handling, thinking-mode resolution and
 * calls. The constructor assembles and checks `client_kwargs_`. `create` then initializes the
 * invoker and registers the shared client state in `clients_`. Each call checks reserved keys,
 * resolves the thinking mode (one locked model lookup per invoker when needed), merges messages
 * and config into one request, and runs it through `clients_->use_client`. Operation namespaces
 * are built lazily. A copy shares `clients_` but gets its own lock and namespaces.
 */
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"

#include <exception>
#include <string_view>
#include <typeinfo>

#include "provider_clients/anthropic/async_anthropic.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/async.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"
#include "vorn_rizurodez/lm_invoker/provider_client_state.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/anthropic.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using anthropic_schema::InputType;
using anthropic_schema::Key;
using exceptions::ProviderInvalidArgsError;
using exceptions::RizurodezRuntimeError;
using provider_clients::anthropic::AnthropicClientOptions;
using provider_clients::anthropic::AsyncAnthropic;
using schema::LMOutput;
using schema::NativeToolType;

namespace {

// The request parameters the invoker sets itself; a configuration entry of the same name
// would give them twice.
void check_anthropic_reserved_keys(const Json& config, const std::string& class_name) {
  // The check runs before `anthropic_request` merges config over the request, where a "model" or
  // "messages" entry would silently replace the invoker's own values.
  for (std::string_view key : {std::string_view("model"), std::string_view("messages"), std::string_view("stream")}) {
    if (config.contains(key)) {
      throw ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(key) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name});
    }
  }
}

// Config entries are copied after model and messages, so config {"max_tokens": 2048, "system": "Be
// brief"} yields {"model", "messages", "max_tokens", "system"}; a same-named entry would
// overwrite, hence the reserved-key check.
Json anthropic_request(const std::string& model_name, Json messages, Json config) {
  Json request = Json::object();
  request["model"] = model_name;
  request["messages"] = std::move(messages);
  for (auto& [key, value] : config.items()) request[key] = std::move(value);
  return request;
}

// Every request gets "max_tokens" = DEFAULT_MAX_TOKENS (2048) through the required config, and an
// ephemeral "cache_control" through the default config.
InvokerTraits anthropic_traits() {
  InvokerTraits traits;
  traits.class_name = "AnthropicLMInvoker";
  traits.supports_client_config = true;
  traits.supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
  traits.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
  traits.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::SKILL, NativeToolType::WEB_SEARCH};
  traits.required_config = Json::object();
  traits.required_config[Key::MAX_TOKENS] = DEFAULT_MAX_TOKENS;
  traits.default_config = Json::object();
  traits.default_config[Key::CACHE_CONTROL] = Json{{Key::TYPE, InputType::EPHEMERAL}};
  return traits;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

AnthropicLMInvoker::AnthropicLMInvoker(ConstructionKey, Options options)
    : BaseLMInvoker(schema::ModelId{.provider = schema::ModelProvider::ANTHROPIC, .name = options.model_name},
                    anthropic_traits(), invoker_options(options)),
      thinking_lookup_lock_(std::make_unique<vorn_core::AsyncMutex>()) {
  // The order matters: the key (null when absent, so the client falls back to its environment),
  // then the retry entries, then `model_kwargs` last so its same-named entries win.
  client_kwargs_ = Json::object();
  client_kwargs_[Key::API_KEY] = options.api_key ? Json(*options.api_key) : Json(nullptr);
  set_client_retry_entries(client_kwargs_, retry_config());
  merge_model_kwargs(client_kwargs_, options.model_kwargs);
  // Refuses unknown or mistyped client options now rather than at the first call.
  try {
    (void)provider_clients::anthropic::AnthropicClientOptions::from_client_kwargs(client_kwargs_);
  } catch (const std::invalid_argument& error) {
    // Only `std::invalid_argument` from the option parse is rethrown as a value error; anything
    // else propagates unchanged.
    throw exceptions::RizurodezValueError(std::string("Invalid client options: ") + error.what() +
                                          ". Fix `model_kwargs` and retry.");
  }
}

// `clients_` is a shared_ptr copy, so both invokers use one client state. `adaptive_thinking_` is
// copied by value, so an unresolved copy does its own lookup under its own new lock. The operation
// namespaces start null and are rebuilt on first use.
AnthropicLMInvoker::AnthropicLMInvoker(const AnthropicLMInvoker& other)
    : BaseLMInvoker(other),
      client_kwargs_(other.client_kwargs_),
      clients_(other.clients_),
      adaptive_thinking_(other.adaptive_thinking_),
      thinking_lookup_lock_(std::make_unique<vorn_core::AsyncMutex>()) {}

AnthropicLMInvoker::~AnthropicLMInvoker() = default;

std::shared_ptr<BaseLMInvoker> AnthropicLMInvoker::_shallow_copy() const {
  // A subclass that does not copy itself must not come back as this class.
  if (typeid(*this) != typeid(AnthropicLMInvoker)) return BaseLMInvoker::_shallow_copy();
  // `new` is used because the copy constructor is protected and `std::make_shared` could not reach
  // it.
  return std::shared_ptr<AnthropicLMInvoker>(new AnthropicLMInvoker(*this));
}

std::shared_ptr<AnthropicLMInvoker> AnthropicLMInvoker::create(Options options) {
  auto invoker = std::make_shared<AnthropicLMInvoker>(ConstructionKey{}, std::move(options));
  // `initialize()` runs on the fully constructed object, before any client is registered.
  invoker->initialize();
  // The client is registered once the configuration has been built: a refused
  // configuration leaves no client behind.
  invoker->clients_ = register_provider_clients<AsyncAnthropic, AnthropicClientOptions>(*invoker, invoker->client_kwargs_);
  return invoker;
}

std::shared_ptr<client_management::ManagedClient> AnthropicLMInvoker::_create_client() const {
  return make_managed_provider_client<AsyncAnthropic, AnthropicClientOptions>(client_kwargs_, client_config());
}

std::shared_ptr<AsyncAnthropic> AnthropicLMInvoker::client() const {
  // An ephemeral lifecycle keeps no client between calls, so there is nothing to return.
  if (clients_->is_ephemeral()) {
    throw RizurodezRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  }
  return clients_->client<AsyncAnthropic>();
}

boost::asio::awaitable<void> AnthropicLMInvoker::release_resources() { return release_provider_clients(clients_); }

operations::BatchOperations& AnthropicLMInvoker::batch() {
  if (!anthropic_batch_) anthropic_batch_ = std::make_unique<AnthropicBatchOperations>(*this);
  return *anthropic_batch_;
}
operations::FileOperations& AnthropicLMInvoker::file() {
  if (!anthropic_file_) anthropic_file_ = std::make_unique<AnthropicFileOperations>(*this);
  return *anthropic_file_;
}
operations::SkillOperations& AnthropicLMInvoker::skill() {
  if (!anthropic_skill_) anthropic_skill_ = std::make_unique<AnthropicSkillOperations>(*this);
  return *anthropic_skill_;
}

// ---------------------------------------------------------------------------------------
// Thinking mode

bool AnthropicLMInvoker::thinking_mode_pending() const {
  // Pending only while thinking is enabled, the mode is unknown, and the kwargs name no "type".
  // For example, {"budget_tokens": 4096} is pending, while {"type": "enabled"} never needs the
  // lookup.
  if (!thinking().enabled || adaptive_thinking_) return false;
  return !thinking().kwargs.is_object() || !thinking().kwargs.contains(Key::TYPE);
}

boost::asio::awaitable<bool> AnthropicLMInvoker::_supports_adaptive_thinking() {
  // The error is captured and handled after the try block, so logging and rethrowing happen
  // outside the handler.
  std::exception_ptr failure;
  try {
    // A client of its own, for this one lookup, closed after it.
    auto lookup_client = make_provider_client<AsyncAnthropic, AnthropicClientOptions>(client_kwargs_, client_config());
    Json described;
    // The lookup error is held until `close()` has run, so the dedicated client is closed on both
    // success and failure.
    std::exception_ptr lookup_failure;
    try {
      described = co_await lookup_client->models.retrieve(model_name());
    } catch (...) {
      lookup_failure = std::current_exception();
    }
    lookup_client->close();
    if (lookup_failure) std::rethrow_exception(lookup_failure);
    const Json* value = &described;
    // Walks the description level by level.
    // {"capabilities":{"thinking":{"types":{"adaptive":{"supported":true}}}}} answers true; any
    // missing level or non-object throws and ends as a logged false.
    for (std::string_view key : {"capabilities", "thinking", "types", "adaptive", "supported"}) {
      if (!value->is_object() || !value->contains(key)) {
        throw std::runtime_error("the model description has no capabilities.thinking.types.adaptive.supported");
      }
      value = &(*value)[std::string(key)];
    }
    co_return pystyle::truthy(*value);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation must propagate. Every other failure is only logged and answers false, which
  // selects budgeted thinking.
  if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
    text = "unknown error";
  }
  _logger().warning("Failed to check model adaptive thinking support: " + text);
  co_return false;
}

boost::asio::awaitable<void> AnthropicLMInvoker::resolve_thinking_mode(Json& config) {
  if (thinking_mode_pending()) {
    // The condition is checked again under the lock, so concurrent first calls do one lookup.
    auto guard = co_await thinking_lookup_lock_->lock();
    // A call that waited for the lock finds the answer the first one got.
    if (!adaptive_thinking_) {
      const bool adaptive = co_await _supports_adaptive_thinking();
      // Stored even when false, so a failed lookup is never retried by this invoker.
      adaptive_thinking_ = adaptive;
      // Later requests carry the completed record in the fragment. A budget this mode
      // refuses fails this call and leaves the fragment as it was.
      _build_config();
    }
  }
  // The record of this request, which was merged before the mode was known.
  const auto found = config.find(Key::THINKING);
  // Only an adaptive answer fills a missing "type" here. With a false answer, this request's
  // record is left as merged.
  if (adaptive_thinking_ && found != config.end() && found->is_object() && !found->contains(Key::TYPE)) {
    _complete_thinking_record(*found, adaptive_thinking_);
  }
}

// ---------------------------------------------------------------------------------------
// Calls

boost::asio::awaitable<LMOutput> AnthropicLMInvoker::_invoke(Json messages, Json config,
                                                             output_transformer::OutputTransformerChain* streamer,
                                                             bool stream) {
  // The key check precedes thinking resolution and the merge, so a colliding config fails before
  // any lookup or request.
  check_anthropic_reserved_keys(config, class_name());
  co_await resolve_thinking_mode(config);
  Json request = anthropic_request(model_name(), std::move(messages), std::move(config));
  // The reply is processed inside the client scope, so a stream is read to its end while
  // the client is still open. Named before the co_await (g++ 12 fault).
  auto call = [this, &request, streamer, stream](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<LMOutput> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    co_return co_await invoke_on_client(client, std::move(request), streamer, stream);
  };
  // `use_client` supplies the client for this lifecycle; `request` is captured by reference and
  // outlives the call because this coroutine awaits it.
  co_return co_await clients_->use_client(call);
}

boost::asio::awaitable<std::int64_t> AnthropicLMInvoker::_count_input_tokens(Json messages, Json config) {
  check_anthropic_reserved_keys(config, class_name());
  // The count request is sent without the "max_tokens" that the required config adds to every
  // config.
  config.erase(std::string(Key::MAX_TOKENS));
  co_await resolve_thinking_mode(config);
  Json request = anthropic_request(model_name(), std::move(messages), std::move(config));
  auto count = [&request](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    co_return co_await client.beta.messages.count_tokens(std::move(request));
  };
  Json counted = co_await clients_->use_client(count);
  const auto found = counted.find("input_tokens");
  // A missing or non-integer count (a float or string, say) is an invoker error rather than a
  // zero.
  if (found == counted.end() || !found->is_number_integer()) {
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = "The token count reply has no integer input_tokens. Check the endpoint and retry.",
        .class_name = class_name()});
  }
  co_return found->get<std::int64_t>();
}

boost::asio::awaitable<schema::ContextWindow> AnthropicLMInvoker::_get_context_window() {
  const std::string model = model_name();
  auto lookup = [&model](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncAnthropic>(*managed);
    co_return co_await client.models.retrieve(model);
  };
  Json described = co_await clients_->use_client(lookup);
  // Missing field: ValidationError. Null: no limit. Non-integer: ValidationError. So
  // {"max_input_tokens": 200000, "max_tokens": null} gives input 200000 and no output limit.
  auto limit = [&described](std::string_view key) -> std::optional<std::int64_t> {
    const auto found = described.find(key);
    if (found == described.end()) throw schema::ValidationError("ModelInfo", key, "Field required");
    if (found->is_null()) return std::nullopt;
    if (!found->is_number_integer()) throw schema::ValidationError("ModelInfo", key, "Input should be a valid integer");
    return found->get<std::int64_t>();
  };
  co_return schema::ContextWindow({.max_input_tokens = limit("max_input_tokens"), .max_output_tokens = limit("max_tokens")});
}

}  // namespace vorn_rizurodez::lm_invoker
