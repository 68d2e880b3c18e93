/*
 * Builds and configures the Google language-model invoker. Construction resolves thinking, client
 * parameters, credentials and automatic upload, and _build_config turns the tools, native tools,
 * response schema and thinking settings into the built-in request configuration. _client creates
 * the Gen AI client lazily under a mutex and shares it across calls; release_resources drops the
 * client and closes it. Deprecated inputs (an image-generation model without the image-generation
 * tool, and the `data_stores` list) are folded into native tools before validation, which is why
 * _build_config runs _handle_deprecated_features before _validate_config.
 */
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"

#include <regex>

#include "provider_clients/google/genai_client.hpp"
#include "provider_clients/google/service_account.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_auth_params.hpp"
#include "vorn_rizurodez/lm_invoker/google_data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/google_file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"
#include "vorn_rizurodez/schema/otel.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using google_schema::Key;
using google_schema::Wire;
using provider_clients::google::GenAIClient;
using schema::NativeTool;
using schema::NativeToolType;

namespace {

// Converts the retry configuration's timeout in seconds to the milliseconds the HTTP options take.
constexpr double kSecondsToMilliseconds = 1000;

constexpr std::string_view kGoogleDataStoreProviderError =
    "Data stores must have provider type `google` for this model. Use a Google data store and retry.";

// Each identity's provider must equal the string form of ModelProvider::GOOGLE. The first mismatch
// raises, and the store id plays no part in the check.
void check_google_store_providers(const std::vector<std::pair<std::string, std::string>>& identities) {
  for (const auto& [id, provider] : identities) {
    if (provider != to_string(schema::ModelProvider::GOOGLE)) {
      throw RizurodezValueError(std::string(kGoogleDataStoreProviderError));
    }
  }
}

// The plain settings of a native tool, keys in the interface's camelCase.
Json google_plain_kwargs(const NativeTool& tool) {
  // Only plain JSON settings are kept and any other argument kind is dropped. Keys are renamed to
  // camelCase, e.g. "some_key" becomes "someKey".
  Json out = Json::object();
  for (const auto& [key, arg] : tool.kwargs) {
    if (const auto* value = std::get_if<Json>(&arg)) out[provider_clients::google::to_camel_case(key)] = *value;
  }
  return out;
}

bool google_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool is_youtube_url(const std::string& url) {
  static const std::regex pattern(R"(^(https?://)?((www|m)\.)?(youtube\.com|youtu\.be)(/.*)?$)",
                                  std::regex::icase | std::regex::ECMAScript);
  return std::regex_match(url, pattern);
}

// ---------------------------------------------------------------------------------------
// Construction

BaseLMInvoker::Options GoogleLMInvoker::base_options(Options& options, bool require_thinking) {
  // No setting: thinking exactly for the models that require it.
  ThinkingInput thinking = options.thinking ? std::move(*options.thinking) : ThinkingInput(require_thinking);
  // Thinking is resolved first and then placed over whatever invoker_options produced, so the
  // resolved setting wins.
  BaseLMInvoker::Options base = invoker_options(options);
  base.thinking = std::move(thinking);
  return base;
}

namespace {

// Declares what the base class will accept: all four attachment types directly, only documents and
// images as URLs, and four native tool types. By default, automatic function calling is disabled.
InvokerTraits google_traits() {
  InvokerTraits traits;
  traits.class_name = "GoogleLMInvoker";
  traits.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  traits.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
  traits.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::DATA_STORE,
                                   NativeToolType::IMAGE_GENERATION, NativeToolType::WEB_SEARCH};
  traits.supports_assistant_attachments = true;
  traits.default_config = Json{{std::string(Key::AUTOMATIC_FUNCTION_CALLING), Json{{std::string(Key::DISABLE), true}}}};
  return traits;
}

}  // namespace

