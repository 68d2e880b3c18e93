/*
 * Drives the Responses side of AsyncOpenAI against a loopback FakeServer and checks both what
 * reaches the wire and what comes back. Each test registers canned replies by method and path,
 * then builds a client from OpenAIClientOptions that point at that server. It runs the call to
 * completion with vorn_test::run, then inspects the recorded request or the raised error. Failures
 * surface as RawProviderError, which is read through type_name, status_code, body, headers and
 * attribute. Streams are pulled with next() until it yields nothing, and saw_terminal_event then
 * tells whether the stream reached its terminal event.
 */
#include "provider_clients/openai/async_openai.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_server.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "support/test_data.hpp"

namespace provider_clients::openai {
namespace {

using namespace std::chrono_literals;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_test::FakeReply;
using vorn_test::FakeServer;

// The rate-limit test searches error text for this key to show that the raised message does not
// repeat it.
constexpr const char* kKey = "sk-test-5ecret-key";


// Points the client at the server's "/v1" base with the fixed key. The timeout stays unset unless
// a caller passes one, so only the timeout test bounds a call. The one-shot transport keeps a
// connection from being pooled past the io_context of a single run.
OpenAIClientOptions options_for(const FakeServer& server, std::optional<double> timeout = std::nullopt) {
  OpenAIClientOptions options;
  options.api_key = kKey;
  options.base_url = server.url("/v1");
  options.timeout = timeout;
  // Each vorn_test::run has its own io_context: no pooled connection may outlive it.
  options.http_client = std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
  return options;
}

// Mixes a user message, a function call and its output, plus tools, reasoning and include. This
// lets the create test check that every top-level key is sent unchanged.
Json request_body() {
  // Tool-call arguments travel as JSON text, exactly as the invoker wrote them.
  return Json::parse(R"({
    "model": "gpt-4.1",
    "input": [
      {"role": "user", "content": [{"type": "input_text", "text": "Weather in Paris?"}]},
      {"type": "function_call", "call_id": "call_1", "name": "get_weather", "arguments": "{\"city\": \"Paris\", \"unit\": \"°C\"}"},
      {"type": "function_call_output", "call_id": "call_1", "output": "18"}
    ],
    "stream": false,
    "instructions": "Be brief.",
    "tools": [{"type": "function", "name": "get_weather", "parameters": {"type": "object"}, "strict": true}],
    "reasoning": {"effort": "low", "summary": "auto"},
    "include": ["reasoning.encrypted_content"]
  })");
}

// Runs call and returns the RawProviderError it throws. Any other exception propagates to the
// test. A call that throws nothing ends in a runtime_error, so the test fails instead of reading
// an empty error.
RawProviderError raw_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const RawProviderError& error) {
    return error;
  }
  throw std::runtime_error("no raw provider error was raised");
}

// organization, project and default_headers become the openai-organization, openai-project and
// X-Trace headers. The recorded request is looked up by lowercase header name.
TEST(AsyncOpenAI, CreateSendsTheBodyAsGivenWithTransportHeaders) {
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));
  auto options = options_for(server);
  options.organization = "org-1";
  options.project = "proj-1";
  options.default_headers.set("X-Trace", "t-1");
  AsyncOpenAI client(std::move(options));

  const Json reply = vorn_test::run(client.responses.create(request_body()));

  EXPECT_EQ(reply, Json::parse(vorn_test::openai_fixture("response_text.json")));
  const auto sent = server.last_request();
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("openai-organization"), "org-1");
  EXPECT_EQ(sent.header("openai-project"), "proj-1");
  EXPECT_EQ(sent.header("x-trace"), "t-1");
  const Json body = sent.json();
  const Json expected = request_body();
  // Equal size plus a match on every expected key means the client neither added nor dropped a
  // top-level field.
  ASSERT_EQ(body.size(), expected.size());
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(body.at(key), value) << key;
  // The arguments stay JSON text, degree sign included, and are not reparsed into an object on the
  // way out.
  EXPECT_EQ(body["input"][1]["arguments"], R"({"city": "Paris", "unit": "°C"})");
}

