// The Portkey invoker: the authentication method, the client options and lifecycle, the
// request fragment (thinking block, model), one gateway call and streamed thinking.
#include "vorn_rizurodez/lm_invoker/portkey_lm_invoker.hpp"

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "provider_clients/portkey/async_portkey.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/chat_completions_chunks.hpp"
#include "vorn_rizurodez/lm_invoker/provider_client_state.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/portkey.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"

namespace vorn_rizurodez::lm_invoker {

using portkey_schema::InputType;
using portkey_schema::Key;
using provider_clients::portkey::AsyncPortkey;
using schema::LMOutput;

namespace portkey_detail {

// True only for an engaged, non-empty string, so an empty `config` or `provider` counts as absent
// and falls through to the next authentication method.
bool is_present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Inline attachments may be audio, image or document, and URL attachments image or video, so video
// is accepted only as a URL.
InvokerTraits portkey_traits() {
  InvokerTraits traits;
  traits.class_name = "PortkeyLMInvoker";
  traits.supports_client_config = true;
  traits.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE,
                                  schema::AttachmentType::DOCUMENT};
  traits.supported_url_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  return traits;
}

// Collects only the keys, in insertion order since Json is ordered, and formats them with
// pystyle::repr, so the provider key stored under the authorization entry never reaches a log
// line.
std::string entry_names(const Json& map) {
  std::vector<std::string> names;
  for (const auto& [key, value] : map.items()) names.push_back(key);
  return pystyle::repr(names);
}

// Sends one gateway request. A plain call passes the whole response to `standard`. A streamed call
// opens a chunk stream and lets `streamed` drain it into `streamer`, which must be non-null then;
// _invoke checks this before calling.
boost::asio::awaitable<LMOutput> call_gateway(AsyncPortkey& client, Json request,
                                              output_transformer::OutputTransformerChain* streamer, bool stream,
                                              const std::function<LMOutput(const Json&)>& standard,
                                              const std::function<boost::asio::awaitable<LMOutput>(
                                                  ChatChunkSource, output_transformer::OutputTransformerChain&)>& streamed,
                                              const std::string* class_name) {
  if (!stream) {
    Json response = co_await client.chat.completions.create(std::move(request));
    co_return standard(response);
  }
  auto chunks = co_await client.chat.completions.create_stream(std::move(request));
  // The source captures the local stream by reference, so it is valid only while this frame lives,
  // which covers the whole awaited `streamed` call.
  ChatChunkSource source = [&chunks, class_name] { return chat_completions_detail::next_chunk(chunks, nullptr, class_name); };
  co_return co_await streamed(std::move(source), *streamer);
}

}  // namespace portkey_detail

// ---------------------------------------------------------------------------------------
// Construction

