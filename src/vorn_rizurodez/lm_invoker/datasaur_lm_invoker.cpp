// The Datasaur invoker: construction and authentication, the AgentKit token, the request
// restrictions and content hooks, and one call on a client of its own.
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "provider_clients/datasaur/compact_jwe.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "pystyle/json.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/chat_completions_chunks.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai_chat_completions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/attachment.hpp"

namespace vorn_rizurodez::lm_invoker {

using datasaur_schema::InputType;
using datasaur_schema::Key;
using provider_clients::openai::AsyncOpenAI;
using schema::LMOutput;

namespace datasaur_detail {

constexpr std::string_view RESPONSE_SCHEMA_NOT_SUPPORTED_MESSAGE =
    "This model does not support response schema. Remove the response schema and retry.";
constexpr std::string_view SYSTEM_MESSAGE_NOT_SUPPORTED_MESSAGE =
    "This model does not support system messages. Remove the system message and retry.";
constexpr std::string_view TOKEN_FAILURE_MESSAGE =
    "Failed to create the JWE token. Check the JWE configuration and credentials, then retry.";

// These traits go to the base constructor. Inline attachments may be audio, documents or images;
// URL attachments may be images or videos.
InvokerTraits datasaur_traits() {
  InvokerTraits traits;
  traits.class_name = "DatasaurLMInvoker";
  // Every call makes its own client, so a client configuration has nothing to act on.
  traits.supports_client_config = false;
  traits.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE};
  traits.supported_url_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  return traits;
}

// An empty key counts as no key, so api_key="" falls through to the DATASAUR_API_KEY lookup.
bool is_present(const std::optional<std::string>& text) { return text && !text->empty(); }

// An empty string, JSON null, a JSON empty string and an empty JSON object count as absent. Any
// other JSON, even an empty array, counts as present, and a record always counts as present.
bool is_present(const std::optional<DatasaurLMInvoker::JWESecretOrConfig>& value) {
  if (!value) return false;
  if (const auto* text = std::get_if<std::string>(&*value)) return !text->empty();
  if (const auto* map = std::get_if<Json>(&*value)) {
    if (map->is_string()) return !map->get_ref<const std::string&>().empty();
    return !map->is_null() && !(map->is_object() && map->empty());
  }
  return true;
}

// A failed token never shows what it was made of: the cause is kept for debugging, the
// message is fixed.
[[noreturn]] void raise_token_failure(const std::string& class_name, std::exception_ptr cause) {
  // The cause goes into the error's arguments and is also chained through with_cause.
  exceptions::ProviderAuthError error(exceptions::InvokerErrorArgs{
      .message = std::string(TOKEN_FAILURE_MESSAGE), .class_name = class_name, .error = cause});
  throw vorn_core::with_cause(std::move(error), std::move(cause));
}

// Closes the call's client however the call ends.
struct ClientCloser {
  // A reference, so the closer must be destroyed before the client. In _invoke the shared_ptr is
  // declared first, so it outlives the closer.
  AsyncOpenAI& client;
  // Runs on a normal return, on an exception, and when the coroutine frame is destroyed.
  ~ClientCloser() { client.close(); }
};

}  // namespace datasaur_detail

// ---------------------------------------------------------------------------------------
// Construction