// The body as it came, for a caller that reads it itself; read_reply reads it as create does.
TEST(AsyncOpenAI, CreateBodyGivesTheReplyAsItCameWithTheErrorsOfCreate) {
  const std::string text = vorn_test::openai_fixture("response_text.json");
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::text(text, 200, "application/json"));
  AsyncOpenAI client(options_for(server));

  // create_body hands back the reply text untouched. Parsing that text with read_reply must equal
  // what create returns, and both calls must have sent identical request bodies.
  const std::string body = vorn_test::run(client.responses.create_body(request_body()));

  EXPECT_EQ(body, text);
  EXPECT_EQ(Responses::read_reply(body), vorn_test::run(client.responses.create(request_body())));
  EXPECT_EQ(server.requests().at(0).json(), server.requests().at(1).json());
  // A non-object, truncated JSON and text that is not JSON are each refused by read_reply as
  // openai.APIConnectionError.
  for (const std::string bad : {"[1]", "{\"output\": ", "not json"}) {
    EXPECT_EQ(raw_error_of([&] { Responses::read_reply(bad); }).type_name(), "openai.APIConnectionError") << bad;
  }
  // stream:true is refused with std::invalid_argument before any request is made, just as create
  // refuses it.
  EXPECT_THROW(vorn_test::run(client.responses.create_body(Json{{"model", "m"}, {"stream", true}})), std::invalid_argument);

  FakeServer refusing;
  refusing.on("POST", "/v1/responses", FakeReply::text(R"({"error":{"message":"Invalid."}})", 400, "application/json"));
  AsyncOpenAI refused(options_for(refusing));
  // An HTTP 400 reply to create_body raises openai.BadRequestError carrying the status.
  const auto error = raw_error_of([&] { vorn_test::run(refused.responses.create_body(request_body())); });
  EXPECT_EQ(error.type_name(), "openai.BadRequestError");
  EXPECT_EQ(error.status_code(), 400);
}

// With no http_client in its options the client makes its own pooling transport. As a result,
// three calls on two paths share one accepted connection.
TEST(AsyncOpenAI, OwnTransportKeepsOneConnectionAcrossCalls) {
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::json({{"id", "r"}}));
  server.on("POST", "/v1/responses/input_tokens", FakeReply::json({{"input_tokens", 3}}));
  Json body = {{"model", "m"}, {"input", "hi"}};
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    OpenAIClientOptions options;
    options.api_key = kKey;
    // The trailing slash in "/v1/" still yields the path "/v1/responses/input_tokens" for the
    // second request.
    options.base_url = server.url("/v1/");
    AsyncOpenAI client(std::move(options));  // dies before this coroutine's io_context
    co_await client.responses.create(body);
    co_await client.responses.input_tokens.count(body);
    co_await client.responses.create(body);
  });
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(server.requests().at(1).path, "/v1/responses/input_tokens");
}

TEST(AsyncOpenAI, InputTokenCountPostsToItsOwnPath) {
  FakeServer server;
  server.on("POST", "/v1/responses/input_tokens",
            FakeReply::json({{"object", "response.input_tokens"}, {"input_tokens", 42}}));
  AsyncOpenAI client(options_for(server));
  Json body = {{"model", "gpt-4.1"}, {"input", "Hello"}, {"reasoning", {{"effort", "low"}}}};

  // count posts the body unchanged, reasoning included, to its own path and returns the parsed
  // reply.
  const Json reply = vorn_test::run(client.responses.input_tokens.count(body));

  EXPECT_EQ(reply["input_tokens"], 42);
  EXPECT_EQ(server.last_request().json(), body);
}

