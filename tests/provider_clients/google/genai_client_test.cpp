#include "provider_clients/google/genai_client.hpp"
#include "provider_clients/google/chunk_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "provider_clients/google/service_account.hpp"
#include "support/error_message.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::google {
namespace {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_test::FakeReply;
using vorn_test::GoogleFake;

constexpr const char* kKey = "AIza-test-5ecret-key";

std::shared_ptr<vorn_net::HttpClient> one_shot() {
  return std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
}

GoogleClientOptions genai_options(const GoogleFake& google) {
  return GoogleClientOptions{.api_key = kKey, .base_url = google.base_url(), .timeout_ms = 5000.0, .http_client = one_shot()};
}

Json contents() { return Json::parse(R"([{"role": "user", "parts": [{"text": "Hi"}]}])"); }

RawProviderError raw_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const RawProviderError& error) {
    return error;
  }
  throw std::runtime_error("no raw provider error was raised");
}

TEST(GenAIClient, SendsTheKeyInItsHeaderAndNeverInTheUrl) {
  GoogleFake google;
  google.reply(vorn_test::google_text_reply("Hello"));
  GenAIClient client(genai_options(google));
  Json body = {{"contents", contents()}, {"generationConfig", {{"temperature", 0.5}}}};
  Json reply = vorn_test::run(client.models.generate_content("gemini-test", body));

  EXPECT_EQ(reply["candidates"][0]["content"]["parts"][0]["text"], "Hello");
  auto request = google.server.last_request();
  EXPECT_EQ(request.target, "/v1beta/models/gemini-test:generateContent");
  EXPECT_EQ(request.header("x-goog-api-key"), kKey);
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_EQ(request.json(), body);
  for (const auto& seen : google.server.requests()) EXPECT_EQ(seen.target.find(kKey), std::string::npos);
}

TEST(GenAIClient, TheEnvironmentKeyNeverTravelsToAnotherServer) {
  vorn_test::ScopedEnv key("GOOGLE_API_KEY", "AIza-from-the-environment");
  GoogleFake google;
  GenAIClient client(GoogleClientOptions{.base_url = google.base_url(), .http_client = one_shot()});
  Json body = {{"contents", contents()}};
  vorn_test::run(client.models.generate_content("gemini-test", body));
  EXPECT_FALSE(google.server.last_request().header("x-goog-api-key").has_value());
}

TEST(GenAIClient, FailingStatusesAreNamedAsTheGoogleLibraryNamesThem) {
  struct Case {
    int status;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{400, "google.genai.errors.InvalidArgument"},
                                         {429, "google.genai.errors.ResourceExhausted"},
                                         {503, "google.genai.errors.ServerError"},
                                         {418, "google.genai.errors.ClientError"}}) {
    GoogleFake google;
    Json body = {{"error", {{"code", c.status}, {"message", "nope"}, {"status", "SOME_STATUS"}}}};
    google.fail(c.status, body);
    GenAIClient client(genai_options(google));
    auto error = raw_error_of([&] { vorn_test::run(client.models.generate_content("gemini-test", {{"contents", contents()}})); });
    EXPECT_EQ(error.type_name(), c.name) << c.status;
    ASSERT_NE(error.attribute("code"), nullptr);
    EXPECT_EQ(*error.attribute("code"), c.status);
    EXPECT_EQ(error.body(), body);
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
  }
}

TEST(GenAIClient, StreamsChunksHoweverTheBytesAreCut) {
  std::vector<Json> chunks = {vorn_test::google_reply(Json::array({{{"text", "Hel"}}}), ""),
                              vorn_test::google_reply(Json::array({{{"text", "lo"}}}), "STOP")};
  std::string wire;
  for (const auto& piece : vorn_test::google_sse(chunks)) wire += piece;
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{13}}) {
    vorn_test::FakeServer server;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < wire.size(); at += size) pieces.push_back(wire.substr(at, size));
    server.on("POST", "/v1beta/models/m:streamGenerateContent", FakeReply::sse(pieces));
    GenAIClient client(GoogleClientOptions{.api_key = kKey, .base_url = server.url(""), .http_client = one_shot()});
    std::vector<Json> seen;
    bool finished = false;
    vorn_test::run([&]() -> boost::asio::awaitable<void> {
      Json body = {{"contents", contents()}};
      auto stream = co_await client.models.generate_content_stream("m", body);
      while (auto chunk = co_await stream.next()) seen.push_back(*chunk);
      finished = stream.saw_finish();
    });
    EXPECT_EQ(seen, chunks) << size;
    EXPECT_TRUE(finished);
    EXPECT_EQ(server.last_request().query, "alt=sse");
  }
}

