#pragma once
// Defines the native tool schema: a tool that the model provider runs on its own side
// (code interpreter, image generation, web search, search over data stores, a remote MCP
// server or connector, a provider skill), described without reference to any provider.
//
//   auto search = NativeTool::web_search({{"search_context_size", "high"}});
//   auto docs = NativeTool::mcp_server("https://mcp.example.com", "docs", {{"search"}});
//   auto drive = NativeTool::mcp_connector("connector_drive", "drive", vorn_core::SecretString(token));
//   AccessTokenFunction fetch = []() -> boost::asio::awaitable<std::string> { co_return co_await vault_token(); };
//   auto mail = NativeTool::mcp_connector("connector_gmail", "mail", fetch);
//   // Given each request's "mcp_connector_auth_kwargs" (hyperparameters or defaults), {} without one:
//   AccessTokenFunctionWithKwargs per_user = [](Json auth_kwargs) -> boost::asio::awaitable<std::string> {
//     co_return co_await token_for(auth_kwargs.value("user", ""));
//   };
//   auto calendar = NativeTool::mcp_connector("connector_googlecalendar", "calendar", per_user);
//   auto skill = NativeTool::skill(std::nullopt, {.skill_id = "skill_1", .type_ = "custom"});
//   auto stores = NativeTool::data_store(std::vector{AttachmentStore(...)});
//   auto tool = NativeTool::from_str_or_dict("code_interpreter");
//
// Layouts of `kwargs`, in insertion order:
//   code_interpreter, image_generation, web_search: the extra arguments themselves, flat;
//   data_store:    "data_stores", "extra_params";
//   mcp_server:    "url", "name", "allowed_tools", "extra_params";
//   mcp_connector: "connector_id", "name", "auth", "extra_params";
//   skill:         "skill_id", "type", "version", "extra_params".
// "extra_params" is always there (an empty map when no extra arguments were given), and an
// absent named argument keeps its key with null.
//
// Credentials never show: the text form, the JSON form and anything logged from them mask
// the connector's authentication and every setting whose name marks it as a credential
// (keys, tokens, secrets, passwords, credentials, cookies, authorization), and show every
// URL as redact_url does (user information masked, query and fragment dropped). Both
// forms are for display only: invokers build their requests from `kwargs` as given.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/schema/any_record.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/skill.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

class OAuthCredentials;

namespace native_tool {
// Defines valid keys in native tool.
struct Key {
  static constexpr std::string_view ALLOWED_TOOLS = "allowed_tools";
  static constexpr std::string_view AUTH = "auth";
  static constexpr std::string_view CONNECTOR_ID = "connector_id";
  static constexpr std::string_view DATA_STORES = "data_stores";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view SKILL_ID = "skill_id";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view VERSION = "version";
};
}  // namespace native_tool

// Returns a current access token; called by the invoker each time it builds a request.
using AccessTokenFunction = std::function<boost::asio::awaitable<std::string>()>;
// The same, given the request's "mcp_connector_auth_kwargs" map (an empty map when the
// request has none), so that one connector can fetch a token per user, tenant and so on.
using AccessTokenFunctionWithKwargs = std::function<boost::asio::awaitable<std::string>(Json auth_kwargs)>;

// The authentication of an MCP connector: a static access token, OAuth credentials (shared,
// as they refresh their token in place), or a function that returns a token, with or
// without the request's "mcp_connector_auth_kwargs". A request that carries a non-empty map
// for a function that takes none fails before it is sent (RizurodezTypeError), so the map
// is never dropped unseen.
using MCPConnectorAuth = std::variant<vorn_core::SecretString, std::shared_ptr<OAuthCredentials>, AccessTokenFunction,
                                      AccessTokenFunctionWithKwargs>;

// One keyword argument of a native tool. Plain settings are JSON; the stores of a data-store
// tool (AttachmentStore records, held by value) and the authentication of an MCP connector
// keep their own types.
using NativeToolArg = std::variant<Json, std::vector<AnyRecord>, MCPConnectorAuth>;

// Keyword arguments by name, in insertion order.
using NativeToolKwargs = nlohmann::ordered_map<std::string, NativeToolArg>;

// The keyword-only arguments of NativeTool::skill.
struct NativeToolSkillOptions {
  std::optional<std::string> skill_id;
  std::optional<std::string> type_;
  std::optional<std::string> version;
  Json kwargs = Json::object();  // additional provider-specific parameters
};

class NativeTool {
 public:
  using SkillOptions = NativeToolSkillOptions;

  NativeTool(NativeToolType type, NativeToolKwargs kwargs = {});

  NativeToolType type;      // the type of the native tool
  NativeToolKwargs kwargs;  // the additional keyword arguments of the native tool

  // Every builder takes its extra keyword arguments as a JSON map (RizurodezValueError
  // when it is not a map).
  static NativeTool code_interpreter(Json kwargs = Json::object());
  // RizurodezValueError when `data_stores` is empty. The stores are not examined; an
  // invoker reads them back with `data_stores()` and `AnyRecord::get_if<AttachmentStore>()`.
  static NativeTool data_store(std::vector<AnyRecord> data_stores, Json kwargs = Json::object());
  template <class Store>
    requires(!std::same_as<Store, AnyRecord>)
  static NativeTool data_store(std::vector<Store> data_stores, Json kwargs = Json::object()) {
    std::vector<AnyRecord> held;
    held.reserve(data_stores.size());
    for (Store& store : data_stores) held.emplace_back(std::move(store));
    return data_store(std::move(held), std::move(kwargs));
  }
  static NativeTool image_generation(Json kwargs = Json::object());
  static NativeTool mcp_server(std::string url, std::string name,
                               std::optional<std::vector<std::string>> allowed_tools = std::nullopt,
                               Json kwargs = Json::object());
  static NativeTool mcp_connector(std::string connector_id, std::string name,
                                  std::optional<MCPConnectorAuth> auth = std::nullopt, Json kwargs = Json::object());
  // The identity comes from `skill` when given (the options' id, type and version are then
  // ignored), else from the options' `skill_id` and `type_`, which must both be non-empty.
  static NativeTool skill(std::optional<Skill> skill, SkillOptions options = {});
  static NativeTool web_search(Json kwargs = Json::object());

  // A bare type name, or a map with a "type" entry whose other entries become `kwargs` as
  // they stand (no builder runs). A text "auth" entry is kept as a secret.
  static NativeTool from_str_or_dict(std::string_view data);
  static NativeTool from_str_or_dict(const char* data) { return from_str_or_dict(std::string_view(data)); }
  static NativeTool from_str_or_dict(const std::string& data) { return from_str_or_dict(std::string_view(data)); }
  static NativeTool from_str_or_dict(const Json& data);

  // The entry `key` when it is a JSON value, else nullptr (absent, or a typed entry).
  const Json* json_arg(std::string_view key) const;
  // The stores of a data-store tool, or nullptr.
  const std::vector<AnyRecord>* data_stores() const;
  // The authentication of an MCP connector, or nullptr when there is none.
  const MCPConnectorAuth* auth() const;

  // NativeTool(type=<NativeToolType.WEB_SEARCH: 'web_search'>, kwargs={...}), credentials masked.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const NativeTool& tool);
inline std::string repr(const NativeTool& tool) { return tool.to_string(); }

// {"type": ..., "kwargs": {...}} with credentials masked; data stores in their JSON form.
void to_json(Json& j, const NativeTool& tool);

}  // namespace vorn_rizurodez::schema