TEST(AsyncOpenAI, RefusesBodiesThatAreNotPlainRequests) {
  FakeServer server;
  AsyncOpenAI client(options_for(server));
  // A non-object body, stream:true, or a string body for count is refused with
  // std::invalid_argument. None of these reaches the server, as the empty request list shows.
  EXPECT_THROW(vorn_test::run(client.responses.create(Json::array())), std::invalid_argument);
  EXPECT_THROW(vorn_test::run(client.responses.create(Json{{"model", "m"}, {"stream", true}})), std::invalid_argument);
  EXPECT_THROW(vorn_test::run(client.responses.input_tokens.count(Json("text"))), std::invalid_argument);
  EXPECT_TRUE(server.requests().empty());
}

// The key may come from OPENAI_API_KEY only for OpenAI's own endpoint; any other server
// gets the key it was given or none.
TEST(AsyncOpenAI, KeyFallsBackToTheEnvironmentOnlyForTheDefaultEndpoint) {
  const auto certificate = vorn_test::make_test_certificate("api.openai.com");
  FakeServer secure({.tls = certificate});
  secure.on("POST", "/v1/responses", FakeReply::json({{"id", "r"}}));
  secure.on("POST", "/openai/v1/responses", FakeReply::json({{"id", "r"}}));
  FakeServer plain;
  plain.on("POST", "/v1/responses", FakeReply::json({{"id", "r"}}));
  plain.on("POST", "/openai/v1/responses", FakeReply::json({{"id", "r"}}));

  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::string base_url;
    const char* environment;
    std::optional<std::string> authorization;  // nothing: no header
  };
  // authorization holds the expected header, or nullopt for none. Trailing slashes still name the
  // default endpoint. An empty api_key counts as unset, so the variable is read instead. Any other
  // base URL sends only a key that was given.
  const std::vector<Case> cases = {
      {"default endpoint reads the variable", std::nullopt, "https://api.openai.com/v1", "sk-env", "Bearer sk-env"},
      {"trailing slashes still name it", std::nullopt, "https://api.openai.com/v1//", "sk-env", "Bearer sk-env"},
      {"a given key wins", "sk-arg", "https://api.openai.com/v1", "sk-env", "Bearer sk-arg"},
      {"an empty key counts as none", "", "https://api.openai.com/v1", "sk-env", "Bearer sk-env"},
      {"other endpoint never reads it", std::nullopt, plain.url("/v1"), "sk-env", std::nullopt},
      {"other endpoint with a key", "sk-arg", plain.url("/v1"), "sk-env", "Bearer sk-arg"},
      {"Azure-style endpoint", "az-key", plain.url("/openai/v1"), "sk-env", "Bearer az-key"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Sets OPENAI_API_KEY for this case only; the variable is reset when the case's scope ends.
    vorn_test::ScopedEnv variable("OPENAI_API_KEY", test_case.environment);
    const bool is_secure = test_case.base_url.starts_with("https://api.openai.com");
    vorn_net::ClientOptions transport_options;
    transport_options.tls.extra_ca_pem = certificate.certificate_pem;
    transport_options.lifecycle = vorn_net::Lifecycle::one_shot;
    if (is_secure) transport_options.resolver = vorn_net::loopback_resolver(secure.port());
    OpenAIClientOptions options;
    options.api_key = test_case.api_key;
    options.base_url = test_case.base_url;
    options.http_client = std::make_shared<vorn_net::HttpClient>(transport_options);
    AsyncOpenAI client(std::move(options));
    Json body = {{"model", "m"}, {"input", "hi"}};
    vorn_test::run(client.responses.create(body));

    const auto sent = (is_secure ? secure : plain).last_request();
    EXPECT_EQ(sent.header("authorization"), test_case.authorization);
    EXPECT_TRUE(sent.path.ends_with("/v1/responses")) << sent.path;
    // A base URL that carries a path prefix keeps that prefix in front of "/responses".
    if (test_case.base_url.ends_with("/openai/v1")) {
      EXPECT_EQ(sent.path, "/openai/v1/responses");
    }
  }
}