DatasaurLMInvoker::DatasaurLMInvoker(DatasaurKey, Options options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::DATASAUR, .name = std::nullopt, .path = options.base_url},
          datasaur_detail::datasaur_traits(),
          SharedOptions{.default_hyperparameters = std::move(options.default_hyperparameters),
                        .tools = {},
                        .response_schema = std::nullopt,
                        .output_analytics = options.output_analytics,
                        .retry_config = std::move(options.retry_config),
                        .input_transformers = std::move(options.input_transformers),
                        .output_transformers = std::move(options.output_transformers),
                        .input_transformer = std::move(options.input_transformer),
                        .output_transformer = std::move(options.output_transformer),
                        .thinking = false,
                        .client_config = std::move(options.client_config),
                        .content_policy = std::move(options.content_policy)}),
      citations_(options.citations),
      clock_(options.clock) {
  // This runs in the body, after the base is built, so retry_config() already holds the moved
  // retry options that supply the timeout.
  auto [client_kwargs, jwe_config] = _resolve_auth(options.base_url, options.api_key, options.jwe_secret_or_config);
  // A null `model_kwargs` is treated like an absent one.
  if (options.model_kwargs && !options.model_kwargs->is_null()) {
    if (!options.model_kwargs->is_object()) {
      throw exceptions::RizurodezValueError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
    }
    // The token is the key in AgentKit mode: a second key could only collide with it.
    if (jwe_config && options.model_kwargs->contains(Key::API_KEY)) {
      throw exceptions::RizurodezValueError(
          "`model_kwargs` cannot hold 'api_key' with `jwe_secret_or_config`: every call sends a new JWE token as the "
          "key. Remove 'api_key' from `model_kwargs` and retry.");
    }
    // The entries are laid over the derived ones. For example, a "timeout" or "base_url" here
    // replaces the derived value, and with a key, "api_key" replaces the resolved key.
    for (const auto& [key, value] : options.model_kwargs->items()) client_kwargs[key] = value;
  }
  // Options the client does not take are refused now rather than at every call.
  try {
    (void)provider_clients::openai::OpenAIClientOptions::from_client_kwargs(client_kwargs);
  } catch (const std::invalid_argument& error) {
    // Only std::invalid_argument is reworded; other failures pass through unchanged. The parsed
    // options are thrown away: the JSON is kept so that each call can parse it again with its own
    // token.
    throw exceptions::RizurodezValueError(std::string("Invalid `model_kwargs`: ") + error.what() +
                                          ". Pass only options of the client and retry.");
  }
  if (jwe_config) {
    // The comparison uses bytes. For example, a 10-byte secret under dir/A256GCM (32 bytes) warns
    // here, and _build_jwe_key pads it with 22 zero bytes.
    const std::size_t secret_size = jwe_config->secret().get_secret_value().size();
    if (secret_size < jwe_config->key_len()) {
      _logger().warning("The JWE secret is shorter than the " + std::to_string(jwe_config->key_len()) +
                        "-byte key that alg=" + jwe_config->alg() + ", enc=" + jwe_config->enc() +
                        " takes; it is padded with zero bytes. Use a secret of at least " +
                        std::to_string(jwe_config->key_len()) + " bytes.");
    }
  }
  // Both members are stored only after every check has passed.
  datasaur_client_kwargs_ = std::move(client_kwargs);
  jwe_config_ = std::move(jwe_config);
}

