// The request fragment every call carries (tools, native tools, structured output,
// reasoning, include), MCP credentials resolved per request, and what reaches the wire:
// request bodies, token counts, retries and time limits.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "invoker_fixture.hpp"
#include "support/error_message.hpp"
#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"
#include "vorn_rizurodez/schema/credentials.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using namespace std::chrono_literals;
using Peer = vorn_test::OpenAILMInvokerTestPeer;
using schema::Message;
using schema::NativeTool;
using vorn_test::FakeReply;

vorn_core::Tool weather_tool() {
  return vorn_core::Tool::from_function("weather", "Weather of a city.",
                                        Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                        [](Json) { return Json("sunny"); });
}

// Each case pairs invoker options with the exact JSON the request fragment should dump to.
// Comparing dumps makes key order part of the expectation. An empty expected string marks the one
// case whose tool order is checked instead of its whole text.
TEST(OpenAIRequestFragment, CarriesToolsFormatReasoningAndIncludeOnlyWhenAsked) {
  struct Case {
    OpenAILMInvoker::Options options;
    std::string fragment;
  };
  std::vector<Case> cases;
  // With default options the fragment is an empty object, so nothing optional is sent unless it
  // was asked for.
  cases.push_back({{}, "{}"});
  cases.push_back({{.tools = {weather_tool()}},
                   R"({"tools":[{"type":"function","name":"weather","description":"Weather of a city.",)"
                   R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}]})"});
  // A tool given as the plain string "code_interpreter" becomes the native entry with an automatic
  // container. It also adds the include entry that asks for the interpreter's outputs.
  cases.push_back({{.tools = {std::string("code_interpreter")}},
                   R"({"tools":[{"type":"code_interpreter","container":{"type":"auto"}}],)"
                   R"("include":["code_interpreter_call.outputs"]})"});
  // Function tools come first, whatever the order given.
  cases.push_back({{.tools = {NativeTool::web_search(), weather_tool()}}, ""});
  // A bare true turns reasoning on with the summary set to "detailed".
  cases.push_back({{.thinking = true}, R"({"reasoning":{"summary":"detailed"}})"});
  // A summary in kwargs replaces the "detailed" default.
  cases.push_back({{.thinking = Json{{"kwargs", {{"summary", "auto"}}}}}, R"({"reasoning":{"summary":"auto"}})"});
  // Worked case: the top-level effort "high" wins over the kwargs effort "low". The extra key x
  // passes through, and the summary keeps its default. The keys come out as summary, effort, x.
  cases.push_back({{.thinking = Json{{"effort", "high"}, {"kwargs", {{"effort", "low"}, {"x", 1}}}}},
                   R"({"reasoning":{"summary":"detailed","effort":"high","x":1}})"});
  // enabled false drops the whole reasoning entry, even though an effort is given.
  cases.push_back({{.thinking = Json{{"enabled", false}, {"effort", "high"}}}, "{}"});
  // An empty response schema adds no text format.
  cases.push_back({{.response_schema = Json::object()}, "{}"});
  // The model name is set on a copy inside an immediately invoked lambda, so the case table itself
  // is never changed.
  for (auto& [options, fragment] : cases) {
    auto built = OpenAILMInvoker::create([&] {
      auto copy = options;
      copy.model_name = "gpt-5";
      return copy;
    }());
    // Sentinel branch: web_search was listed first, yet the function tool must come out at index
    // 0.
    if (fragment.empty()) {
      const Json& tools = Peer(*built).builtin_config()["tools"];
      ASSERT_EQ(tools.size(), 2u);
      EXPECT_EQ(tools[0]["type"], "function");
      EXPECT_EQ(tools[1]["type"], "web_search");
    } else {
      EXPECT_EQ(Peer(*built).builtin_config().dump(), fragment);
    }
  }
}