TEST(AsyncOpenAI, DefaultEndpointWithoutAnyKeyFailsAtConstruction) {
  vorn_test::ScopedEnv variable("OPENAI_API_KEY", nullptr);
  OpenAIClientOptions options;
  // With no key, no variable and the default base URL, construction itself raises
  // openai.OpenAIError. The error has no response because no request was ever made.
  const auto error = raw_error_of([&] { AsyncOpenAI client(std::move(options)); });
  EXPECT_EQ(error.type_name(), "openai.OpenAIError");
  EXPECT_FALSE(error.has_response());
}

// Cuts text into consecutive pieces of size bytes, and the last piece may be shorter. For example,
// "abcdefg" with size 3 gives "abc", "def", "g". Small sizes split multibyte UTF-8 characters
// across pieces, and the stream reader must rejoin them.
std::vector<std::string> split_every(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

TEST(AsyncOpenAI, StreamReadsTypedEventsHoweverTheBytesAreSplit) {
  const std::string transcript = vorn_test::openai_fixture("stream_text.sse");
  // The sizes run from one byte up to the whole transcript. Each size must produce the same ten
  // event types and the same joined delta text.
  for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{61}, transcript.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(size) + " bytes");
    FakeServer server;
    server.on("POST", "/v1/responses", FakeReply::sse(split_every(transcript, size)));
    AsyncOpenAI client(options_for(server));
    Json body = {{"model", "gpt-4.1"}, {"input", "hi"}, {"stream", false}, {"store", false}};

    std::vector<std::string> types;
    std::string text;
    Json last;
    bool saw_terminal = false;
    vorn_test::run([&]() -> boost::asio::awaitable<void> {
      auto events = co_await client.responses.create_stream(body);
      // next() yields an optional event; an empty one ends the loop.
      while (auto event = co_await events.next()) {
        types.push_back((*event)["type"].get<std::string>());
        if (types.back() == "response.output_text.delta") text += (*event)["delta"].get<std::string>();
        last = *event;
      }
      saw_terminal = events.saw_terminal_event();
    });

    EXPECT_EQ(types, (std::vector<std::string>{
                         "response.created", "response.in_progress", "response.output_item.added",
                         "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
                         "response.output_text.done", "response.content_part.done", "response.output_item.done",
                         "response.completed"}));
    EXPECT_EQ(text, "Héllo, wörld 🌍");
    EXPECT_EQ(last["response"]["usage"]["total_tokens"], 18);
    EXPECT_TRUE(saw_terminal);
    const auto sent = server.last_request();
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
    // The body's stream:false is sent as stream:true, the accept header becomes text/event-stream,
    // and every other key goes out as given.
    EXPECT_EQ(sent.json(), (Json{{"model", "gpt-4.1"}, {"input", "hi"}, {"stream", true}, {"store", false}}));
  }
}

TEST(AsyncOpenAI, StreamEndingWithoutTerminalEventIsReportedNotRaised) {
  const std::string transcript = vorn_test::openai_fixture("stream_text.sse");
  // Keeps everything before the output_text.done event: created, in_progress, output_item.added,
  // content_part.added and two deltas. The appended delta then makes seven events in all.
  const std::string cut = transcript.substr(0, transcript.find("event: response.output_text.done"));
  FakeServer server;
  // The last block also names no event: its type comes from the data.
  server.on("POST", "/v1/responses",
            FakeReply::sse({cut, "data: {\"type\":\"response.output_text.delta\",\"delta\":\"!\"}\n\n"}));
  AsyncOpenAI client(options_for(server));
  Json body = {{"model", "m"}, {"input", "hi"}};

  std::size_t count = 0;
  // saw_terminal starts true, so a false result must come from the stream itself.
  bool saw_terminal = true;
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    auto events = co_await client.responses.create_stream(body);
    while (auto event = co_await events.next()) ++count;
    saw_terminal = events.saw_terminal_event();
  });
  // The cut stream ends quietly rather than raising, and only saw_terminal_event reports that it
  // was incomplete.
  EXPECT_EQ(count, 7u);
  EXPECT_FALSE(saw_terminal);
}

