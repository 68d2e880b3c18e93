/*
 * Checks how NativeTool is built, parsed and displayed. Each builder sets a NativeToolType and
 * fills the ordered kwargs map, whose values are JSON except for typed slots read through
 * data_stores() and auth(). Simple builders copy their settings flat. Structured builders keep
 * fixed keys and put any other options under extra_params. The text and JSON forms hide
 * credential-like keys and parts of URLs, while json_arg still returns the raw value.
 * from_str_or_dict accepts a type name or a map with a type key.
 */
#include "vorn_rizurodez/schema/native_tool.hpp"

#include <gtest/gtest.h>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/credentials.hpp"
#include "support/error_message.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezValueError;

// The entry names of `kwargs`, in order.
std::vector<std::string> keys_of(const NativeTool& tool) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : tool.kwargs) keys.push_back(name);
  return keys;
}

// Returns the JSON value under key, or a marker string when json_arg gives null. The marker makes
// a missing key, or a non-JSON slot, compare unequal to any expected JSON.
Json json_of(const NativeTool& tool, std::string_view key) {
  const Json* value = tool.json_arg(key);
  return value ? *value : Json("<not json>");
}

// A provider-side store as the data-store builder receives it: a record it does not examine.
struct Store {
  std::string id;
  std::string to_string() const { return "Store(id=" + pystyle::repr(id) + ")"; }
};
// When a whole data_store tool is dumped, this overload turns each typed store into an object
// holding its id.
void to_json(Json& j, const Store& store) { j = Json{{"id", store.id}}; }

// The same settings object goes to all three builders, and each must keep both keys at top level,
// in the order given. With no argument a builder gives an empty map. A JSON array in place of an
// object is refused with RizurodezValueError.
TEST(NativeTool, SimpleBuildersKeepTheirArgumentsFlat) {
  const Json settings = {{"search_context_size", "high"}, {"user_location", {{"country", "NO"}}}};
  const std::vector<std::pair<NativeTool, NativeToolType>> cases = {
      {NativeTool::code_interpreter(settings), NativeToolType::CODE_INTERPRETER},
      {NativeTool::image_generation(settings), NativeToolType::IMAGE_GENERATION},
      {NativeTool::web_search(settings), NativeToolType::WEB_SEARCH},
  };
  for (const auto& [tool, type] : cases) {
    EXPECT_EQ(tool.type, type);
    EXPECT_EQ(keys_of(tool), (std::vector<std::string>{"search_context_size", "user_location"}));
    EXPECT_EQ(json_of(tool, "user_location"), settings["user_location"]);
  }
  EXPECT_TRUE(NativeTool::web_search().kwargs.empty());
  EXPECT_TRUE(NativeTool::code_interpreter().kwargs.empty());
  EXPECT_TRUE(NativeTool::image_generation().kwargs.empty());
  EXPECT_THROW(NativeTool::web_search(Json::array()), RizurodezValueError);
}

TEST(NativeTool, StructuredBuildersNestExtraArgumentsUnderExtraParams) {
  // Even with only url and name given, the map holds all four keys in a fixed order, with
  // allowed_tools as null and extra_params as an empty object.
  auto server = NativeTool::mcp_server("https://mcp.example.com/sse", "docs");
  EXPECT_EQ(server.type, NativeToolType::MCP_SERVER);
  EXPECT_EQ(keys_of(server), (std::vector<std::string>{"url", "name", "allowed_tools", "extra_params"}));
  EXPECT_EQ(json_of(server, "url"), "https://mcp.example.com/sse");
  EXPECT_TRUE(json_of(server, "allowed_tools").is_null());
  EXPECT_EQ(json_of(server, "extra_params"), Json::object());

  // Extra options go inside extra_params, never into the top-level kwargs, which is why json_arg
  // finds no require_approval key.
  auto limited = NativeTool::mcp_server("u", "n", std::vector<std::string>{"search"}, {{"require_approval", "never"}});
  EXPECT_EQ(json_of(limited, "allowed_tools"), Json::array({"search"}));
  EXPECT_EQ(json_of(limited, "extra_params"), (Json{{"require_approval", "never"}}));
  EXPECT_EQ(limited.json_arg("require_approval"), nullptr);

  // data_store keeps its stores as typed values rather than JSON. They are read back through
  // data_stores() and get_if, and become JSON only through the to_json overload above.
  auto stores = NativeTool::data_store(std::vector<Store>{{"vs_1"}}, {{"max_num_results", 5}});
  EXPECT_EQ(stores.type, NativeToolType::DATA_STORE);
  EXPECT_EQ(keys_of(stores), (std::vector<std::string>{"data_stores", "extra_params"}));
  ASSERT_NE(stores.data_stores(), nullptr);
  ASSERT_EQ(stores.data_stores()->size(), 1u);
  ASSERT_NE(stores.data_stores()->front().get_if<Store>(), nullptr);
  EXPECT_EQ(stores.data_stores()->front().get_if<Store>()->id, "vs_1");
  EXPECT_EQ(json_of(stores, "extra_params"), (Json{{"max_num_results", 5}}));
  // The text form prints each store through the store's own to_string.
  EXPECT_EQ(NativeTool::data_store(std::vector<Store>{{"vs_1"}}).to_string(),
            "NativeTool(type=<NativeToolType.DATA_STORE: 'data_store'>, kwargs={'data_stores': [Store(id='vs_1')], "
            "'extra_params': {}})");
  EXPECT_EQ(Json(stores).dump(),
            R"({"type":"data_store","kwargs":{"data_stores":[{"id":"vs_1"}],"extra_params":{"max_num_results":5}}})");
}