// Two things are decided from substrings of the model name: whether thinking is required and
// whether image generation is implied. base_options runs inside the base initialiser, so the
// thinking default is already settled when the check below runs.
GoogleLMInvoker::GoogleLMInvoker(ConstructionKey, Options options)
    : BaseLMInvoker(schema::ModelId{.provider = schema::ModelProvider::GOOGLE, .name = options.model_name},
                    google_traits(),
                    base_options(options, google_contains(options.model_name, REQUIRE_THINKING_MODEL_SUBSTRING))),
      image_generation_(google_contains(options.model_name, IMAGE_GENERATION_MODEL_SUBSTRING)),
      data_stores_(options.data_stores ? std::move(*options.data_stores) : std::vector<schema::AttachmentStore>{}) {
  // An explicit setting that disables thinking for such a model is refused here rather than
  // quietly overridden.
  if (google_contains(options.model_name, REQUIRE_THINKING_MODEL_SUBSTRING) && !thinking().enabled) {
    throw RizurodezValueError("`thinking` must be enabled for " + pystyle::repr(options.model_name) +
                              ". Enable `thinking` and retry.");
  }
  // A new map: the caller's `model_kwargs` never receives the timeout or any credential.
  client_params_ = Json::object();
  merge_model_kwargs(client_params_, options.model_kwargs);
  const auto& timeout = retry_config().timeout;
  Json http_options = Json::object();
  // A timeout that is unset or zero is sent as null; e.g. 30 seconds becomes 30000.0 milliseconds.
  http_options[Key::TIMEOUT] = timeout && *timeout != 0 ? Json(*timeout * kSecondsToMilliseconds) : Json(nullptr);
  if (options.base_url) http_options["base_url"] = *options.base_url;
  client_params_[Key::HTTP_OPTIONS] = std::move(http_options);
  auto auth = build_google_auth_params(options.api_key, options.credentials_path, options.credentials_info,
                                       options.project_id, options.location);
  // The authentication parameters are applied after `model_kwargs` and the HTTP options, so an
  // authentication key with the same name wins.
  for (auto& [key, value] : auth.params.items()) client_params_[key] = std::move(value);
  credentials_ = std::move(auth.credentials);
  // This runs last because is_vertex reads client_params_, which is complete only once the
  // authentication parameters are in.
  auto_upload_ = resolve_auto_upload(options.auto_upload, is_vertex());
}

GoogleLMInvoker::~GoogleLMInvoker() = default;

