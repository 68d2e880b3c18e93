// The fixed request fragment of the OpenAI Responses invoker (tools, native tools, the
// strict JSON-schema format, reasoning, include) and the per-request resolution of MCP
// credentials.

#include <string_view>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/provider_support.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/schema/credentials.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using openai_schema::InputType;
using openai_schema::Key;
using schema::NativeTool;
using schema::NativeToolType;

namespace {

// An MCP authentication in the stored fragment: {"$vorn_mcp_auth": "<invoker>:<fragment>:<n>"}.
constexpr std::string_view kMcpAuthReference = "$vorn_mcp_auth";

// The interface requires a format name; a schema without a title gets this one.
constexpr std::string_view kDefaultResponseSchemaName = "response_schema";

// The one message both data-store checks raise, so a wrong provider reads the same whether it
// comes from a native tool or from the deprecated `data_stores_` list.
constexpr std::string_view kDataStoreProviderError =
    "Data stores must have provider type `openai` for this model. Use an OpenAI data store and retry.";

// Checks the type first, so a null, number or object compares as false instead of making `get_ref`
// throw.
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Throws on the first identity whose provider is not the OpenAI provider name; ids are not looked
// at, and an empty list passes.
void check_store_providers(const std::vector<std::pair<std::string, std::string>>& identities) {
  for (const auto& [id, provider] : identities) {
    if (provider != to_string(schema::ModelProvider::OPENAI)) throw RizurodezValueError(std::string(kDataStoreProviderError));
  }
}

// An absent or null value becomes an empty object, so callers can merge it or build an entry on it
// either way; any other non-object value throws instead of being dropped.
Json extra_params_of(const NativeTool& tool) {
  const Json* extra = tool.json_arg(Key::EXTRA_PARAMS);
  if (extra == nullptr || extra->is_null()) return Json::object();
  if (!extra->is_object()) throw RizurodezTypeError("'extra_params' object is not a mapping");
  return *extra;
}

// A token counts only when non-empty, OAuth credentials only when the pointer is non-null, and a
// function only when it holds a target; `_format_native_tool` leaves an unset authorization out of
// the MCP entry.
bool auth_is_set(const schema::MCPConnectorAuth& auth) {
  if (const auto* token = std::get_if<vorn_core::SecretString>(&auth)) return !token->empty();
  if (const auto* credentials = std::get_if<std::shared_ptr<schema::OAuthCredentials>>(&auth)) {
    return *credentials != nullptr;
  }
  if (const auto* function = std::get_if<schema::AccessTokenFunction>(&auth)) return static_cast<bool>(*function);
  return static_cast<bool>(std::get<schema::AccessTokenFunctionWithKwargs>(auth));
}

// How a message names the MCP tool of a request entry: "MCP connector 'drive'".
std::string mcp_tool_named(const Json& entry) {
  // A missing or non-string label still yields a message; the presence of the connector-id key
  // alone picks "connector" over "server".
  const auto label = entry.find(Key::SERVER_LABEL);
  const std::string name = label != entry.end() && label->is_string() ? label->get<std::string>() : "";
  return std::string(entry.contains(Key::CONNECTOR_ID) ? "MCP connector " : "MCP server ") + pystyle::repr(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Data stores and deprecated switches

void OpenAILMInvoker::_handle_deprecated_features() {
  // The tool is added only when none of that type exists, so repeated `_build_config` calls do not
  // add duplicates. Because this runs first in `_build_config`, the tool is formatted in the same
  // pass.
  if (image_generation_) {
    _logger().warning(
        "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
        "`NativeTool.image_generation()` to the `tools` parameter instead.");
    if (!_has_native_tool(NativeToolType::IMAGE_GENERATION)) mutable_native_tools().push_back(NativeTool::image_generation());
  }
  // All of `data_stores_` goes into one data-store tool; when a data-store native tool already
  // exists, the list adds nothing to the fragment.
  if (!data_stores_.empty()) {
    _logger().warning(
        "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
        "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.");
    if (!_has_native_tool(NativeToolType::DATA_STORE)) mutable_native_tools().push_back(NativeTool::data_store(data_stores_));
  }
}

// Only data-store tools are checked. `_build_config` runs this after the deprecated conversion, so
// stores that came from `data_stores_` are checked too.
void OpenAILMInvoker::_validate_config() const {
  for (const auto& tool : native_tools()) {
    if (tool.type == NativeToolType::DATA_STORE) check_store_providers(data_store_identities(tool));
  }
}

// `_validate_config` sees only native tools. Until `_handle_deprecated_features` has run, stores
// still held in `data_stores_` are checked here directly, so a wrong provider raises now rather
// than at the first build.
void OpenAILMInvoker::check_data_stores_before_registration() const {
  _validate_config();
  if (!data_stores_.empty() && !_has_native_tool(NativeToolType::DATA_STORE)) {
    for (const auto& store : data_stores_) {
      if (store.provider != to_string(schema::ModelProvider::OPENAI)) {
        throw RizurodezValueError(std::string(kDataStoreProviderError));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The fragment

void OpenAILMInvoker::_build_config() {
  // Order matters: the conversion adds tools, the check covers them, and the fragment is then
  // rebuilt from an empty object, so no key from an earlier build remains.
  _handle_deprecated_features();
  _validate_config();
  Json& fragment = mutable_builtin_config();
  fragment = Json::object();
  // Two tables are kept. The current one becomes the previous one, and a new empty table takes the
  // next generation number. A reference from the fragment just replaced still resolves in
  // `resolve_mcp_auth`; a reference from two builds ago does not.
  mcp_auth_previous_ = std::move(mcp_auth_current_);
  mcp_auth_current_ = McpAuthGeneration{.generation = ++mcp_auth_generation_, .entries = {}};

  // Function tools come first, then native tools; the tools key is left out when there are none.
  Json entries = Json::array();
  for (const auto& tool : tools()) entries.push_back(_format_tool(tool));
  for (const auto& tool : native_tools()) entries.push_back(_format_native_tool(tool));
  if (!entries.empty()) fragment[Key::TOOLS] = std::move(entries);

  // An empty schema counts as none.
  if (response_schema() && pystyle::truthy(*response_schema())) {
    // The schema goes in strict form under the text key.
    fragment[Key::TEXT] = _format_response_schema(*response_schema());
  }
  // The summary defaults to detailed, and thinking kwargs are copied over it, so a kwarg of that
  // name replaces the default. An effort set on `thinking()` is written last and wins over an
  // effort kwarg.
  if (thinking().enabled) {
    Json reasoning = Json::object();
    reasoning[Key::SUMMARY] = InputType::DETAILED;
    if (thinking().kwargs.is_object()) {
      for (const auto& [key, value] : thinking().kwargs.items()) reasoning[key] = value;
    }
    if (thinking().effort) reasoning[Key::EFFORT] = *thinking().effort;
    fragment[Key::REASONING] = std::move(reasoning);
  }
  // Asks the reply to include the code-interpreter call outputs only when that native tool is
  // configured.
  if (_has_native_tool(NativeToolType::CODE_INTERPRETER)) {
    fragment[Key::INCLUDE] = Json::array({InputType::CODE_INTERPRETER_CALL_OUTPUTS});
  }
}

// The description key is always present, as null when the tool has none; the input schema is
// passed unchanged as the parameters.
Json OpenAILMInvoker::_format_tool(const vorn_core::Tool& tool) const {
  Json entry = Json::object();
  entry[Key::TYPE] = InputType::FUNCTION;
  entry[Key::NAME] = tool.name;
  entry[Key::DESCRIPTION] = tool.description ? Json(*tool.description) : Json(nullptr);
  entry[Key::PARAMETERS] = tool.input_schema;
  return entry;
}

// Not const: registering an MCP authorization adds to the current generation's table.
Json OpenAILMInvoker::_format_native_tool(const NativeTool& tool) {
  // The value of one keyword argument in a tool entry.
  auto value_of = [this](const schema::NativeToolArg& arg) -> Json {
    if (const auto* json = std::get_if<Json>(&arg)) return *json;
    if (const auto* stores = std::get_if<std::vector<schema::AnyRecord>>(&arg)) {
      Json listed = Json::array();
      for (const auto& store : *stores) listed.push_back(store.to_json());
      return listed;
    }
    Json reference = Json::object();
    reference[kMcpAuthReference] = _register_mcp_auth(std::get<schema::MCPConnectorAuth>(arg));
    return reference;
  };
  // Each keyword argument is copied under its own name after the type is set.
  auto with_kwargs = [&](std::string_view type) {
    Json entry = Json::object();
    entry[Key::TYPE] = type;
    for (const auto& [name, arg] : tool.kwargs) entry[name] = value_of(arg);
    return entry;
  };

  switch (tool.type) {
    // A default container of type auto is added only when no container kwarg was given.
    case NativeToolType::CODE_INTERPRETER: {
      Json entry = with_kwargs(InputType::CODE_INTERPRETER);
      if (!entry.contains(Key::CONTAINER)) entry[Key::CONTAINER] = Json{{Key::TYPE, InputType::AUTO}};
      return entry;
    }
    // Only the ids go into the entry; providers were already checked by `_validate_config`. The
    // extra params are merged last, on top of the type and the id list.
    case NativeToolType::DATA_STORE: {
      Json extra = extra_params_of(tool);
      Json ids = Json::array();
      for (const auto& [id, provider] : data_store_identities(tool)) ids.push_back(id);
      Json entry = Json::object();
      entry[Key::TYPE] = InputType::FILE_SEARCH;
      entry[Key::VECTOR_STORE_IDS] = std::move(ids);
      for (const auto& [key, value] : extra.items()) entry[key] = value;
      return entry;
    }
    case NativeToolType::IMAGE_GENERATION:
      return with_kwargs(InputType::IMAGE_GENERATION);
    case NativeToolType::MCP_CONNECTOR:
    // The entry starts from the extra params, then the type and server label are written over
    // them. Mapped kwargs are renamed and copied only when set, truthy or non-empty, and approval
    // defaults to never when nothing supplied it.
    case NativeToolType::MCP_SERVER: {
      Json entry = extra_params_of(tool);
      entry[Key::TYPE] = InputType::MCP;
      const Json* name = tool.json_arg(Key::NAME);
      entry[Key::SERVER_LABEL] = name ? *name : Json(nullptr);
      for (const auto& [from, to] : MCP_TOOL_KEY_MAP()) {
        auto found = tool.kwargs.find(std::string(from));
        if (found == tool.kwargs.end()) continue;
        const auto& arg = found->second;
        // An unset authorization is not registered, so it neither reaches the entry nor takes a
        // reference slot.
        if (const auto* auth = std::get_if<schema::MCPConnectorAuth>(&arg)) {
          if (auth_is_set(*auth)) entry[to] = value_of(arg);
        } else if (const auto* json = std::get_if<Json>(&arg)) {
          if (pystyle::truthy(*json)) entry[to] = *json;
        } else {
          Json value = value_of(arg);
          if (!value.empty()) entry[to] = std::move(value);
        }
      }
      if (!entry.contains(Key::REQUIRE_APPROVAL)) entry[Key::REQUIRE_APPROVAL] = InputType::NEVER;
      return entry;
    }
    case NativeToolType::WEB_SEARCH:
      return with_kwargs(InputType::WEB_SEARCH);
    // Any other tool type is refused here rather than sent to the interface.
    default:
      throw RizurodezValueError("Unsupported native tool type: '" + std::string(to_string(tool.type)) +
                                "'. Remove the native tool or use a model that supports it.");
  }
}

// Each definition under the defs key goes through the optional-field handling, and then the root
// does. The format name comes from a string title, otherwise from the default name.
Json OpenAILMInvoker::_format_response_schema(const schema::ResponseSchema& response_schema) const {
  Json strict = response_schema;
  if (strict.contains(Key::DEFS) && strict[Key::DEFS].is_object()) {
    for (auto& [name, definition] : strict[Key::DEFS].items()) {
      definition = _handle_json_schema_optional_field(std::move(definition));
    }
  }
  strict = _handle_json_schema_optional_field(std::move(strict));
  const auto title = strict.find(Key::TITLE);
  Json name = title != strict.end() && title->is_string() ? *title : Json(kDefaultResponseSchemaName);

  Json format = Json::object();
  format[Key::TYPE] = InputType::JSON_SCHEMA;
  format[Key::NAME] = std::move(name);
  format[Key::STRICT] = true;
  format[Key::SCHEMA] = std::move(strict);
  return Json{{Key::FORMAT, std::move(format)}};
}

// ---------------------------------------------------------------------------------------
// MCP credentials

std::string OpenAILMInvoker::_register_mcp_auth(const schema::MCPConnectorAuth& auth) {
  // The reference is "<instance>:<generation>:<count before insertion>", so it is unique within a
  // generation. For example, the third authorization registered in generation 4 of instance 2 is
  // "2:4:2".
  std::string reference = std::to_string(mcp_auth_instance_) + ":" + std::to_string(mcp_auth_current_.generation) +
                          ":" + std::to_string(mcp_auth_current_.entries.size());
  mcp_auth_current_.entries.emplace(reference, auth);
  return reference;
}

// Looks in the current table, then the previous one. The generation number in each name keeps the
// two tables disjoint, so at most one of them matches.
boost::asio::awaitable<std::string> OpenAILMInvoker::resolve_mcp_auth(const Json& reference, const Json& auth_kwargs,
                                                                      const Json& tool_entry) const {
  const auto key = reference.find(kMcpAuthReference);
  if (!reference.is_object() || key == reference.end() || !key->is_string()) {
    throw RizurodezTypeError(
        "An MCP tool's authorization must be a token, OAuth credentials or a token function. Fix the MCP tool and "
        "retry.");
  }
  const std::string& name = key->get_ref<const std::string&>();
  const schema::MCPConnectorAuth* auth = nullptr;
  for (const auto* generation : {&mcp_auth_current_, &mcp_auth_previous_}) {
    if (auto found = generation->entries.find(name); found != generation->entries.end()) auth = &found->second;
  }
  // Reached for a reference older than the previous generation or one never registered.
  if (auth == nullptr) {
    throw RizurodezRuntimeError(
        "The MCP tool of this request was replaced while the request waited, so its authorization is gone. Send "
        "the request again.");
  }
  // Copied before the first suspension: a rebuild of the fragment may replace the table.
  schema::MCPConnectorAuth held = *auth;
  // A token is returned as is, and OAuth credentials are awaited for an access token. Both return
  // before `auth_kwargs` is looked at.
  if (const auto* token = std::get_if<vorn_core::SecretString>(&held)) co_return token->get_secret_value();
  if (const auto* credentials = std::get_if<std::shared_ptr<schema::OAuthCredentials>>(&held)) {
    co_return co_await (*credentials)->get_access_token();
  }
  // Only the function variants take keyword arguments, so the map's type is checked only here.
  if (!auth_kwargs.is_null() && !auth_kwargs.is_object()) {
    throw RizurodezTypeError(
        "`mcp_connector_auth_kwargs` must be a mapping. Pass a mapping of keyword arguments and retry.");
  }
  if (auto* function = std::get_if<schema::AccessTokenFunctionWithKwargs>(&held)) {
    // Named before the co_await: g++ 12 can destroy a temporary inside the expression twice.
    Json given = auth_kwargs.is_object() ? auth_kwargs : Json::object();
    auto fetching = (*function)(std::move(given));
    co_return co_await std::move(fetching);
  }
  // A function without arguments cannot take the map; dropping it would lose what the
  // caller meant for it.
  if (auth_kwargs.is_object() && !auth_kwargs.empty()) {
    throw RizurodezTypeError("The token function of the " + mcp_tool_named(tool_entry) +
                             " takes no arguments, but the request carries `mcp_connector_auth_kwargs`. Remove "
                             "`mcp_connector_auth_kwargs` or give the connector a token function that takes them, "
                             "and retry.");
  }
  // Any alternative not handled above is read as a function without arguments.
  schema::AccessTokenFunction function = std::get<schema::AccessTokenFunction>(held);
  co_return co_await function();
}

// The keyword-argument map is taken out of the config, so it is never sent on. Each MCP entry
// whose authorization is a truthy non-string, meaning a reference object, is resolved in entry
// order, one `co_await` at a time. A string authorization is left as given, and a config without a
// tools list comes back with only the map removed.
boost::asio::awaitable<Json> OpenAILMInvoker::_transform_mcp_connector_auth(Json config) {
  Json auth_kwargs = Json::object();
  if (auto found = config.find(Key::MCP_CONNECTOR_AUTH_KWARGS); found != config.end()) {
    auth_kwargs = *found;
    config.erase(found);
  }
  auto tools_entry = config.find(Key::TOOLS);
  if (tools_entry == config.end() || !tools_entry->is_array()) co_return config;
  Json& entries = *tools_entry;
  for (auto& entry : entries) {
    if (!entry.is_object() || !is_text(entry.value(std::string(Key::TYPE), Json()), InputType::MCP)) continue;
    auto authorization = entry.find(Key::AUTHORIZATION);
    if (authorization == entry.end() || authorization->is_string() || !pystyle::truthy(*authorization)) continue;
    std::string token = co_await resolve_mcp_auth(*authorization, auth_kwargs, entry);
    entry[Key::AUTHORIZATION] = std::move(token);
  }
  co_return config;
}

}  // namespace vorn_rizurodez::lm_invoker