PortkeyLMInvoker::PortkeyLMInvoker(PortkeyKey, Options options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::PORTKEY,
                          .name = options.model_name,
                          .path = options.custom_host},
          portkey_detail::portkey_traits(),
          invoker_options<SharedOptions>(options)) {
  // The thinking settings are checked before anything of the authentication.
  (void)thinking_block();

  // Deprecated form. With portkey_api_key A and api_key B, the result is api_key A and
  // provider_api_key B. Giving all three keys is refused before anything is moved.
  if (options.portkey_api_key) {
    _logger().warning(
        "`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead and pass the provider API "
        "key as the `provider_api_key` parameter.");
    if (options.api_key) {
      if (options.provider_api_key) {
        throw exceptions::RizurodezValueError(
            "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use `api_key` for "
            "Portkey API key and `provider_api_key` for provider API key.");
      }
      // In the deprecated usage `api_key` held the provider's key.
      options.provider_api_key = options.api_key;
    }
    // Overrides api_key in every case, after any old value was moved to provider_api_key.
    options.api_key = options.portkey_api_key;
  }

  // Decided before the client options are built; it throws when no method applies, so no clients
  // are ever registered for such options.
  Json auth = _determine_auth_method(options.model_name, options.provider, options.provider_api_key, options.config,
                                     options.custom_host);
  Json client_kwargs = Json::object();
  // A missing api_key is stored as JSON null rather than left out, so the entry is always present
  // for the options parser.
  client_kwargs["api_key"] = options.api_key ? Json(*options.api_key) : Json(nullptr);
  // The gateway client never retries: the invoker's retry loop is the only one.
  client_kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;
  // Seconds to milliseconds: a timeout t becomes t × SECONDS_TO_MILLISECONDS as a double, and no
  // timeout gives null.
  client_kwargs["request_timeout"] =
      retry_config().timeout ? Json(*retry_config().timeout * static_cast<double>(SECONDS_TO_MILLISECONDS)) : Json(nullptr);
  // Strict compliance is set to false only when thinking is enabled; otherwise the entry is null.
  client_kwargs["strict_open_ai_compliance"] = thinking().enabled ? Json(false) : Json(nullptr);
  // Authentication entries are written after the defaults, so a same-named entry replaces them;
  // model_kwargs are merged later still.
  for (auto& [key, value] : auth.items()) client_kwargs[key] = std::move(value);
  // The gateway refuses a `model_kwargs` that is no mapping as a wrong value.
  if (options.model_kwargs && !options.model_kwargs->is_null() && !options.model_kwargs->is_object()) {
    throw exceptions::RizurodezValueError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
  }
  merge_model_kwargs(client_kwargs, options.model_kwargs);
  // Parsing here only validates the final kwargs and discards the result. An invalid_argument
  // becomes RizurodezValueError, and other exceptions pass unchanged.
  try {
    (void)provider_clients::portkey::PortkeyClientOptions::from_client_kwargs(client_kwargs);
  } catch (const std::invalid_argument& error) {
    throw exceptions::RizurodezValueError(std::string("Invalid `model_kwargs`: ") + error.what() +
                                          ". Pass only options of the Portkey client and retry.");
  }
  // Stored so that registration and the copy constructor work from the same validated kwargs.
  portkey_client_kwargs_ = std::move(client_kwargs);

  // The handle through which client() and _invoke reach a client and release_resources frees them.
  portkey_clients_ = register_provider_clients<AsyncPortkey, provider_clients::portkey::PortkeyClientOptions>(
      *this, portkey_client_kwargs_);
}

// Copies the base, the kwargs and the client handle without revalidating or registering clients
// again.
PortkeyLMInvoker::PortkeyLMInvoker(const PortkeyLMInvoker& other)
    : OpenAIChatCompletionsLMInvoker(other),
      portkey_client_kwargs_(other.portkey_client_kwargs_),
      portkey_clients_(other.portkey_clients_) {}

PortkeyLMInvoker::~PortkeyLMInvoker() = default;