TEST(AsyncOpenAI, MalformedStreamsAreConnectionErrors) {
  // Event data that is not valid JSON, and a plain JSON reply where a stream was asked for, both
  // raise openai.APIConnectionError.
  const std::vector<std::pair<const char*, FakeReply>> cases = {
      {"data that is not JSON", FakeReply::sse({"event: response.created\ndata: {\"type\":\n\n"})},
      {"a JSON reply instead of a stream", FakeReply::json({{"id", "r"}})},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    FakeServer server;
    server.on("POST", "/v1/responses", reply);
    AsyncOpenAI client(options_for(server));
    Json body = {{"model", "m"}, {"input", "hi"}};
    const auto error = raw_error_of([&] {
      vorn_test::run([&]() -> boost::asio::awaitable<void> {
        auto events = co_await client.responses.create_stream(body);
        while (co_await events.next()) {
        }
      });
    });
    EXPECT_EQ(error.type_name(), "openai.APIConnectionError");
  }
}

TEST(AsyncOpenAI, FailingStatusesBecomeNamedRawErrors) {
  struct Case {
    int status;
    std::string body;
    std::string type_name;
  };
  // 400, 401, 404 and 503 map to named errors. A status with no mapping, such as 418, falls back
  // to openai.APIStatusError. Each case is run both plain and streamed.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"Invalid 'input'.","type":"invalid_request_error","param":"input","code":null}})",
       "openai.BadRequestError"},
      {401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","code":"invalid_api_key"}})",
       "openai.AuthenticationError"},
      {404, R"({"error":{"message":"The model 'x' does not exist","type":"invalid_request_error","code":"model_not_found"}})",
       "openai.NotFoundError"},
      {418, "teapot", "openai.APIStatusError"},
      {503, "upstream unavailable", "openai.InternalServerError"},
  };
  for (const auto& test_case : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(test_case.status) + (streamed ? " streamed" : " plain"));
      FakeServer server;
      server.on("POST", "/v1/responses", FakeReply::text(test_case.body, test_case.status, "application/json"));
      AsyncOpenAI client(options_for(server));
      Json body = {{"model", "m"}, {"input", "hi"}};
      const auto error = raw_error_of([&] {
        if (streamed) {
          vorn_test::run(client.responses.create_stream(body));
        } else {
          vorn_test::run(client.responses.create(body));
        }
      });
      EXPECT_EQ(error.type_name(), test_case.type_name);
      EXPECT_EQ(error.status_code(), test_case.status);
      // Parsing without exceptions gives a discarded value for text that is not JSON. In that case
      // body() must hold the raw text as a Json string; otherwise it holds the parsed object.
      const Json parsed = Json::parse(test_case.body, nullptr, false);
      EXPECT_EQ(error.body(), parsed.is_discarded() ? Json(test_case.body) : parsed);
      // The message must contain "Error code: " followed by the status, for example "Error code:
      // 400".
      EXPECT_NE(std::string(error.what()).find("Error code: " + std::to_string(test_case.status)), std::string::npos);
    }
  }
}