// The auth slot holds whichever form was passed: a secret string, a shared OAuth credentials
// pointer or a token-fetching function. Without one, auth() returns null while the key stays
// present as JSON null, so every form gives the same key list.
TEST(NativeTool, ConnectorKeepsEachFormOfAuthentication) {
  auto oauth = std::make_shared<OAuthCredentials>(OAuthCredentials::Options{.client_id = vorn_core::SecretString("id"),
                                                                            .client_secret = vorn_core::SecretString("cs"),
                                                                            .refresh_token = vorn_core::SecretString("rt")});
  // An AccessTokenFunction returns an awaitable string, which lets the token be fetched
  // asynchronously.
  AccessTokenFunction fetch = []() -> boost::asio::awaitable<std::string> { co_return "fresh"; };

  auto with_token = NativeTool::mcp_connector("connector_drive", "drive", vorn_core::SecretString("tok"));
  auto with_oauth = NativeTool::mcp_connector("connector_drive", "drive", oauth);
  auto with_function = NativeTool::mcp_connector("connector_drive", "drive", fetch);
  auto without = NativeTool::mcp_connector("connector_drive", "drive");

  EXPECT_EQ(keys_of(with_token), (std::vector<std::string>{"connector_id", "name", "auth", "extra_params"}));
  EXPECT_EQ(std::get<vorn_core::SecretString>(*with_token.auth()).get_secret_value(), "tok");
  // The stored pointer compares equal to the one passed in, so the connector shares that
  // credentials object.
  EXPECT_EQ(std::get<std::shared_ptr<OAuthCredentials>>(*with_oauth.auth()), oauth);
  EXPECT_TRUE(std::holds_alternative<AccessTokenFunction>(*with_function.auth()));
  EXPECT_EQ(without.auth(), nullptr);
  EXPECT_TRUE(json_of(without, "auth").is_null());
  EXPECT_EQ(keys_of(without), keys_of(with_token));
}