TEST(GenAIClient, AnErrorInsideAStreamIsTheStatusErrorItNames) {
  vorn_test::FakeServer server;
  server.on("POST", "/v1beta/models/m:streamGenerateContent",
            FakeReply::sse(vorn_test::google_sse({vorn_test::google_reply(Json::array({{{"text", "a"}}}), ""),
                                                  Json{{"error", {{"code", 500}, {"message", "boom"}}}}})));
  GenAIClient client(GoogleClientOptions{.api_key = kKey, .base_url = server.url(""), .http_client = one_shot()});
  int chunks = 0;
  auto error = raw_error_of([&] {
    vorn_test::run([&]() -> boost::asio::awaitable<void> {
      Json body = {{"contents", contents()}};
      auto stream = co_await client.models.generate_content_stream("m", body);
      while (auto chunk = co_await stream.next()) ++chunks;
    });
  });
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(error.type_name(), "google.genai.errors.InternalServerError");
}

TEST(GenAIClient, CountsTokensAndReadsTheModel) {
  GoogleFake google;
  GenAIClient client(genai_options(google));
  Json count = vorn_test::run(client.models.count_tokens("gemini-test", {{"contents", contents()}}));
  EXPECT_TRUE(count["totalTokens"].is_number_integer());
  EXPECT_EQ(google.server.last_request().target, "/v1beta/models/gemini-test:countTokens");
  Json model = vorn_test::run(client.models.get("gemini-test"));
  EXPECT_EQ(model["inputTokenLimit"], 1048576);
  EXPECT_EQ(google.server.last_request().method, "GET");
}

TEST(GenAIFiles, UploadsResumablyAndDeletes) {
  GoogleFake google;
  GenAIClient client(genai_options(google));
  Json file = vorn_test::run(client.files.upload("%PDF-1.4 data", "application/pdf"));
  EXPECT_EQ(file["name"], "files/upload-1");
  auto requests = google.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-goog-upload-protocol"), "resumable");
  EXPECT_EQ(requests[0].header("x-goog-upload-command"), "start");
  EXPECT_EQ(requests[0].header("x-goog-upload-header-content-length"), "13");
  EXPECT_EQ(requests[0].header("x-goog-upload-header-content-type"), "application/pdf");
  EXPECT_EQ(requests[1].header("x-goog-upload-command"), "upload, finalize");
  EXPECT_EQ(requests[1].header("x-goog-upload-offset"), "0");
  EXPECT_EQ(requests[1].body, "%PDF-1.4 data");

  Json state = vorn_test::run(client.files.get("files/upload-1"));
  EXPECT_EQ(state["state"], "ACTIVE");
  vorn_test::run(client.files.delete_("files/upload-1"));
  EXPECT_EQ(google.deleted_files(), std::vector<std::string>{"files/upload-1"});
}