TEST(AsyncOpenAI, RateLimitCarriesHeadersAndTranslatesToTheRateLimitError) {
  FakeServer server;
  server.on("POST", "/v1/responses",
            FakeReply::text(vorn_test::openai_fixture("error_rate_limit.json"), 429, "application/json")
                .with_header("retry-after", "7")
                .with_header("x-request-id", "req_123"));
  AsyncOpenAI client(options_for(server));
  Json body = {{"model", "m"}, {"input", "hi"}};

  // The exception is kept as an exception_ptr so it can be inspected here and then handed to the
  // translator unchanged.
  std::exception_ptr raised;
  try {
    vorn_test::run(client.responses.create(body));
  } catch (...) {
    raised = std::current_exception();
  }
  ASSERT_TRUE(raised);
  try {
    std::rethrow_exception(raised);
  } catch (const RawProviderError& error) {
    EXPECT_EQ(error.type_name(), "openai.RateLimitError");
    EXPECT_EQ(error.status_code(), 429);
    bool has_retry_after = false;
    // headers() is walked as name and value pairs, and retry-after must be kept with its value
    // "7".
    for (const auto& [name, value] : error.headers()) has_retry_after |= name == "retry-after" && value == "7";
    EXPECT_TRUE(has_retry_after);
    ASSERT_NE(error.attribute("code"), nullptr);
    EXPECT_EQ(*error.attribute("code"), "rate_limit_exceeded");
    EXPECT_NE(std::string(error.what()).find("Rate limit reached for gpt-4.1"), std::string::npos);
    // The error text quotes the provider's message but never contains the API key.
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
  }

  // The translator turns the raw rate-limit error into ProviderRateLimitError. It reads
  // retry_after_seconds from the retry-after header, so "7" becomes 7.0.
  const vorn_rizurodez::exceptions::InvokerErrorTranslator translator("openai", "OpenAILMInvoker");
  const std::exception_ptr translated = translator(raised);
  try {
    std::rethrow_exception(translated);
  } catch (const vorn_rizurodez::exceptions::ProviderRateLimitError& error) {
    EXPECT_EQ(error.retry_after_seconds(), 7.0);
  } catch (const std::exception& other) {
    ADD_FAILURE() << "translated to " << other.what();
  }
}

TEST(AsyncOpenAI, TimeoutsAndRefusedConnectionsAreNamedApart) {
  FakeServer server;
  // The 600ms delay outlasts the 0.15 timeout given below, so both the plain call and the stream
  // time out.
  server.on("POST", "/v1/responses", FakeReply::json({{"id", "r"}}).after(600ms));
  server.on("POST", "/v1/slow-stream/responses",
            FakeReply::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
                            "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n"},
                           600ms));
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.url("/v1");
  }
  Json body = {{"model", "m"}, {"input", "hi"}};

  AsyncOpenAI slow(options_for(server, 0.15));
  EXPECT_EQ(raw_error_of([&] { vorn_test::run(slow.responses.create(body)); }).type_name(), "openai.APITimeoutError");

  auto stream_options = options_for(server, 0.15);
  // A separate path prefix keeps the delayed stream route apart from the delayed plain route on
  // the same server.
  stream_options.base_url = server.url("/v1/slow-stream");
  AsyncOpenAI slow_stream(std::move(stream_options));
  const auto stream_error = raw_error_of([&] {
    vorn_test::run([&]() -> boost::asio::awaitable<void> {
      auto events = co_await slow_stream.responses.create_stream(body);
      while (co_await events.next()) {
      }
    });
  });
  EXPECT_EQ(stream_error.type_name(), "openai.APITimeoutError");

  auto refused_options = options_for(server);
  refused_options.base_url = closed_url;
  AsyncOpenAI refused(std::move(refused_options));
  const auto refused_error = raw_error_of([&] { vorn_test::run(refused.responses.create(body)); });
  EXPECT_EQ(refused_error.type_name(), "openai.APIConnectionError");
  // A refused connection is an openai.APIConnectionError with no response, distinct from a
  // timeout.
  EXPECT_FALSE(refused_error.has_response());
}