// initialize() runs once the invoker is fully constructed and owned by a shared_ptr.
std::shared_ptr<PortkeyLMInvoker> PortkeyLMInvoker::create(Options options) {
  auto invoker = std::make_shared<PortkeyLMInvoker>(PortkeyKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

std::shared_ptr<BaseLMInvoker> PortkeyLMInvoker::_shallow_copy() const {
  // A subclass falls back to the base copy, since copying it as PortkeyLMInvoker would slice off
  // its own part.
  if (typeid(*this) != typeid(PortkeyLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<PortkeyLMInvoker>(new PortkeyLMInvoker(*this));
}

// Tries the methods in a fixed priority: config ID, then Model Catalog, then provider. It returns
// the entries that are merged into the client kwargs.
Json PortkeyLMInvoker::_determine_auth_method(const std::optional<std::string>& model_name,
                                              const std::optional<std::string>& provider,
                                              const std::optional<std::string>& provider_api_key,
                                              const std::optional<std::string>& config,
                                              const std::optional<std::string>& custom_host) const {
  using portkey_detail::is_present;
  Json auth = Json::object();
  // The log lines name the entries, never their values.
  if (is_present(config)) {
    // A config ID wins outright; custom_host, model name, provider and provider key are then
    // ignored.
    auth["config"] = *config;
    _logger().info("Using Portkey Config ID authentication with parameters: " + portkey_detail::entry_names(auth));
    return auth;
  }
  // custom_host is kept for both catalog and provider authentication.
  if (is_present(custom_host)) auth["custom_host"] = *custom_host;
  // Catalog form needs a leading '@' and a '/'. For example "@team/model" selects it, while
  // "@team" falls through to provider authentication.
  if (is_present(model_name) && model_name->front() == '@' && model_name->find('/') != std::string::npos) {
    _logger().info("Using Portkey Model Catalog authentication with parameters: " + portkey_detail::entry_names(auth));
    return auth;
  }
  if (is_present(provider)) {
    auth["provider"] = *provider;
    _logger().info("Using Portkey Provider authentication with parameters: " + portkey_detail::entry_names(auth));
    // A provider starting with '@' needs no provider key and returns after one log line. Otherwise
    // the key goes under the authorization entry and a second log line lists that entry too.
    if (provider->front() == '@') return auth;
    if (!is_present(provider_api_key)) {
      throw exceptions::RizurodezValueError(
          "`provider_api_key` is required when using provider authentication. Provide `provider_api_key` and retry.");
    }
    auth[Key::AUTHORIZATION] = *provider_api_key;
    _logger().info("Using Portkey Provider authentication with parameters: " + portkey_detail::entry_names(auth));
    return auth;
  }
  // Reached only when config, catalog model name and provider are all absent or empty.
  throw exceptions::RizurodezValueError("No authentication method provided. Valid authentication methods:\n" +
                                        std::string(VALID_AUTH_METHODS) +
                                        ". Provide one of the valid authentication methods and retry.");
}

std::shared_ptr<AsyncPortkey> PortkeyLMInvoker::client() const {
  // An ephemeral lifecycle keeps no client between calls, so there is none to return.
  if (portkey_clients_->is_ephemeral()) {
    throw exceptions::RizurodezRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  }
  return portkey_clients_->client<AsyncPortkey>();
}

boost::asio::awaitable<void> PortkeyLMInvoker::release_resources() {
  return release_provider_clients(portkey_clients_);
}

// ---------------------------------------------------------------------------------------
// Request fragment

std::optional<Json> PortkeyLMInvoker::thinking_block() const {
  // With thinking disabled there is no block and no check runs, including the effort check.
  if (!thinking().enabled) return std::nullopt;
  // Thinking is set only through provider-specific kwargs; any effort level is refused.
  if (thinking().effort) {
    throw exceptions::RizurodezValueError(
        "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`.");
  }
  // Kwargs that are not a mapping are replaced by an empty one, so the default budget becomes the
  // only entry.
  Json kwargs = thinking().kwargs.is_object() ? thinking().kwargs : Json::object();
  // For example, empty kwargs become {budget_tokens: MIN_THINKING_BUDGET}, while an explicit
  // budget is kept and checked below.
  if (!kwargs.contains(Key::BUDGET_TOKENS)) kwargs[Key::BUDGET_TOKENS] = MIN_THINKING_BUDGET;
  const Json& budget = kwargs[Key::BUDGET_TOKENS];
  // Strings, null, arrays and booleans are refused as a type error; integers and floats go on to
  // the range check.
  if (!budget.is_number() || budget.is_boolean()) {
    throw exceptions::RizurodezTypeError("The thinking `budget_tokens` must be a number. Pass an integer and retry.");
  }
  // Compared as a double, so a fraction below the minimum is refused and a float equal to it
  // passes.
  if (budget.get<double>() < static_cast<double>(MIN_THINKING_BUDGET)) {
    throw exceptions::RizurodezValueError(
        "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
        "and retry.");
  }
  // The enabled type is written first, then every kwarg in order, so a kwarg under the type key
  // replaces it.
  Json block = Json::object();
  block[Key::TYPE] = InputType::ENABLED;
  for (const auto& [key, value] : kwargs.items()) block[key] = value;
  return block;
}

// Rebuilds the builtin request fragment. Each key appears only when set: no tools, an absent or
// empty-object schema, disabled thinking or an empty model name leave their key out.
void PortkeyLMInvoker::_build_config() {
  // Built apart and assigned whole, so a failing build leaves the previous fragment.
  Json config = Json::object();
  Json formatted_tools = Json::array();
  for (const auto& tool : tools()) formatted_tools.push_back(_format_tool(tool));
  if (!formatted_tools.empty()) config[Key::TOOLS] = std::move(formatted_tools);
  // Any schema other than an empty mapping is formatted, including one that is not an object.
  if (response_schema() && !(response_schema()->is_object() && response_schema()->empty())) {
    config[Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema());
  }
  // thinking_block can throw here on invalid settings, before the fragment is assigned.
  if (auto block = thinking_block()) config[Key::THINKING] = std::move(*block);
  if (!model_name().empty()) config[Key::MODEL] = model_name();
  mutable_builtin_config() = std::move(config);
}

// ---------------------------------------------------------------------------------------
// Calls and replies

std::optional<std::string> PortkeyLMInvoker::_extract_thinking_content(const Json& delta) const {
  // Reads only delta.content_blocks[0].delta.thinking. Any missing or wrongly typed step yields
  // nothing instead of throwing, so ordinary deltas simply carry no thinking.
  if (!delta.is_object()) return std::nullopt;
  const auto blocks = delta.find(Key::CONTENT_BLOCKS);
  if (blocks == delta.end() || !blocks->is_array() || blocks->empty()) return std::nullopt;
  const Json& first = blocks->front();
  if (!first.is_object()) return std::nullopt;
  const auto block_delta = first.find(Key::DELTA);
  if (block_delta == first.end() || !block_delta->is_object()) return std::nullopt;
  const auto thinking_text = block_delta->find(Key::THINKING);
  if (thinking_text == block_delta->end() || !thinking_text->is_string()) return std::nullopt;
  return thinking_text->get<std::string>();
}

void PortkeyLMInvoker::_process_thinking(const Json& message, LMOutput& output) const {
  if (!thinking().enabled) return;
  // Calls the base extractor by qualified name, bypassing the streaming override above, and
  // applies it to the full reply message.
  if (auto text = OpenAIChatCompletionsLMInvoker::_extract_thinking_content(message)) {
    output.add_thinking(schema::Thinking{.thinking = std::move(*text)});
  }
}

// Builds the body from messages, the stream flag and then every config entry, and runs one gateway
// call on a client lent by the client handle.
boost::asio::awaitable<LMOutput> PortkeyLMInvoker::_invoke(Json messages, Json config,
                                                          output_transformer::OutputTransformerChain* streamer,
                                                          bool stream) {
  namespace chat_keys = openai_chat_completions_schema;
  // The model travels in the configuration; the messages and the stream switch are the call's own.
  for (std::string_view reserved : {chat_keys::Key::MESSAGES, chat_keys::Key::STREAM}) {
    // Refused rather than overwritten, because config entries are copied after messages and stream
    // and would replace them.
    if (config.contains(reserved)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(reserved) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name()});
    }
  }
  // call_gateway dereferences the streamer on the streamed path, so a missing one is refused
  // before any client is used.
  if (stream && streamer == nullptr) {
    throw exceptions::RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
  }
  Json request = Json::object();
  request[chat_keys::Key::MESSAGES] = std::move(messages);
  request[chat_keys::Key::STREAM] = stream;
  // Moves values out of `config`, which is this call's own by-value copy.
  for (auto& [key, value] : config.items()) request[key] = std::move(value);
  // The processors are held as locals, which the lambda below captures by reference.
  std::function<LMOutput(const Json&)> standard = [this](const Json& response) {
    return _process_standard_output(response);
  };
  std::function<boost::asio::awaitable<LMOutput>(ChatChunkSource, output_transformer::OutputTransformerChain&)> streamed =
      [this](ChatChunkSource source, output_transformer::OutputTransformerChain& chain) {
        return _process_streaming_output(std::move(source), chain);
      };
  // Named before the co_await: g++ 12 destroys a closure built inside the awaited expression twice.
  auto call = [this, &request, streamer, stream, &standard, &streamed](
                  std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<LMOutput> {
    // Views the lent managed client as an AsyncPortkey for this one call.
    auto& client = client_management::client_as<AsyncPortkey>(*managed);
    co_return co_await portkey_detail::call_gateway(client, std::move(request), streamer, stream, standard, streamed,
                                                    &class_name());
  };
  // The lambda's reference captures stay valid only because use_client is awaited here, inside
  // this frame.
  co_return co_await portkey_clients_->use_client(call);
}

}  // namespace vorn_rizurodez::lm_invoker