TEST(GenAIFiles, RefusesAnUploadSessionOnAnotherServer) {
  vorn_test::FakeServer server;
  vorn_test::FakeServer elsewhere;
  server.on("POST", "/upload/v1beta/files",
            FakeReply::json(Json::object()).with_header("X-Goog-Upload-URL", elsewhere.url("/upload?id=1")));
  GenAIClient client(GoogleClientOptions{.api_key = kKey, .base_url = server.url(""), .http_client = one_shot()});
  auto error = raw_error_of([&] { vorn_test::run(client.files.upload("bytes", "text/plain")); });
  EXPECT_EQ(error.type_name(), "httpx.ConnectError");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(GenerateContentRequest, PlacesEveryConfigurationFieldWhereTheInterfaceWantsIt) {
  Json config = Json::parse(R"({
    "system_instruction": "Be brief.",
    "tools": [{"functionDeclarations": [{"name": "f"}]}],
    "tool_config": {"function_calling_config": {"mode": "ANY"}},
    "automatic_function_calling": {"disable": true},
    "http_options": {"timeout": 1000},
    "temperature": 0.2,
    "max_output_tokens": 64,
    "response_schema": {"type": "object", "properties": {"my_field": {"type": "string"}}},
    "response_mime_type": "application/json",
    "thinking_config": {"include_thoughts": true, "thinking_level": "low"}
  })");
  Json request = build_generate_content_request(contents(), config);
  EXPECT_EQ(request, Json::parse(R"({
    "contents": [{"role": "user", "parts": [{"text": "Hi"}]}],
    "systemInstruction": {"parts": [{"text": "Be brief."}]},
    "tools": [{"functionDeclarations": [{"name": "f"}]}],
    "toolConfig": {"functionCallingConfig": {"mode": "ANY"}},
    "generationConfig": {
      "temperature": 0.2,
      "maxOutputTokens": 64,
      "responseJsonSchema": {"type": "object", "properties": {"my_field": {"type": "string"}}},
      "responseMimeType": "application/json",
      "thinkingConfig": {"includeThoughts": true, "thinkingLevel": "low"}
    }
  })"));
}

// ---- Vertex AI ----

TEST(ServiceAccount, AMissingOrMalformedKeyNamesThePathOrFieldsButNeverTheContents) {
  auto account = vorn_test::make_test_service_account("https://oauth2.example.com/token");
  const std::string secret_line = account.info["private_key"].get<std::string>().substr(40, 30);
  using vorn_rizurodez::exceptions::RizurodezValueError;
  using vorn_test::message_of;
  EXPECT_NE(message_of<RizurodezValueError>([] { ServiceAccountCredentials::from_file("/nonexistent/key.json", {}); }).find("/nonexistent/key.json"),
            std::string::npos);
  Json missing = account.info;
  missing.erase("client_email");
  missing.erase("token_uri");
  EXPECT_EQ(message_of<RizurodezValueError>([&] { ServiceAccountCredentials::from_info(missing, {}); }),
            "Service account info was not in the expected format, missing fields token_uri, client_email.");
  Json broken = account.info;
  broken["private_key"] = "-----BEGIN PRIVATE KEY-----\n" + secret_line + "\n-----END PRIVATE KEY-----\n";
  const std::string message = message_of<RizurodezValueError>([&] { ServiceAccountCredentials::from_info(broken, {}); });
  EXPECT_NE(message, "<no error>");
  EXPECT_EQ(message.find(secret_line), std::string::npos);
  Json plain_http = account.info;
  plain_http["token_uri"] = "http://oauth2.example.com/token";
  EXPECT_NE(message_of<RizurodezValueError>([&] { ServiceAccountCredentials::from_info(plain_http, {}); }), "<no error>");
}

class VertexClient : public ::testing::Test {
 protected:
  GoogleFake google{"gemini-test", "proj-1", "europe-west4"};
  vorn_test::TestServiceAccount account = vorn_test::make_test_service_account(google.token_uri(), "proj-1");
  std::shared_ptr<ServiceAccountCredentials> credentials =
      ServiceAccountCredentials::from_file(account.path, {"https://www.googleapis.com/auth/cloud-platform"});

  void SetUp() override { google.set_public_key(account.public_key_pem); }

  GoogleClientOptions options() const {
    return GoogleClientOptions{.vertexai = true, .credentials = credentials, .project = "proj-1",
                               .location = "europe-west4", .base_url = google.base_url(), .http_client = one_shot()};
  }
};