// Cancelling a call ends it with operation_aborted, never with a provider error.
TEST(AsyncOpenAI, CancellationPassesThroughUntouched) {
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::json({{"id", "r"}}).after(2s));
  server.on("POST", "/v1/stream/responses",
            FakeReply::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
                            "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n"},
                           2s));
  // Each pass gets its own io_context. The call must still be pending after 200ms, well before the
  // 2s reply. A terminal cancellation must then finish it within 1s with operation_aborted.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    boost::asio::io_context context;
    auto options = options_for(server);
    if (streamed) options.base_url = server.url("/v1/stream");
    AsyncOpenAI client(std::move(options));
    Json body = {{"model", "m"}, {"input", "hi"}};
    auto call = [&]() -> boost::asio::awaitable<void> {
      if (streamed) {
        auto events = co_await client.responses.create_stream(body);
        while (co_await events.next()) {
        }
      } else {
        co_await client.responses.create(body);
      }
    };
    boost::asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool is_done = false;
    // Binding the slot to the completion handler passes cancel's emit to the spawned coroutine.
    // The handler records whatever the call ended with.
    boost::asio::co_spawn(context, call(), boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                            outcome = error;
                            is_done = true;
                          }));
    context.run_for(200ms);
    ASSERT_FALSE(is_done);
    cancel.emit(boost::asio::cancellation_type::terminal);
    context.run_for(1s);
    ASSERT_TRUE(is_done);
    try {
      std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    } catch (const std::exception& other) {
      ADD_FAILURE() << "cancellation became " << other.what();
    }
    client.close();
  }
}

TEST(AsyncOpenAI, ClientKwargsBindOrAreRefused) {
  const auto options = OpenAIClientOptions::from_client_kwargs(Json::parse(
      R"({"api_key": "k", "base_url": "http://127.0.0.1:9/v1", "timeout": 30.0, "max_retries": 0,
          "default_headers": {"X-A": "1"}, "organization": null})"));
  // null leaves organization unset, and default_headers become headers that are looked up
  // case-insensitively.
  EXPECT_EQ(options.api_key, "k");
  EXPECT_EQ(options.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(options.timeout, 30.0);
  EXPECT_EQ(options.default_headers.get("x-a"), "1");
  EXPECT_FALSE(options.organization);
  EXPECT_EQ(OpenAIClientOptions::from_client_kwargs(Json{{"api_key", nullptr}}).api_key, std::nullopt);

  // Each of these is refused: max_retries other than 0, a negative or string timeout, a non-string
  // api_key, an unknown key, a non-string header value, and a top level that is not an object.
  for (const char* bad : {R"({"max_retries": 2})", R"({"timeout": -1})", R"({"timeout": "30"})",
                          R"({"api_key": 5})", R"({"retries": 0})", R"({"default_headers": {"X": 1}})", "[]"}) {
    EXPECT_THROW(OpenAIClientOptions::from_client_kwargs(Json::parse(bad)), std::invalid_argument) << bad;
  }
}

// Closing the client leaves a caller's transport open. The used connection stays idle in that
// transport's pool, and a direct send reuses it, while the closed client throws std::logic_error
// on any further call.
TEST(AsyncOpenAI, CloseLeavesACallersTransportOpen) {
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::json({{"id", "r"}}));
  Json body = {{"model", "m"}, {"input", "hi"}};
  // The shared transport pools its connection, so every call runs on one io_context, and
  // the transport ends before that io_context does.
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    auto transport = std::make_shared<vorn_net::HttpClient>();
    auto options = options_for(server);
    options.http_client = transport;
    {
      // The inner scope destroys the client before the transport is used directly, showing that
      // the transport outlives the client that borrowed it.
      AsyncOpenAI client(std::move(options));
      co_await client.responses.create(body);
      client.close();
      EXPECT_EQ(transport->idle_connection_count(), 1u);
      EXPECT_THROW(co_await client.responses.create(body), std::logic_error);
    }
    vorn_net::Request again = vorn_net::Request::json("POST", server.url("/v1/responses"), body);
    auto reply = co_await transport->send(std::move(again));
    EXPECT_EQ(reply.status, 200);
    // The connection the client used, still open.
    EXPECT_EQ(server.accepted_connections(), 1u);
  });
}

}  // namespace
}  // namespace provider_clients::openai