// The invoker is built inside a shared_ptr, and initialize runs on the finished, owned object.
std::shared_ptr<GoogleLMInvoker> GoogleLMInvoker::create(Options options) {
  auto invoker = std::make_shared<GoogleLMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

schema::AutoUploadConfig GoogleLMInvoker::resolve_auto_upload(const std::optional<AutoUploadArg>& auto_upload,
                                                              bool is_vertex) {
  schema::AutoUploadConfig config;
  // With no argument, upload is enabled for Gen AI and disabled for Vertex AI. A bool sets only
  // `enabled`, and a full AutoUploadConfig is taken as given. Any result that is enabled under
  // Vertex AI raises, e.g. auto_upload=true with Vertex AI.
  if (!auto_upload) {
    config.enabled = !is_vertex;
  } else if (const bool* enabled = std::get_if<bool>(&*auto_upload)) {
    config.enabled = *enabled;
  } else {
    config = std::get<schema::AutoUploadConfig>(*auto_upload);
  }
  if (is_vertex && config.enabled) {
    throw RizurodezValueError(
        "`auto_upload` is not supported with Google Vertex AI authentication. Disable `auto_upload` and retry.");
  }
  return config;
}

// An absent flag means Gen AI. True, a non-zero number or a non-empty string counts as Vertex AI;
// false, 0, null or "" does not.
bool GoogleLMInvoker::is_vertex() const {
  const auto found = client_params_.find(Key::VERTEXAI);
  if (found == client_params_.end()) return false;
  const Json& flag = *found;
  return (flag.is_boolean() && flag.get<bool>()) || (flag.is_number() && flag != 0) ||
         (flag.is_string() && !flag.get_ref<const std::string&>().empty());
}

std::string GoogleLMInvoker::_get_otel_provider_name() const {
  return std::string(is_vertex() ? schema::OTelProvider::GOOGLE_VERTEXAI : schema::OTelProvider::GOOGLE_GENAI);
}

std::shared_ptr<GenAIClient> GoogleLMInvoker::_client() {
  // The mutex is held across construction, so concurrent first calls build one client rather than
  // two.
  std::lock_guard lock(client_mutex_);
  if (!client_ || client_->is_closed()) {
    // Client parameters the client cannot use (Vertex AI without a service account, a value
    // of the wrong type in `model_kwargs`) are the caller's to fix.
    try {
      auto options = provider_clients::google::GoogleClientOptions::from_client_params(client_params_, credentials_);
      client_ = std::make_shared<GenAIClient>(std::move(options));
    } catch (const std::invalid_argument& error) {
      throw RizurodezValueError("Invalid Google client parameters: " + std::string(error.what()) +
                                ". Fix `model_kwargs` or the credentials and retry.");
    }
  }
  return client_;
}

boost::asio::awaitable<void> GoogleLMInvoker::release_resources() {
  std::shared_ptr<GenAIClient> client;
  {
    std::lock_guard lock(client_mutex_);
    // The client is taken out of the invoker under the lock and closed outside it, so the next
    // _client call builds a fresh one.
    client = std::move(client_);
  }
  // Calls under way keep their own reference; the closed client refuses new requests.
  if (client) client->close();
  co_return;
}

operations::FileOperations& GoogleLMInvoker::file() { return namespace_once<GoogleFileOperations>(google_file_); }
operations::DataStoreOperations& GoogleLMInvoker::data_store() {
  return namespace_once<GoogleDataStoreOperations>(google_data_store_);
}

// ---------------------------------------------------------------------------------------
// Request configuration

void GoogleLMInvoker::set_data_stores(std::vector<schema::AttachmentStore> stores) {
  // The new stores are checked before anything is stored.
  for (const auto& store : stores) {
    // A single store from another provider rejects the whole list and leaves the current stores
    // and tools unchanged.
    if (store.provider != to_string(schema::ModelProvider::GOOGLE)) {
      throw RizurodezValueError(std::string(kGoogleDataStoreProviderError));
    }
  }
  data_stores_ = std::move(stores);
  // Every DATA_STORE native tool is removed and other native tools keep their order. The rebuild
  // below re-adds one tool from the new list through _handle_deprecated_features; an empty list
  // leaves no data-store tool.
  std::vector<NativeTool> kept;
  for (auto& tool : mutable_native_tools()) {
    if (tool.type != NativeToolType::DATA_STORE) kept.push_back(std::move(tool));
  }
  mutable_native_tools() = std::move(kept);
  _build_config();
}

void GoogleLMInvoker::_handle_deprecated_features() {
  // image_generation_ is fixed from the model name at construction. The tool is added only once,
  // because later rebuilds find it already present.
  if (image_generation_ && !_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
    _logger().warning(
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable image "
        "generation.");
    mutable_native_tools().push_back(NativeTool::image_generation());
  }
  if (!data_stores_.empty()) {
    _logger().warning(
        "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
        "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.");
    // The warning is logged on every rebuild while stores are set. The tool is added only when
    // none is present, so an explicit data-store tool is kept in its place.
    if (!_has_native_tool(NativeToolType::DATA_STORE)) mutable_native_tools().push_back(NativeTool::data_store(data_stores_));
  }
}

void GoogleLMInvoker::_validate_config() const {
  // An empty-object schema counts as no schema, so {} may be combined with tools; any other schema
  // together with a function tool or a native tool raises.
  if (response_schema() && !(response_schema()->is_object() && response_schema()->empty()) &&
      (!tools().empty() || !native_tools().empty())) {
    throw RizurodezValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  }
  for (const auto& tool : native_tools()) {
    // The stores of each data-store tool are checked, including a tool added from the deprecated
    // list.
    if (tool.type == NativeToolType::DATA_STORE) check_google_store_providers(data_store_identities(tool));
  }
  // A model name without the image-generation substring cannot take this tool, even when the tool
  // was given explicitly.
  if (_has_native_tool(NativeToolType::IMAGE_GENERATION) &&
      !google_contains(model_name(), IMAGE_GENERATION_MODEL_SUBSTRING)) {
    throw RizurodezValueError("The model " + pystyle::repr(model_name()) +
                              " does not support image generation. Use a model that supports image generation and "
                              "retry.");
  }
}

Json GoogleLMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  // The schema travels as JSON Schema, so "$defs", "$ref", "anyOf" and
  // "additionalProperties" reach the service as declared.
  Json declaration{{Wire::NAME, tool.name}};
  if (tool.description) declaration[Wire::DESCRIPTION] = *tool.description;
  declaration[Wire::PARAMETERS_JSON_SCHEMA] = tool.input_schema;
  return declaration;
}