// The schema holds three kinds of property. city is nullable with a default, place refers into
// $defs, and inline is an object written in place. These show which parts the strict conversion
// rewrites and which it leaves alone.
TEST(OpenAIRequestFragment, ResponseSchemaIsSentStrictWithItsTitleAsName) {
  const Json schema = Json::parse(R"({
    "title": "Answer", "type": "object",
    "properties": {
      "city": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "place": {"$ref": "#/$defs/Place"},
      "inline": {"type": "object", "properties": {"a": {"type": "string"}}}
    },
    "$defs": {"Place": {"type": "object", "properties": {"zip": {"anyOf": [{"type": "string"}, {"type": "null"}]}}}}
  })");
  auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5", .response_schema = schema});
  const Json& format = Peer(*invoker).builtin_config()["text"]["format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["name"], "Answer");
  EXPECT_EQ(format["strict"], true);
  const Json& sent = format["schema"];
  // required lists every top-level property in declared order, including city, which had a
  // default.
  EXPECT_EQ(sent["required"].dump(), R"(["city","place","inline"])");
  EXPECT_EQ(sent["additionalProperties"], false);
  // The nullable anyOf collapses to its non-null branch, and the default is dropped.
  EXPECT_EQ(sent["properties"]["city"].dump(), R"({"type":"string"})");
  // Definitions under $defs are made strict as well: zip is required and extra properties are
  // refused.
  EXPECT_EQ(sent["$defs"]["Place"]["required"].dump(), R"(["zip"])");
  EXPECT_EQ(sent["$defs"]["Place"]["additionalProperties"], false);
  // Objects written inline in a property are sent as given.
  EXPECT_FALSE(sent["properties"]["inline"].contains("additionalProperties"));
  // The caller's schema is not changed.
  EXPECT_TRUE(invoker->response_schema()->at("properties").at("city").contains("anyOf"));

  // The interface needs a name: a schema without a title gets a fixed one.
  auto untitled = OpenAILMInvoker::create(
      {.model_name = "gpt-5", .response_schema = Json{{"type", "object"}, {"properties", Json::object()}}});
  // The fallback name is the fixed string "response_schema".
  EXPECT_EQ(Peer(*untitled).builtin_config()["text"]["format"]["name"], "response_schema");
}