std::shared_ptr<DatasaurLMInvoker> DatasaurLMInvoker::create(Options options) {
  // DatasaurKey can only be made inside this class, so create is the only way to build one from
  // outside. initialize() then runs on the fully built, shared-owned object.
  auto invoker = std::make_shared<DatasaurLMInvoker>(DatasaurKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

std::shared_ptr<BaseLMInvoker> DatasaurLMInvoker::_shallow_copy() const {
  // A subclass takes the base copy, since copying it as DatasaurLMInvoker would slice it.
  if (typeid(*this) != typeid(DatasaurLMInvoker)) return BaseLMInvoker::_shallow_copy();
  // This uses new rather than make_shared because the copy constructor is protected, and
  // make_shared cannot reach it.
  return std::shared_ptr<DatasaurLMInvoker>(new DatasaurLMInvoker(*this));
}

std::pair<Json, std::optional<DatasaurJWEConfig>> DatasaurLMInvoker::_resolve_auth(
    const std::string& base_url, const std::optional<std::string>& api_key,
    const std::optional<JWESecretOrConfig>& jwe) const {
  const bool has_key = datasaur_detail::is_present(api_key);
  const bool has_jwe = datasaur_detail::is_present(jwe);
  // For example, api_key="k" with jwe_secret_or_config="" is accepted, since an empty secret
  // counts as absent.
  if (has_key && has_jwe) {
    throw exceptions::RizurodezValueError(
        "Both `api_key` and `jwe_secret_or_config` were provided. Provide only one of them and retry.");
  }
  std::string resolved_key;
  // The environment is read only when no JWE credential is present. An empty DATASAUR_API_KEY
  // counts as unset.
  if (!has_jwe) {
    if (has_key) {
      resolved_key = *api_key;
    } else if (const char* found = std::getenv("DATASAUR_API_KEY"); found != nullptr && *found != '\0') {
      resolved_key = found;
    } else {
      throw exceptions::RizurodezValueError(
          "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, or set the "
          "`DATASAUR_API_KEY` environment variable.");
    }
  }
  Json client_kwargs = Json::object();
  client_kwargs[Key::BASE_URL] = base_url;
  // The timeout is JSON null when the retry configuration has none.
  client_kwargs[Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  client_kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;

  std::optional<DatasaurJWEConfig> config;
  // This tests `jwe`, not `has_jwe`, so a value that counts as absent can still reach the branches
  // below.
  if (jwe) {
    if (const auto* record = std::get_if<DatasaurJWEConfig>(&*jwe)) {
      // A given record is copied as it is; its own constructor already ran the field and algorithm
      // checks.
      config = *record;
    } else if (const auto* map = std::get_if<Json>(&*jwe)) {
      // A secret given as a JSON text (as settings maps carry it) is a secret. An empty map
      // counts as absent above, yet still makes a record, which then fails for want of a secret.
      if (map->is_string()) {
        // A JSON "" counts as absent, so it makes no record and the API-key path above applies.
        if (has_jwe) config = DatasaurJWEConfig(DatasaurJWEConfig::Options{.secret = vorn_core::SecretString(map->get<std::string>())});
      } else if (!map->is_null()) {
        // model_validate checks the field types, and then the constructor checks the ranges and
        // the alg/enc pair.
        config = DatasaurJWEConfig::model_validate(*map);
      }
    } else if (has_jwe) {
      // A plain secret leaves every other field at its Options default.
      config = DatasaurJWEConfig(DatasaurJWEConfig::Options{
          .secret = vorn_core::SecretString(std::get<std::string>(*jwe))});
    }
  }
  // In AgentKit mode no "api_key" is stored; _invoke sets a new token on each call's own copy of
  // these options.
  if (!config) client_kwargs[Key::API_KEY] = resolved_key;
  return {std::move(client_kwargs), std::move(config)};
}

std::string DatasaurLMInvoker::_build_jwe_key() const {
  // No key derivation: the AgentKit server cuts or zero-pads the secret the same way.
  const std::size_t length = jwe_config_->key_len();
  // For example, with key_len 32, a 40-byte secret keeps its first 32 bytes, and a 10-byte secret
  // gets 22 zero bytes after resize.
  std::string key = jwe_config_->secret().get_secret_value().substr(0, length);
  key.resize(length, '\0');
  return key;
}

std::string DatasaurLMInvoker::_create_jwe_token() const {
  try {
    // A null clock_ falls back to the system wall clock. The reference avoids copying either
    // clock.
    const vorn_core::WallClock& clock = clock_ != nullptr ? *clock_ : vorn_core::system_wall_clock();
    // Whole seconds since the epoch; duration_cast truncates any fraction.
    const std::int64_t issued_at =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    const std::int64_t expires_at = issued_at + jwe_config_->expires_in_seconds();
    // A copy of the configured claims. "iat", "iss" and "exp" then overwrite any claims of the
    // same names.
    Json claims = jwe_config_->claims();
    claims[Key::IAT] = issued_at;
    claims[Key::ISS] = jwe_config_->issuer();
    claims[Key::EXP] = expires_at;
    Json header = Json::object();
    header[Key::ALG] = jwe_config_->alg();
    header[Key::ENC] = jwe_config_->enc();
    std::string key = _build_jwe_key();
    // The header's "alg" and "enc" choose the algorithms; the payload is the claims serialized as
    // JSON text.
    std::string token = provider_clients::datasaur::encrypt_compact_jwe(header, pystyle::dumps(claims), key);
    // Overwrites the key bytes before the string is freed.
    std::fill(key.begin(), key.end(), '\0');
    return token;
  } catch (...) {
    datasaur_detail::raise_token_failure(class_name(), std::current_exception());
  }
}

// ---------------------------------------------------------------------------------------
// Restrictions and content hooks

void DatasaurLMInvoker::set_tools(std::vector<schema::LMTool>) {
  // Refused whatever the argument is, even an empty list.
  throw exceptions::RizurodezNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

void DatasaurLMInvoker::set_response_schema(std::optional<schema::ResponseSchema>) {
  // Refused even for std::nullopt.
  throw exceptions::RizurodezNotImplementedError(std::string(datasaur_detail::RESPONSE_SCHEMA_NOT_SUPPORTED_MESSAGE));
}

std::pair<std::vector<schema::Message>, Json> DatasaurLMInvoker::_handle_system_message(
    std::vector<schema::Message> messages) {
  // An empty system text is dropped without error; any non-empty one is refused. The second
  // element returned is always an empty object.
  auto [to_send, system_text] = _separate_system_message(std::move(messages));
  if (system_text && !system_text->empty()) {
    throw exceptions::RizurodezValueError(std::string(datasaur_detail::SYSTEM_MESSAGE_NOT_SUPPORTED_MESSAGE));
  }
  return {std::move(to_send), Json::object()};
}

Json DatasaurLMInvoker::_parse_tool_call(const schema::ToolCall&) {
  throw exceptions::RizurodezNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

Json DatasaurLMInvoker::_parse_tool_result(const schema::ToolResult&) {
  throw exceptions::RizurodezNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

Json DatasaurLMInvoker::_parse_attachment(const std::shared_ptr<schema::Attachment>& content) {
  // Each URL part also carries the attachment's filename as its "name".
  const auto url_part = [&content](std::string url) {
    Json part = Json::object();
    part[Key::TYPE] = InputType::URL;
    part[Key::URL] = std::move(url);
    part[Key::NAME] = content->filename;
    return part;
  };
  // An attachment that carries a URL travels by reference, whatever its kind.
  if (content->url && !content->url->empty()) return url_part(*content->url);
  const std::string& mime_type = content->mime_type;
  const auto slash = mime_type.find('/');
  // Exactly one slash is required. For example, "image/png" passes, while "image" and "a/b/c" are
  // refused.
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw exceptions::RizurodezValueError("Invalid attachment MIME type: '" + mime_type +
                                          "'. Use a MIME type of the form type/subtype and retry.");
  }
  // A non-audio type such as image/png or application/pdf goes as a data URL. Only audio reaches
  // the base class encoding.
  if (mime_type.substr(0, slash) != to_string(schema::AttachmentType::AUDIO)) return url_part(content->to_data_url());
  return OpenAIChatCompletionsLMInvoker::_parse_attachment(content);
}

// ---------------------------------------------------------------------------------------
// One call

boost::asio::awaitable<void> DatasaurLMInvoker::release_resources() { co_return; }

boost::asio::awaitable<LMOutput> DatasaurLMInvoker::_invoke(Json messages, Json config,
                                                           output_transformer::OutputTransformerChain* streamer,
                                                           bool stream) {
  namespace chat_keys = openai_chat_completions_schema;
  // These three keys are set below. Checking them first means a clashing configuration costs no
  // token and no client.
  for (std::string_view reserved : {chat_keys::Key::MODEL, chat_keys::Key::MESSAGES, chat_keys::Key::STREAM}) {
    if (config.contains(reserved)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The configuration key '" + std::string(reserved) +
                     "' collides with a request parameter that the invoker sets. Remove it from the "
                     "hyperparameters and retry.",
          .class_name = class_name()});
    }
  }
  // This check is what lets the streaming branch dereference `streamer` without testing it again.
  if (stream && streamer == nullptr) {
    throw exceptions::RizurodezValueError("A streamed call needs a streamer. Pass an event emitter and retry.");
  }
  // A new token for every attempt, made before any client exists.
  Json client_kwargs = datasaur_client_kwargs_;
  // The stored options are copied, so the token never enters datasaur_client_kwargs_.
  if (jwe_config_) client_kwargs[Key::API_KEY] = _create_jwe_token();
  auto client = std::make_shared<AsyncOpenAI>(provider_clients::openai::OpenAIClientOptions::from_client_kwargs(client_kwargs));
  // Declared after the client, so it is destroyed first and closes the client while the reference
  // is still valid.
  datasaur_detail::ClientCloser closer{*client};

  // The deployment names its own model: the request carries none.
  Json request = Json::object();
  request[chat_keys::Key::MESSAGES] = std::move(messages);
  request[chat_keys::Key::STREAM] = stream;
  // The configuration entries come last, and they cannot overwrite "messages" or "stream" because
  // of the reserved-key check above.
  for (auto& [key, value] : config.items()) request[key] = std::move(value);
  if (!stream) {
    Json response = co_await client->chat.completions.create(std::move(request));
    // The response is processed before the locals are destroyed, so the client is closed only
    // after the output is built.
    co_return _process_standard_output(response);
  }
  auto chunks = co_await client->chat.completions.create_stream(std::move(request));
  // `chunks` is captured by reference. It lives in this frame until the awaited processing below
  // has finished.
  ChatChunkSource source = [&chunks, this] {
    return chat_completions_detail::next_chunk(chunks, nullptr, &class_name());
  };
  // The streamed output is built before the closer closes the client at the frame's end.
  co_return co_await _process_streaming_output(std::move(source), *streamer);
}

}  // namespace vorn_rizurodez::lm_invoker
