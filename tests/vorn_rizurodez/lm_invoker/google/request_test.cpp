/*
 * Tests what the Google invoker sends: the generateContent body, message and attachment
 * formatting, system-instruction handling, token counting, context-window lookup, Vertex AI
 * authentication and client reuse. Formatting tests call the invoker's internals through
 * GoogleLMInvokerTestPeer on a locally created invoker, so they make no request. Request tests use
 * GoogleInvokerFake and read back the recorded path, headers and JSON body. The Vertex AI test
 * instead builds its own GoogleFake with a project and location, plus a service account whose
 * public key is registered with that fake.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "google_fixture.hpp"
#include "provider_clients/google/genai_client.hpp"
#include "pystyle/base64.hpp"
#include "support/google_lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::Attachment;
using schema::Message;
using schema::ToolCall;
using schema::ToolResult;
using vorn_test::GoogleLMInvokerTestPeer;

// Raw PNG bytes with embedded NULs; every use passes the length 33 explicitly.
constexpr const char* kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";

// A bytes-backed attachment that each test may change, for example by giving it a URL.
std::shared_ptr<Attachment> png() { return Attachment::from_bytes(std::string(kPng, 33), "dot.png"); }

TEST(GoogleRequest, APlainCallSendsContentsSystemInstructionToolsAndConfiguration) {
  vorn_test::GoogleInvokerFake fake;
  // Snake-case hyperparameters in, camelCase generationConfig keys out: max_output_tokens is sent
  // as maxOutputTokens.
  auto invoker = fake.invoker({.default_hyperparameters = Json{{"temperature", 0.3}, {"max_output_tokens", 100}},
                               .tools = {vorn_test::google_weather_tool()},
                               .thinking = ThinkingInput(true)});
  std::vector<Message> messages = {Message::system({"Be brief."}), Message::user({"Weather in Oslo?"})};
  auto output = vorn_test::run(invoker->invoke(messages));
  EXPECT_EQ(output.text(), "Hello from the fake.");

  auto request = fake.google.generate_requests().back();
  // The API-key path form: /v1beta/models/<model>:generateContent, with the key sent in the
  // x-goog-api-key header.
  EXPECT_EQ(request.path, "/v1beta/models/gemini-test:generateContent");
  EXPECT_EQ(request.header("x-goog-api-key"), vorn_test::kGoogleTestKey);
  Json body = request.json();
  // The system message is taken out of contents and sent as systemInstruction instead.
  EXPECT_EQ(body["contents"], Json::parse(R"([{"role": "user", "parts": [{"text": "Weather in Oslo?"}]}])"));
  EXPECT_EQ(body["systemInstruction"], Json::parse(R"({"parts": [{"text": "Be brief."}]})"));
  EXPECT_EQ(body["tools"][0]["functionDeclarations"][0]["name"], "weather");
  EXPECT_EQ(body["tools"][0]["functionDeclarations"][0]["parametersJsonSchema"]["properties"]["city"]["type"], "string");
  EXPECT_EQ(body["generationConfig"],
            Json::parse(R"({"thinkingConfig": {"includeThoughts": true}, "temperature": 0.3, "maxOutputTokens": 100})"));
  // Automatic function calling is the client library's own switch: nothing of it is sent.
  EXPECT_EQ(body.dump().find("automatic"), std::string::npos);
  // Exactly contents, systemInstruction, tools and generationConfig; any extra top-level key would
  // fail here.
  EXPECT_EQ(body.size(), 4u);
}

TEST(GoogleMessages, RolesPartsAndSignaturesFollowTheConversation) {
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash"});
  GoogleLMInvokerTestPeer peer(*invoker);
  // The signature bytes are re-encoded to base64 as thoughtSignature, reversing what the output
  // parser decodes.
  ToolCall call({.id = "call-7", .name = "weather", .args = {{"city", "Oslo"}}, .data = std::string("\x01sig\xff", 5)});
  // An id equal to the function name is treated as no provider id, so it is not sent.
  ToolCall unsigned_call({.id = "weather", .name = "weather", .args = Json::object()});
  schema::Thinking thought;
  thought.thinking = "Look it up.";
  // A thinking item's data is not sent back; its text goes out as a plain text part.
  thought.data = "ignored";
  std::vector<Message> messages = {
      Message::user({"Weather?", png()}),
      Message::assistant({thought, "Checking.", call, unsigned_call}),
      Message::user({ToolResult{.id = "call-7", .output = "sunny"}, ToolResult{.id = "weather", .output = "dry"},
                     ToolResult{.id = "lookup", .output = "x"}}),
  };
  Json contents = peer.format_messages(messages);
  EXPECT_EQ(contents, Json::parse(R"([
    {"role": "user", "parts": [{"text": "Weather?"},
                               {"inlineData": {"mimeType": "image/png", "data": ")" + pystyle::b64encode(std::string(kPng, 33)) + R"("}}]},
    {"role": "model", "parts": [{"text": "Look it up."}, {"text": "Checking."},
                                {"functionCall": {"name": "weather", "args": {"city": "Oslo"}, "id": "call-7"},
                                 "thoughtSignature": "AXNpZ/8="},
                                {"functionCall": {"name": "weather", "args": {}}}]},
    {"role": "user", "parts": [{"functionResponse": {"name": "weather", "response": {"content": "sunny"}, "id": "call-7"}},
                               {"functionResponse": {"name": "weather", "response": {"content": "dry"}}},
                               {"functionResponse": {"name": "lookup", "response": {"content": "x"}}}]}
  ])"));
}

TEST(GoogleMessages, SystemMessagesBecomeTheInstructionWhereverTheyStand) {
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash"});
  GoogleLMInvokerTestPeer peer(*invoker);
  // Returns the remaining turns plus a config carrying the joined system texts.
  auto [turns, config] = peer.handle_system_message(
      {Message::system({"Be brief."}), Message::user({"Hi"}), Message::system({"Answer in French."}),
       Message::assistant({"Bonjour"}), Message::user({"Again"})});
  // System texts from any position are joined with a blank line, in order.
  EXPECT_EQ(config, (Json{{"system_instruction", "Be brief.\n\nAnswer in French."}}));
  Json contents = peer.format_messages(turns);
  std::vector<std::string> roles;
  for (const auto& content : contents) roles.push_back(content["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "model", "user"}));  // never a system text as a model turn

  auto [alone, alone_config] = peer.handle_system_message({Message::system({"Only me."})});
  EXPECT_EQ(alone_config, Json::object());
  // A conversation made only of a system message keeps it as a user turn, since the request would
  // otherwise have no contents.
  EXPECT_EQ(peer.format_messages(alone)[0], Json::parse(R"({"role": "user", "parts": [{"text": "Only me."}]})"));
  auto [empty, empty_config] = peer.handle_system_message({Message::system({""}), Message::user({"Hi"})});
  EXPECT_EQ(empty_config, Json::object());
  // An empty system text is dropped entirely and adds no instruction.
  EXPECT_EQ(empty.size(), 1u);
}

TEST(GoogleMessages, AttachmentsGoInlineByUriOrAsYouTubeLinks) {
  vorn_test::LogCapture logs;
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash"});
  GoogleLMInvokerTestPeer peer(*invoker);

  auto youtube = png();
  youtube->url = "https://youtu.be/abc123";
  // A YouTube URL on an attachment is sent by URI with video/mp4, overriding the attachment's own
  // type, and the override is logged at debug level.
  EXPECT_EQ(peer.parse_content(youtube),
            Json::parse(R"({"fileData": {"fileUri": "https://youtu.be/abc123", "mimeType": "video/mp4"}})"));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::DEBUG, "YouTube URL attachment has mime_type 'image/png'"));
  // The host test ignores case and scheme and accepts the www and m subdomains.
  for (const std::string url : {"https://www.youtube.com/watch?v=1", "m.youtube.com/x", "YOUTUBE.COM"}) {
    EXPECT_TRUE(is_youtube_url(url)) << url;
  }
  // Other subdomains, look-alike suffix domains and near-miss hosts are all rejected.
  for (const std::string url : {"https://music.youtube.com/x", "https://youtube.com.evil.example/x", "https://youtu.bee/"}) {
    EXPECT_FALSE(is_youtube_url(url)) << url;
  }

  auto uploaded = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "files/abc", .provider = schema::ModelProvider::GOOGLE});
  uploaded->url = "https://generativelanguage.googleapis.com/v1beta/files/abc";
  // An uploaded file is sent by its URI alone, with no mimeType.
  EXPECT_EQ(peer.parse_content(std::shared_ptr<Attachment>(uploaded)),
            Json::parse(R"({"fileData": {"fileUri": "https://generativelanguage.googleapis.com/v1beta/files/abc"}})"));

  auto page = std::make_shared<schema::URLAttachment>(
      schema::URLAttachment::Options{.url = "https://www.youtube.com/watch?v=1", .mime_type = "text/html"});
  // A URL attachment keeps its declared type even when the URL is a YouTube one.
  EXPECT_EQ(peer.parse_content(std::shared_ptr<Attachment>(page)),
            Json::parse(R"({"fileData": {"fileUri": "https://www.youtube.com/watch?v=1", "mimeType": "text/html"}})"));
}

TEST(GoogleRequest, CountsTokensOfTheContentsAloneAndReadsTheContextWindow) {
  vorn_test::GoogleInvokerFake fake;
  vorn_test::LogCapture logs;
  auto invoker = fake.invoker();
  std::vector<Message> messages = {Message::system({"Be brief."}), Message::user({"Hi"})};
  // The system message cannot be counted, so only the user turn is sent and a warning is logged.
  const auto count = vorn_test::run(invoker->count_input_tokens(messages));
  auto request = fake.google.server.last_request();
  EXPECT_EQ(request.path, "/v1beta/models/gemini-test:countTokens");
  EXPECT_EQ(request.json(), Json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "Hi"}]}]})"));
  // The expected count is the sent body's byte length divided by four (integer division): a
  // 61-byte body would give 15.
  EXPECT_EQ(count, static_cast<std::int64_t>(request.body.size() / 4));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "input token counting for system instructions"));

  // Cleared so that the next check sees only logs from the call without a system message.
  logs.clear();
  vorn_test::run(invoker->count_input_tokens(std::vector<Message>{Message::user({"Hi"})}));
  EXPECT_FALSE(logs.contains(vorn_core::LogLevel::WARNING, "input token counting"));

  auto window = vorn_test::run(invoker->get_context_window());
  EXPECT_EQ(window.max_input_tokens, 1048576);
  EXPECT_EQ(window.max_output_tokens, 65536);
}

TEST(GoogleRequest, VertexAICallsCarryABearerTokenFromTheServiceAccount) {
  // The project and location given here are what appear in the Vertex AI path checked below.
  vorn_test::GoogleFake google{"gemini-test", "proj-9", "us-central1"};
  auto account = vorn_test::make_test_service_account(google.token_uri(), "proj-9");
  google.set_public_key(account.public_key_pem);
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-test",
                                          .credentials_info = account.info,
                                          .retry_config = vorn_test::fast_retries(0, 10.0),
                                          .base_url = google.base_url()});
  auto output = vorn_test::run(invoker->invoke("Hi"));
  EXPECT_EQ(output.text(), "Hello from the fake.");
  auto request = google.generate_requests().back();
  EXPECT_EQ(request.path, "/v1/projects/proj-9/locations/us-central1/publishers/google/models/gemini-test:generateContent");
  EXPECT_EQ(request.header("authorization"), "Bearer fake-token-1");
  // Service-account auth replaces the API key; the two are never sent together.
  EXPECT_FALSE(request.header("x-goog-api-key").has_value());
}

TEST(GoogleRequest, AVertexFlagWithoutAServiceAccountIsTheCallersToFix) {
  vorn_test::GoogleInvokerFake fake;
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-test",
                                          .model_kwargs = Json{{"vertexai", true}},
                                          .retry_config = vorn_test::fast_retries(0, 10.0),
                                          .base_url = fake.google.base_url()});
  // The configuration error is raised before any request, which is why the fake records nothing.
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::RizurodezValueError);
  EXPECT_TRUE(fake.google.server.requests().empty());
}

TEST(GoogleRequest, ReleaseResourcesClosesTheClientAndTheNextCallMakesANewOne) {
  vorn_test::GoogleInvokerFake fake;
  auto invoker = fake.invoker();
  // _client is created lazily and cached, so asking again returns the same pointer.
  auto first = invoker->_client();
  EXPECT_EQ(invoker->_client(), first);
  vorn_test::run(invoker->release_resources());
  EXPECT_TRUE(first->is_closed());
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "Hello from the fake.");
  // The call after release builds a new client instead of reusing the closed one.
  EXPECT_NE(invoker->_client(), first);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