TEST(OpenAIRequestFragment, NativeToolEntries) {
  struct Case {
    schema::LMTool tool;
    std::string entry;
  };
  // Worked entries: code_interpreter defaults its container to auto but keeps an explicit null or
  // string. data_store lists its stores' ids in order and appends extra kwargs, while an explicit
  // vector_store_ids kwarg replaces them. An MCP server defaults require_approval to never and
  // omits an empty allowed_tools list. When kwargs are given, their keys come first and
  // require_approval from them wins, but their type and server_label are overwritten by the fixed
  // values.
  const std::vector<Case> cases{
      {NativeTool::code_interpreter(), R"({"type":"code_interpreter","container":{"type":"auto"}})"},
      {NativeTool::code_interpreter({{"container", nullptr}}), R"({"type":"code_interpreter","container":null})"},
      {NativeTool::code_interpreter({{"container", "cntr_1"}}), R"({"type":"code_interpreter","container":"cntr_1"})"},
      {NativeTool::data_store(std::vector{schema::AttachmentStore({.id = "vs_1", .provider = "openai"}),
                                          schema::AttachmentStore({.id = "vs_2", .provider = "openai"})},
                              {{"max_num_results", 3}}),
       R"({"type":"file_search","vector_store_ids":["vs_1","vs_2"],"max_num_results":3})"},
      {NativeTool::data_store(std::vector{schema::AttachmentStore({.id = "vs_1", .provider = "openai"})},
                              {{"vector_store_ids", {"vs_x"}}}),
       R"({"type":"file_search","vector_store_ids":["vs_x"]})"},
      {NativeTool::image_generation({{"size", "1024x1024"}}), R"({"type":"image_generation","size":"1024x1024"})"},
      {NativeTool::web_search({{"search_context_size", "high"}}), R"({"type":"web_search","search_context_size":"high"})"},
      {NativeTool::mcp_server("https://mcp.example.com", "docs"),
       R"({"type":"mcp","server_label":"docs","server_url":"https://mcp.example.com","require_approval":"never"})"},
      {NativeTool::mcp_server("https://mcp.example.com", "docs", std::vector<std::string>{}),
       R"({"type":"mcp","server_label":"docs","server_url":"https://mcp.example.com","require_approval":"never"})"},
      {NativeTool::mcp_server("https://mcp.example.com", "docs", std::vector<std::string>{"a", "b"},
                              {{"require_approval", "always"}, {"type", "x"}, {"server_label", "y"}}),
       R"({"require_approval":"always","type":"mcp","server_label":"docs","server_url":"https://mcp.example.com",)"
       R"("allowed_tools":["a","b"]})"},
      {NativeTool::mcp_connector("connector_drive", "drive"),
       R"({"type":"mcp","server_label":"drive","connector_id":"connector_drive","require_approval":"never"})"},
      // A map with a top-level require_approval is not an extra parameter.
      {Json{{"type", "mcp_server"}, {"url", "https://m"}, {"name", "n"}, {"require_approval", "always"}},
       R"({"type":"mcp","server_label":"n","server_url":"https://m","require_approval":"never"})"},
  };
  // Each tool is configured alone, so its entry is always at index 0.
  for (const auto& [tool, entry] : cases) {
    auto invoker = OpenAILMInvoker::create({.model_name = "gpt-5", .tools = {tool}});
    EXPECT_EQ(Peer(*invoker).builtin_config()["tools"][0].dump(), entry);
  }
}

// ---------------------------------------------------------------------------------------
// MCP credentials

class TokenServer {
 public:
  // Each POST to /token returns a token numbered by the refresh count, valid for 3600 seconds. The
  // token text therefore shows how many refreshes have happened.
  TokenServer() {
    server.on("POST", "/token", [this](const vorn_test::RecordedRequest&) {
      return FakeReply::json({{"access_token", "oauth-" + std::to_string(++refreshes)}, {"expires_in", 3600}});
    });
  }
  // The refresh settings read the fake clock's wall time, so the test can move past expiry without
  // waiting.
  std::shared_ptr<schema::OAuthCredentials> credentials(vorn_core::FakeClock& clock) {
    return std::make_shared<schema::OAuthCredentials>(
        schema::OAuthCredentials::Options{.client_id = vorn_core::SecretString("id"),
                                          .client_secret = vorn_core::SecretString("secret"),
                                          .refresh_token = vorn_core::SecretString("refresh")},
        schema::OAuthRefreshSettings{.token_url = server.url("/token"), .clock = &clock.wall()});
  }
  vorn_test::FakeServer server;
  std::atomic<int> refreshes{0};
};

// Four MCP tools use four kinds of credential. They are a static token, OAuth credentials, a token
// function taking keyword arguments, and a server whose authorization comes as a plain extra
// parameter.
TEST(OpenAIMcpCredentials, EveryRequestCarriesACurrentTokenAndNoCredentialIsStored) {
  vorn_test::ResponsesServer responses;
  TokenServer tokens;
  vorn_core::FakeClock clock;
  int calls = 0;
  std::vector<Json> received;  // what the token function was given, request by request
  // The function records the auth kwargs it receives and returns "fn-" plus its call count. This
  // shows that it runs once per request.
  schema::AccessTokenFunctionWithKwargs token_function =
      [&calls, &received](Json auth_kwargs) -> boost::asio::awaitable<std::string> {
    received.push_back(std::move(auth_kwargs));
    co_return "fn-" + std::to_string(++calls);
  };
  auto invoker = responses.invoker({.tools = {
      NativeTool::mcp_connector("connector_dropbox", "static", schema::MCPConnectorAuth(vorn_core::SecretString("static-token"))),
      NativeTool::mcp_connector("connector_gmail", "oauth", schema::MCPConnectorAuth(tokens.credentials(clock))),
      NativeTool::mcp_connector("connector_googledrive", "fn", schema::MCPConnectorAuth(token_function)),
      NativeTool::mcp_server("https://mcp.example.com", "server", std::nullopt,
                             {{"authorization", "plain"}}),
  }});
  // The stored fragment must hold none of the resolved secrets, only what is needed to resolve
  // them later. "plain" is left out because it is an ordinary extra parameter.
  const std::string stored = Peer(*invoker).builtin_config().dump();
  for (const char* secret : {"static-token", "oauth-", "fn-"}) EXPECT_EQ(stored.find(secret), std::string::npos);

  // Collects each tool entry's authorization from the last request body, with null where an entry
  // has none.
  auto authorizations = [&] {
    std::vector<Json> found;
    const Json body = responses.last_body();
    for (const auto& entry : body["tools"]) found.push_back(entry.value("authorization", Json()));
    return Json(found).dump();
  };
  InvokeOptions call;
  // The map travels in the call's hyperparameters and is handed to the token function.
  call.hyperparameters = Json{{"mcp_connector_auth_kwargs", {{"user", "u1"}}}};
  vorn_test::run(invoker->invoke("Hi", call));
  // First call: the static token as given, oauth-1 from the first refresh, fn-1 from the first
  // function call, and plain unchanged.
  EXPECT_EQ(authorizations(), R"(["static-token","oauth-1","fn-1","plain"])");
  // The auth kwargs map is consumed and never forwarded as a request parameter.
  EXPECT_FALSE(responses.last_body().contains("mcp_connector_auth_kwargs"));
  EXPECT_EQ(received, (std::vector<Json>{Json{{"user", "u1"}}}));

  // Within the token's lifetime the same token; after it a refreshed one.
  vorn_test::run(invoker->invoke("Hi"));
  // Without moving the clock, oauth-1 is still within its 3600 seconds and is reused. The function
  // runs again and gives fn-2.
  EXPECT_EQ(authorizations(), R"(["static-token","oauth-1","fn-2","plain"])");
  // Two hours is past the 3600-second lifetime, so the next request refreshes and gets oauth-2.
  clock.advance(2h);
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_EQ(authorizations(), R"(["static-token","oauth-2","fn-3","plain"])");
  // Resolving tokens for requests leaves the stored fragment exactly as it was.
  EXPECT_EQ(Peer(*invoker).builtin_config().dump(), stored);
  EXPECT_EQ(received.at(1), Json::object());  // a request without the map gives an empty one

  // Counting resolves the credentials the same way and leaves "include" out.
  EXPECT_EQ(vorn_test::run(invoker->count_input_tokens("Hi")), 42);
  const Json counted = responses.requests_to("/v1/responses/input_tokens").back().json();
  std::vector<Json> counted_authorizations;
  for (const auto& entry : counted["tools"]) counted_authorizations.push_back(entry.value("authorization", Json()));
  EXPECT_EQ(Json(counted_authorizations).dump(), R"(["static-token","oauth-2","fn-4","plain"])");
}

// The first connector's token function replaces the tool list while its own request is still
// resolving tokens. The request must still carry both entries with their tokens.
TEST(OpenAIMcpCredentials, ARebuildWhileTokensResolveLeavesTheRequestWhole) {
  vorn_test::ResponsesServer responses;
  // Both are declared before the token function so it can capture them by reference. They are
  // filled in before the first invoke.
  std::shared_ptr<OpenAILMInvoker> invoker;
  std::unique_ptr<std::vector<schema::LMTool>> tools;
  schema::AccessTokenFunction rebuilding = [&]() -> boost::asio::awaitable<std::string> {
    // The tools are set again from the same list that the invoker was created with.
    invoker->set_tools(*tools);  // the fragment this request copied is replaced meanwhile
    co_return "a-token";
  };
  schema::AccessTokenFunction plain = []() -> boost::asio::awaitable<std::string> { co_return "b-token"; };
  tools = std::make_unique<std::vector<schema::LMTool>>(std::vector<schema::LMTool>{
      NativeTool::mcp_connector("connector_gmail", "a", schema::MCPConnectorAuth(rebuilding)),
      NativeTool::mcp_connector("connector_dropbox", "b", schema::MCPConnectorAuth(plain))});
  invoker = responses.invoker({.tools = *tools});
  vorn_test::run(invoker->invoke("Hi"));
  const Json body = responses.last_body();
  EXPECT_EQ(body["tools"][0]["authorization"], "a-token");
  EXPECT_EQ(body["tools"][1]["authorization"], "b-token");
  vorn_test::run(invoker->invoke("Again"));
  // After a call that rebuilt the fragment, the next request still has exactly two tool entries.
  EXPECT_EQ(responses.last_body()["tools"].size(), 2u);
}

// Auth kwargs in the defaults with no MCP tool configured are dropped. The body holds only the
// fixed keys.
TEST(OpenAIMcpCredentials, AuthKeywordArgumentsWithoutToolsAreDropped) {
  vorn_test::ResponsesServer responses;
  auto invoker = responses.invoker({.default_hyperparameters = Json{{"mcp_connector_auth_kwargs", {{"u", 1}}}}});
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_EQ(responses.last_body().dump(),
            R"({"model":"gpt-test","input":[{"role":"user","content":[{"type":"input_text","text":"Hi"}]}],"stream":false})");
}

// A token function without arguments serves requests without the map; a map it cannot take
// stops the call before anything is sent, and so does a map that is not a mapping.
TEST(OpenAIMcpCredentials, ATokenFunctionWithoutArgumentsAndTheRequestsAuthKeywordArguments) {
  // The message names the connector by its label, 'mail'.
  const std::string no_arguments =
      "The token function of the MCP connector 'mail' takes no arguments, but the request carries "
      "`mcp_connector_auth_kwargs`. Remove `mcp_connector_auth_kwargs` or give the connector a token function that "
      "takes them, and retry.";
  const std::string not_a_mapping =
      "`mcp_connector_auth_kwargs` must be a mapping. Pass a mapping of keyword arguments and retry.";
  struct Case {
    const char* name;
    std::optional<Json> defaults;
    std::optional<Json> call;
    std::string error;  // empty: the request carries the token
  };
  // A function without arguments accepts no map or an empty map. A non-empty map, from the call or
  // from the defaults, is a type error. A string in place of a mapping gets its own message.
  const std::vector<Case> cases = {
      {"no map", std::nullopt, std::nullopt, ""},
      {"an empty map", std::nullopt, Json{{"mcp_connector_auth_kwargs", Json::object()}}, ""},
      {"a map in the call", std::nullopt, Json{{"mcp_connector_auth_kwargs", {{"user", "u1"}}}}, no_arguments},
      {"a map in the defaults", Json{{"mcp_connector_auth_kwargs", {{"user", "u1"}}}}, std::nullopt, no_arguments},
      {"not a mapping", std::nullopt, Json{{"mcp_connector_auth_kwargs", "u1"}}, not_a_mapping},
  };
  schema::AccessTokenFunction plain = []() -> boost::asio::awaitable<std::string> { co_return "plain-token"; };
  for (const auto& c : cases) {
    // A fresh server per case makes the requests().empty() check cover only that case.
    vorn_test::ResponsesServer responses;
    auto invoker = responses.invoker({.default_hyperparameters = c.defaults,
                                      .tools = {NativeTool::mcp_connector("connector_gmail", "mail", plain)}});
    InvokeOptions call;
    call.hyperparameters = c.call;
    if (c.error.empty()) {
      vorn_test::run(invoker->invoke("Hi", call));
      EXPECT_EQ(responses.last_body()["tools"][0]["authorization"], "plain-token") << c.name;
      EXPECT_FALSE(responses.last_body().contains("mcp_connector_auth_kwargs")) << c.name;
      continue;
    }
    // message_of captures the text of the RizurodezTypeError thrown by the call.
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezTypeError>([&] { vorn_test::run(invoker->invoke("Hi", call)); }),
              c.error)
        << c.name;
    // The check fails before anything is sent, so the server saw no request.
    EXPECT_TRUE(responses.server.requests().empty()) << c.name;
  }
}

TEST(OpenAIMcpCredentials, FailingTokenFunctionStopsTheCallBeforeAnyRequest) {
  vorn_test::ResponsesServer responses;
  // The co_return after the throw makes the lambda a coroutine. The throw therefore happens when
  // the token is awaited.
  schema::AccessTokenFunction failing = []() -> boost::asio::awaitable<std::string> {
    throw exceptions::RizurodezValueError("no token");
    co_return "";
  };
  auto invoker = responses.invoker({.tools = {NativeTool::mcp_connector("connector_gmail", "mail", schema::MCPConnectorAuth(failing))}});
  // The token function's own exception type reaches the caller unchanged.
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::RizurodezValueError);
  EXPECT_TRUE(responses.server.requests().empty());
}

// ---------------------------------------------------------------------------------------
// The wire

TEST(OpenAIRequestWire, CreateCarriesTheConfigurationAndCountLeavesIncludeOut) {
  vorn_test::ResponsesServer responses;
  auto invoker = responses.invoker({.tools = {std::string("code_interpreter")}, .thinking = true});
  InvokeOptions call;
  call.hyperparameters = Json{{"temperature", 0.5}};
  vorn_test::run(invoker->invoke("Hi", call));
  Json body = responses.last_body();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The fixed keys come first, then the fragment's tools, reasoning and include, and the call's
  // hyperparameters last.
  EXPECT_EQ(Json(keys).dump(), R"(["model","input","stream","tools","reasoning","include","temperature"])");

  EXPECT_EQ(vorn_test::run(invoker->count_input_tokens("Hi")), 42);
  keys.clear();
  const Json counted = responses.last_body();
  for (const auto& [key, value] : counted.items()) keys.push_back(key);
  // The count body drops stream and include. It has no temperature because the count call was made
  // without hyperparameters.
  EXPECT_EQ(Json(keys).dump(), R"(["model","input","tools","reasoning"])");
}

TEST(OpenAIRequestWire, ConfigurationMayNotReplaceTheFixedParameters) {
  vorn_test::ResponsesServer responses;
  auto invoker = responses.invoker();
  // Each fixed key given as a hyperparameter must raise ProviderInvalidArgsError whose message
  // quotes that key.
  for (const char* key : {"model", "input", "stream"}) {
    InvokeOptions call;
    call.hyperparameters = Json{{key, "x"}};
    try {
      vorn_test::run(invoker->invoke("Hi", call));
      // Reached only if the invoke succeeded, which counts as a failure for that key.
      ADD_FAILURE() << key;
    } catch (const exceptions::ProviderInvalidArgsError& error) {
      EXPECT_NE(std::string(error.what()).find(std::string("'") + key + "'"), std::string::npos) << error.what();
    }
  }
  // All three rejections happen before any request is sent.
  EXPECT_TRUE(responses.server.requests().empty());
}

TEST(OpenAIRequestWire, RateLimitIsRetriedAfterTheHintedWait) {
  vorn_test::ResponsesServer responses;
  std::atomic<int> attempts{0};
  responses.server.on("POST", "/v1/responses", [&attempts](const vorn_test::RecordedRequest&) {
    // The first attempt gets a 429 with retry-after 1, and later attempts get the success fixture.
    if (++attempts == 1) {
      return FakeReply::json({{"error", {{"message", "Rate limit reached"}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}},
                             429)
          .with_header("retry-after", "1");
    }
    return FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json");
  });
  vorn_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.timeout = 10.0;
  // A zero base delay with jitter off leaves the retry-after header as the only source of the
  // wait.
  retry.base_delay = 0.0;
  retry.jitter = false;
  auto invoker = responses.invoker({.retry_config = retry});
  const auto start = std::chrono::steady_clock::now();
  auto output = vorn_test::run(invoker->invoke("Hi"));
  // 900 ms, not the full second, leaves slack for timer precision while still proving the hint was
  // honoured.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // max_retries 1 gives exactly two attempts: the 429 and the success.
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_FALSE(output.outputs.empty());

  // Without retries the failure reaches the caller as the package's rate-limit error.
  attempts = 0;
  auto once = responses.invoker();
  EXPECT_THROW(vorn_test::run(once->invoke("Hi")), exceptions::ProviderRateLimitError);
}

TEST(OpenAIRequestWire, SlowReplyEndsWithTheInvokerTimeout) {
  vorn_test::ResponsesServer responses;
  responses.server.on("POST", "/v1/responses",
                      FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json").after(3s));
  // The timeout is given as a JSON retry config, and the client receives the same 0.3 seconds.
  auto invoker = responses.invoker({.retry_config = Json{{"timeout", 0.3}}});
  EXPECT_EQ(Peer(*invoker).client_kwargs()["timeout"], 0.3);
  const auto start = std::chrono::steady_clock::now();
  // The attempt's time limit and the client's read limit are the same; either may fire first.
  bool timed_out = false;
  try {
    vorn_test::run(invoker->invoke("Hi"));
  } catch (const vorn_core::TimeoutErrorKind&) {
    timed_out = true;
  } catch (const exceptions::APITimeoutError&) {
    timed_out = true;
  }
  EXPECT_TRUE(timed_out);
  // Ending well under the reply's 3 s delay shows the limit cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(OpenAIRequestWire, EphemeralClientServesOneCall) {
  vorn_test::ResponsesServer responses;
  // No HTTP client is given, so each call uses its own client.
  auto invoker = OpenAILMInvoker::create(
      {.model_name = "gpt-test", .api_key = vorn_test::kTestKey, .base_url = responses.base_url()});
  vorn_test::run(invoker->invoke("Hi"));
  vorn_test::run(invoker->invoke("Again"));
  EXPECT_EQ(responses.server.requests().size(), 2u);
  // Two calls made two requests, and no connection is left open after them.
  EXPECT_TRUE(responses.server.wait_for_open_connections_at_most(0));
}

TEST(OpenAIRequestWire, EphemeralStreamedCallClosesItsClientAfterTheLastEventOrAFailure) {
  vorn_test::ResponsesServer responses;
  // A call with an event emitter takes the streamed path, which the stream flag in the body
  // confirms.
  responses.server.on("POST", "/v1/responses", FakeReply::sse({vorn_test::openai_fixture("stream_text.sse")}));
  auto invoker = OpenAILMInvoker::create(
      {.model_name = "gpt-test", .api_key = vorn_test::kTestKey, .base_url = responses.base_url()});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  auto output = vorn_test::run(invoker->invoke("Hi", call));
  EXPECT_EQ(recorded->joined_values("response"), "Héllo, wörld 🌍");
  EXPECT_EQ(responses.last_body()["stream"], true);
  EXPECT_FALSE(output.outputs.empty());
  EXPECT_TRUE(responses.server.wait_for_open_connections_at_most(0));

  // The same invoker is reused with a cut stream. Its client must close after the connection error
  // as well.
  responses.server.on("POST", "/v1/responses", FakeReply::sse({vorn_test::openai_fixture("streams/truncated.sse")}));
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi", call)), exceptions::APIConnectionError);
  EXPECT_TRUE(responses.server.wait_for_open_connections_at_most(0));
}

TEST(AzureRequestWire, DeploymentIsTheModelOnTheResourceEndpoint) {
  vorn_test::FakeServer server;
  server.on("POST", "/openai/v1/responses",
            FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));
  // The endpoint already ends in /openai/v1, so the request goes to /openai/v1/responses.
  auto invoker = AzureOpenAILMInvoker::create({.azure_endpoint = server.url("/openai/v1"),
                                               .azure_deployment = "my-deployment",
                                               .api_key = "azure-key"});
  auto output = vorn_test::run(invoker->invoke("Hi"));
  EXPECT_FALSE(output.outputs.empty());
  auto request = server.last_request();
  EXPECT_EQ(request.path, "/openai/v1/responses");
  EXPECT_EQ(request.header("authorization"), "Bearer azure-key");
  // The deployment name is sent as the model, and the API key goes out as a bearer token.
  EXPECT_EQ(request.json()["model"], "my-deployment");
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