// A secret can arrive as the auth argument, under a key of a parsed map, or inside nested request
// headers. It must appear in neither the text form nor the JSON form. A parsed auth string still
// yields its real value through auth().
TEST(NativeTool, CredentialsAreMaskedInTextAndJson) {
  auto connector = NativeTool::mcp_connector("c1", "drive", vorn_core::SecretString("tok-123"),
                                             {{"headers", {{"Authorization", "Bearer abc"}, {"X-Trace", "t1"}}}});
  // In a parsed map, a string under auth becomes a secret string, and api_key is masked by its
  // name alone.
  auto parsed = NativeTool::from_str_or_dict(Json{{"type", "mcp_connector"}, {"auth", "tok-456"}, {"api_key", "k-789"}});

  for (const NativeTool& tool : {connector, parsed}) {
    const std::string text = tool.to_string();
    const std::string dumped = Json(tool).dump();
    for (const char* secret : {"tok-123", "tok-456", "k-789", "abc"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(dumped.find(secret), std::string::npos) << dumped;
    }
  }
  // Inside the nested headers Authorization is masked, while X-Trace is shown as given.
  EXPECT_EQ(connector.to_string(),
            "NativeTool(type=<NativeToolType.MCP_CONNECTOR: 'mcp_connector'>, kwargs={'connector_id': 'c1', "
            "'name': 'drive', 'auth': '**********', 'extra_params': {'headers': {'Authorization': '**********', "
            "'X-Trace': 't1'}}})");
  EXPECT_EQ(Json(parsed).dump(),
            R"({"type":"mcp_connector","kwargs":{"auth":"**********","api_key":"**********"}})");
  EXPECT_EQ(std::get<vorn_core::SecretString>(*parsed.auth()).get_secret_value(), "tok-456");
}

// Masking depends only on the key name. It ignores case and snake, camel or dash style, and
// applies at any depth. Names that merely contain such a word in another sense, like max_tokens,
// author or access_key_id, stay visible.
TEST(NativeTool, SettingsNamedLikeCredentialsAreMaskedAndOthersShown) {
  struct Case {
    std::string name;
    bool is_masked;
  };
  const Case cases[] = {
      {"private_key", true},        {"privateKey", true},         {"PRIVATE-KEY", true},
      {"privatekey", true},         {"api_key", true},            {"X-Goog-Api-Key", true},
      {"Ocp-Apim-Subscription-Key", true}, {"aws_secret_access_key", true}, {"signing_key", true},
      {"client_secret", true},      {"clientSecret", true},       {"secret", true},
      {"token", true},              {"accessToken", true},        {"OAuthToken", true},
      {"session_token", true},      {"db_password", true},        {"passphrase", true},
      {"credentials", true},        {"service_account_credential", true}, {"Proxy-Authorization", true},
      {"Set-Cookie", true},         {"auth", true},               {"oauth", true},
      {"max_tokens", false},        {"max_output_tokens", false}, {"key", false},
      {"prompt_cache_key", false},  {"access_key_id", false},     {"author", false},
      {"authority", false},         {"token_count", false},       {"search_context_size", false},
  };
  for (const auto& [name, is_masked] : cases) {
    // Each name is placed twice, at top level and inside nested.list[0], so the rule is also
    // checked for maps held inside arrays.
    const NativeTool tool = NativeTool::web_search({{name, "v-1"}, {"nested", {{"list", {{{name, "v-2"}}}}}}});
    const Json shown = Json(tool)["kwargs"];
    const std::string text = tool.to_string();
    EXPECT_EQ(shown[name], is_masked ? "**********" : "v-1") << name;
    EXPECT_EQ(shown["nested"]["list"][0][name], is_masked ? "**********" : "v-2") << name;
    EXPECT_EQ(text.find("v-1") == std::string::npos, is_masked) << text;
    EXPECT_EQ(json_of(tool, name), "v-1") << name;  // what requests are built from
  }
}

// URL-looking values are rewritten only in the shown forms: user info becomes ***, and the query
// and fragment are dropped. A value with a scheme but no //, with // but no scheme, or with an
// unclosed bracket is replaced whole by ***. Long paths, free text containing @ and plain text
// stay as they are.
TEST(NativeTool, UrlsInSettingsAreShownAsMessagesShowThem) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"https://user:PW@mcp.example.com/sse", "https://***@mcp.example.com/sse"},
      {"https://mcp.example.com/sse?api_key=PW#PW", "https://mcp.example.com/sse"},
      {"postgres://svc:PW@db.internal:5432/x", "postgres://***@db.internal:5432/x"},
      {"https:user:PW@mcp.example.com/sse", "***"},
      {"//user:PW@mcp.example.com/sse", "***"},
      {"https://[::1/x?PW", "***"},
      {"https://mcp.example.com/" + std::string(60, 'p') + "/sse", "https://mcp.example.com/" + std::string(60, 'p') + "/sse"},
      {"owner: ops@example.com", "owner: ops@example.com"},
      {"plain text", "plain text"},
  };
  for (const auto& [value, shown] : cases) {
    // The same value is also placed in a list under extra_params, which shows that the rewriting
    // reaches nested arrays.
    const NativeTool server = NativeTool::mcp_server(value, "docs", std::nullopt, {{"mirrors", {value}}});
    const Json dumped = Json(server)["kwargs"];
    EXPECT_EQ(dumped["url"], shown) << value;
    EXPECT_EQ(dumped["extra_params"]["mirrors"][0], shown) << value;
    EXPECT_EQ(server.to_string().find("PW"), std::string::npos) << server.to_string();
    EXPECT_EQ(json_of(server, "url"), value);  // what requests are built from
  }
  // When a URL has both user info and a token query, only ***@ plus the host and path is shown.
  EXPECT_EQ(NativeTool::mcp_server("https://user:PW@mcp.example.com/sse?token=PW", "docs").to_string(),
            "NativeTool(type=<NativeToolType.MCP_SERVER: 'mcp_server'>, kwargs={'url': 'https://***@mcp.example.com/sse', "
            "'name': 'docs', 'allowed_tools': None, 'extra_params': {}})");
}