Json GoogleLMInvoker::_format_native_tool(const NativeTool& tool) const {
  switch (tool.type) {
    case NativeToolType::CODE_INTERPRETER:
      return Json{{Wire::CODE_EXECUTION, google_plain_kwargs(tool)}};
    case NativeToolType::DATA_STORE: {
      Json extra = Json::object();
      // extra_params may be absent or null; anything other than a mapping raises. Its keys are
      // camelCased, and a key that names the store list is refused so that it cannot replace the
      // stores.
      if (const Json* given = tool.json_arg(Key::EXTRA_PARAMS); given && !given->is_null()) {
        if (!given->is_object()) throw RizurodezTypeError("'extra_params' object is not a mapping");
        for (const auto& [key, value] : given->items()) {
          const std::string name = provider_clients::google::to_camel_case(key);
          if (name == Wire::FILE_SEARCH_STORE_NAMES) {
            throw RizurodezTypeError("FileSearch() got multiple values for keyword argument 'file_search_store_names'");
          }
          extra[name] = value;
        }
      }
      Json names = Json::array();
      for (const auto& [id, provider] : data_store_identities(tool)) names.push_back(id);
      Json search = Json::object();
      search[Wire::FILE_SEARCH_STORE_NAMES] = std::move(names);
      // Store names come first, then the extra settings, e.g. stores a and b with {"top_k": 5}
      // give the store-name list [a, b] followed by topK 5.
      for (auto& [key, value] : extra.items()) search[key] = std::move(value);
      return Json{{Wire::FILE_SEARCH, std::move(search)}};
    }
    case NativeToolType::IMAGE_GENERATION:
      // Image generation adds no tool entry: merging this empty object leaves the tool unchanged,
      // and _build_config records the tool's presence in image_generation_tool_ instead.
      return Json::object();
    case NativeToolType::WEB_SEARCH:
      return Json{{Wire::GOOGLE_SEARCH, google_plain_kwargs(tool)}};
    // Reached by any native tool type not listed above.
    default:
      throw RizurodezValueError("Unsupported native tool type: " + std::string(to_string(tool.type)) +
                                ". Remove the native tool or use a model that supports it.");
  }
}

Json GoogleLMInvoker::_format_response_schema(const schema::ResponseSchema& response_schema) const {
  // Two entries, the schema and a JSON mime type, which _build_config merges flat into the config.
  return Json{{Key::RESPONSE_SCHEMA, response_schema}, {Key::RESPONSE_MIME_TYPE, google_schema::InputType::APPLICATION_JSON}};
}

void GoogleLMInvoker::_build_config() {
  _handle_deprecated_features();
  _validate_config();
  Json config = Json::object();
  Json tool = Json::object();
  // All function declarations and all native-tool entries go into one tool object. A native entry
  // with the same key as an earlier one replaces it, e.g. two web-search tools leave only the
  // last.
  if (!tools().empty()) {
    Json declarations = Json::array();
    for (const auto& function : tools()) declarations.push_back(_format_tool(function));
    tool[Wire::FUNCTION_DECLARATIONS] = std::move(declarations);
  }
  for (const auto& native : native_tools()) {
    Json entry = _format_native_tool(native);
    for (auto& [key, value] : entry.items()) tool[key] = std::move(value);
  }
  // With no tools at all the config has no "tools" key, rather than an empty list.
  if (!tool.empty()) config[Key::TOOLS] = Json::array({std::move(tool)});
  if (response_schema() && !(response_schema()->is_object() && response_schema()->empty())) {
    Json entries = _format_response_schema(*response_schema());
    for (auto& [key, value] : entries.items()) config[key] = std::move(value);
  }
  if (thinking().enabled) {
    // Thinking kwargs that are not an object are ignored. The effort overrides any level given in
    // those kwargs, and thoughts are always requested while thinking is on.
    Json thinking_config = thinking().kwargs.is_object() ? thinking().kwargs : Json::object();
    if (thinking().effort) thinking_config[Key::THINKING_LEVEL] = *thinking().effort;
    thinking_config[Key::INCLUDE_THOUGHTS] = true;
    config[Key::THINKING_CONFIG] = std::move(thinking_config);
  }
  // The built-in config is replaced as a whole on each build, so settings from an earlier build
  // never linger.
  mutable_builtin_config() = std::move(config);
  image_generation_tool_ = _has_native_tool(NativeToolType::IMAGE_GENERATION);
}

}  // namespace vorn_rizurodez::lm_invoker