TEST_F(VertexClient, ExchangesASignedAssertionForATokenAndCachesIt) {
  GenAIClient client(options());
  vorn_test::run(client.models.generate_content("gemini-test", {{"contents", contents()}}));
  vorn_test::run(client.models.generate_content("gemini-test", {{"contents", contents()}}));

  auto calls = google.generate_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/projects/proj-1/locations/europe-west4/publishers/google/models/gemini-test:generateContent");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer fake-token-1");
  EXPECT_EQ(calls[1].header("authorization"), "Bearer fake-token-1");
  EXPECT_FALSE(calls[0].header("x-goog-api-key").has_value());
  ASSERT_EQ(google.token_requests().size(), 1u);
  EXPECT_EQ(google.token_requests()[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(VertexClient, RefreshesATokenShortlyBeforeItExpires) {
  google.set_token_lifetime(3600);
  auto start = std::chrono::system_clock::now();
  auto now = start;
  credentials->clock = [&now] { return now; };
  GenAIClient client(options());
  vorn_test::run(client.models.count_tokens("gemini-test", {{"contents", contents()}}));
  now = start + std::chrono::seconds(3600) - ServiceAccountCredentials::kRefreshMargin - std::chrono::seconds(1);
  vorn_test::run(client.models.count_tokens("gemini-test", {{"contents", contents()}}));
  EXPECT_EQ(google.token_requests().size(), 1u);
  now = start + std::chrono::seconds(3600) - ServiceAccountCredentials::kRefreshMargin + std::chrono::seconds(1);
  vorn_test::run(client.models.count_tokens("gemini-test", {{"contents", contents()}}));
  EXPECT_EQ(google.token_requests().size(), 2u);
  EXPECT_EQ(google.server.last_request().header("authorization"), "Bearer fake-token-2");
}

TEST_F(VertexClient, ConcurrentCallsShareOneRefresh) {
  GenAIClient client(options());
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    std::vector<boost::asio::awaitable<Json>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(client.models.get("gemini-test"));
    co_await vorn_core::parallel_gather(std::move(calls));
  });
  EXPECT_EQ(google.token_requests().size(), 1u);
}

TEST_F(VertexClient, ARefusedAssertionIsAnAuthenticationError) {
  auto other = vorn_test::make_test_service_account(google.token_uri(), "proj-1");
  google.set_public_key(other.public_key_pem);  // the endpoint knows another key
  GenAIClient client(options());
  auto error = raw_error_of([&] { vorn_test::run(client.models.generate_content("gemini-test", {{"contents", contents()}})); });
  EXPECT_EQ(error.type_name(), "google.genai.errors.Unauthenticated");
  EXPECT_NE(std::string(error.what()).find("invalid_grant"), std::string::npos);
  EXPECT_TRUE(google.generate_requests().empty());
}

}  // namespace
}  // namespace provider_clients::google

namespace provider_clients::google {
namespace {

TEST(TextChunkReader, ReadsTheCommonTextChunkExactlyAsTheGeneralParserWould) {
  const std::vector<std::string> accepted = {
      R"({"candidates": [{"content": {"parts": [{"text": "Hello"}], "role": "model"}, "index": 0}],
          "usageMetadata": {"promptTokenCount": 3, "promptTokensDetails": [{"modality": "TEXT", "tokenCount": 3}]},
          "modelVersion": "gemini-2.5-flash", "responseId": "abc", "createTime": "2026-01-01T00:00:00Z"})",
      R"({"candidates":[{"content":{"parts":[{"text":"a \"quote\" \\ \/ \n\t \u003c\u00e9\ud83d\ude00 ünï ✓"}]}}]})",
      R"( {"candidates": [{"index": 0, "content": {"role": "model", "parts": [{"text": ""}]}}], "usageMetadata": {"x": -1.5e3}} )",
  };
  for (const auto& data : accepted) {
    std::string text;
    ASSERT_TRUE(read_text_chunk(data, text)) << data;
    EXPECT_EQ(text, Json::parse(data)["candidates"][0]["content"]["parts"][0]["text"].get<std::string>()) << data;
  }
  const std::vector<std::string> refused = {
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}, "finishReason": "STOP"}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "a", "thought": true}]}}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}, {"text": "b"}]}}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}, {"content": {"parts": [{"text": "b"}]}}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}, "groundingMetadata": {}}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}], "promptFeedback": {}})",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}], "modelVersion": "x", "modelVersion": "y"})",
      R"({"candidates": [{"content": {"parts": [{"text": "bad \x escape"}]}}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "lone \udc00"}]}}]})",
      "{\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"bad \xc3\x28 utf8\"}]}}]}",
      "{\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"raw\ncontrol\"}]}}]}",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}], "usageMetadata": {"x": 01}})",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}]} trailing)",
      R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}])",
      R"({"usageMetadata": {}})",
      R"({"error": {"code": 500}})",
  };
  for (const auto& data : refused) {
    std::string text;
    EXPECT_FALSE(read_text_chunk(data, text)) << data;
  }
}

}  // namespace
}  // namespace provider_clients::google