// A Skill record, when given, supplies id, type and version and overrides the matching options,
// while the options' kwargs still go to extra_params. Without a record, both skill_id and type_
// must be non-empty, and a missing version is stored as null.
TEST(NativeTool, SkillIdentityComesFromTheRecordOrFromBothIdAndType) {
  Skill record({.id = "skill_rec", .provider = "anthropic", .skill_type = "custom", .version = "3"});
  auto from_record = NativeTool::skill(record, {.skill_id = "ignored", .type_ = "ignored", .version = "9",
                                                .kwargs = {{"beta", true}}});
  EXPECT_EQ(from_record.type, NativeToolType::SKILL);
  EXPECT_EQ(keys_of(from_record), (std::vector<std::string>{"skill_id", "type", "version", "extra_params"}));
  EXPECT_EQ(json_of(from_record, "skill_id"), "skill_rec");
  EXPECT_EQ(json_of(from_record, "type"), "custom");
  EXPECT_EQ(json_of(from_record, "version"), "3");
  EXPECT_EQ(json_of(from_record, "extra_params"), (Json{{"beta", true}}));

  auto from_ids = NativeTool::skill(std::nullopt, {.skill_id = "s1", .type_ = "anthropic"});
  EXPECT_EQ(json_of(from_ids, "skill_id"), "s1");
  EXPECT_TRUE(json_of(from_ids, "version").is_null());

  const std::string expected =
      "Either skill or both skill_id and type_ must be provided. Provide at least one template and retry.";
  // Each entry lacks one or both identifiers or has one of them empty, so every entry must fail
  // with the same message.
  const std::vector<NativeTool::SkillOptions> incomplete = {
      {}, {.skill_id = "s1"}, {.type_ = "custom"}, {.skill_id = "", .type_ = "custom"}, {.skill_id = "s1", .type_ = ""}};
  for (const auto& options : incomplete) {
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { NativeTool::skill(std::nullopt, options); }), expected);
  }
}

// An empty list of stores is refused when the tool is built, with RizurodezValueError.
TEST(NativeTool, DataStoreNeedsAtLeastOneStore) {
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { NativeTool::data_store(std::vector<Store>{}); }),
            "The `data_store` native tool must have at least one data store. Provide at least one data store and "
            "retry.");
}

// A bare name gives a tool with no kwargs. A map gives kwargs holding the map's other keys,
// without type, in the map's order.
TEST(NativeTool, FromStrOrDictTakesANameOrAMapAsItStands) {
  auto named = NativeTool::from_str_or_dict("web_search");
  EXPECT_EQ(named.type, NativeToolType::WEB_SEARCH);
  EXPECT_TRUE(named.kwargs.empty());
  EXPECT_EQ(NativeTool::from_str_or_dict(to_string(NativeToolType::SKILL)).type, NativeToolType::SKILL);

  const Json config = {{"type", "mcp_server"}, {"url", "https://h/sse"}, {"name", "docs"}};
  auto mapped = NativeTool::from_str_or_dict(config);
  EXPECT_EQ(mapped.type, NativeToolType::MCP_SERVER);
  EXPECT_EQ(keys_of(mapped), (std::vector<std::string>{"url", "name"}));
  // Reading type from the map must not remove it from the caller's object.
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config["type"], "mcp_server");

  // Parsing a map does not run the builder's store check, so a data_store with no stores is
  // accepted and its kwargs stay empty.
  auto bare_store = NativeTool::from_str_or_dict(Json{{"type", "data_store"}});
  EXPECT_EQ(bare_store.type, NativeToolType::DATA_STORE);
  EXPECT_TRUE(bare_store.kwargs.empty());
}

// A missing type, whether the map is empty or has only other keys, raises RizurodezValueError with
// a fixed message. Type names match only in their exact lowercase form, so WEB_SEARCH, Web_Search,
// an unknown name and a non-string type each raise vorn_core::ValueError.
TEST(NativeTool, FromStrOrDictRefusesMissingOrUnknownTypes) {
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { NativeTool::from_str_or_dict(Json::object()); }),
            "Missing the 'type' key in the native tool configuration. Add the 'type' key and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { NativeTool::from_str_or_dict(Json{{"name", "x"}}); }),
            "Missing the 'type' key in the native tool configuration. Add the 'type' key and retry.");
  for (const Json& unknown : {Json("WEB_SEARCH"), Json("browser"), Json{{"type", "Web_Search"}}, Json{{"type", 3}}}) {
    EXPECT_THROW(NativeTool::from_str_or_dict(unknown), vorn_core::ValueError) << unknown.dump();
  }
}

// Tools built without arguments each get their own map, so an entry added to one must not appear
// in the other.
TEST(NativeTool, ToolsBuiltWithoutArgumentsDoNotShareTheirMaps) {
  auto first = NativeTool::code_interpreter();
  auto second = NativeTool::code_interpreter();
  first.kwargs.emplace("container", Json("auto"));
  EXPECT_TRUE(second.kwargs.empty());
}

}  // namespace
}  // namespace vorn_rizurodez::schema
