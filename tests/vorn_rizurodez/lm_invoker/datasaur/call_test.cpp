// Calls of the Datasaur invoker against the loopback deployment: the credential each request
// carries (the key, or an AgentKit token opened as the server opens it), a fresh client and
// token per attempt, the request body, and what is refused before any request.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/chat_completions_fake.hpp"
#include "support/datasaur_fake.hpp"
#include "support/datasaur_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "support/recording_event_handler.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::Message;
using vorn_test::chat_chunk;
using vorn_test::ChatCompletionsFake;
using Peer = vorn_test::DatasaurLMInvokerTestPeer;

constexpr const char* SECRET = "agentkit-secret-0123456789abcdef";  // 32 bytes

// Builds an invoker aimed at the fake's base URL and fills in only the credential and URL, so each
// test can pass any other options it needs.
std::shared_ptr<DatasaurLMInvoker> deployment(const ChatCompletionsFake& fake, DatasaurLMInvoker::Options options = {}) {
  options.base_url = fake.base_url();
  // Giving both a key and a JWE secret is refused at construction. The default key "dk-deploy" is
  // therefore added only when the caller gave neither credential.
  if (!options.jwe_secret_or_config && !options.api_key) options.api_key = "dk-deploy";
  return DatasaurLMInvoker::create(std::move(options));
}

// In Deployment-API mode the key travels as a bearer token, and the path is the deployment path
// plus "/chat/completions". The body carries no "model" and no "stream_options", says "stream":
// false, and takes the default hyperparameters as top-level entries.
TEST(DatasaurCall, DeploymentKeyTravelsAsBearerAndTheRequestNamesNoModel) {
  ChatCompletionsFake fake(vorn_test::DATASAUR_DEPLOYMENT_PATH);
  fake.reply(vorn_test::datasaur_completion("Paris.", {}, vorn_test::usage(7, 2)));
  // default_hyperparameters are set once at construction. The body check below expects temperature
  // 0.2 beside "messages", not nested under another key.
  auto invoker = deployment(fake, {.default_hyperparameters = Json{{"temperature", 0.2}}});
  const auto output = vorn_test::run(invoker->invoke("Capital of France?"));
  EXPECT_EQ(output.text(), "Paris.");
  const auto request = fake.last_request();
  EXPECT_EQ(request.path, std::string(vorn_test::DATASAUR_DEPLOYMENT_PATH) + "/chat/completions");
  EXPECT_EQ(vorn_test::bearer_of(request), "dk-deploy");
  const Json body = request.json();
  EXPECT_FALSE(body.contains("model"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.2);
  // A plain string prompt becomes one user message whose content is a list holding a single text
  // part, not a bare string.
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "Capital of France?"}]}])"));
}

// The same token check runs for a plain call and a streamed one. Streaming is chosen only by
// handing the call an event emitter, so both paths must mint the token the same way.
TEST(DatasaurCall, AgentKitTokensOpenWithTheSharedSecret) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    ChatCompletionsFake fake("/v1");
    if (streamed) {
      fake.stream({chat_chunk({{"content", "Hi"}}, "stop")});
    } else {
      fake.reply(vorn_test::datasaur_completion("Hi"));
    }
    // FakeClock fixes the wall time the invoker reads through its options, so "iat" and "exp" are
    // known values.
    vorn_core::FakeClock clock;
    // The configuration passes its own "iss" claim. The expected claims show it replaced by the
    // computed issuer "agentkit", while "sub" keeps its place.
    auto invoker = deployment(fake, {.jwe_secret_or_config = Json{{"secret", SECRET},
                                                                    {"claims", {{"iss", "caller"}, {"sub", "user-1"}}},
                                                                    {"expires_in_seconds", 600}},
                                     .clock = &clock.wall()});
    vorn_rizurodez::lm_invoker::InvokeOptions call;
    auto [emitter, recorded] = vorn_test::recording_emitter();
    if (streamed) call.event_emitter = emitter;
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hello", call)).text(), "Hi");
    Json header;
    // agentkit_claims opens the bearer token with SECRET as a 32-byte key and copies the protected
    // header into `header`. Here "exp" is "iat" plus expires_in_seconds: 1735689600 + 600 =
    // 1735690200.
    const Json claims = vorn_test::agentkit_claims(fake.last_request(), SECRET, 32, &header);
    // "dir" with A256GCM adds nothing to the header beyond alg and enc, and the dump also pins
    // their order.
    EXPECT_EQ(header.dump(), R"({"alg":"dir","enc":"A256GCM"})");
    // Caller claims keep their place; the computed ones win and follow in "iat", "exp" order.
    EXPECT_EQ(claims.dump(), R"({"iss":"agentkit","sub":"user-1","iat":1735689600,"exp":1735690200})");
  }
}

// The fake fails the first request and answers the second. With one retry allowed, exactly two
// requests arrive, each with a different bearer over a different connection.
TEST(DatasaurCall, EveryAttemptMintsItsOwnTokenOnItsOwnClient) {
  ChatCompletionsFake fake("/v1");
  // The queued 500 answers the first request only; the reply queued after it answers the retry.
  fake.fail(500, {{"error", {{"message", "busy"}}}});
  fake.reply(vorn_test::datasaur_completion("done"));
  vorn_core::FakeClock clock;
  auto invoker = deployment(fake, {.jwe_secret_or_config = std::string(SECRET),
                                   .retry_config = vorn_test::fast_retries(1, 5.0), .clock = &clock.wall()});
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hello")).text(), "done");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Different bearers show the token is minted for each attempt rather than once per invoke. Both
  // must still open with SECRET and carry the issuer "agentkit".
  EXPECT_NE(vorn_test::bearer_of(requests[0]), vorn_test::bearer_of(requests[1]));
  // Different connection identifiers show that each attempt builds its own client.
  EXPECT_NE(requests[0].connection, requests[1].connection);
  for (const auto& request : requests) EXPECT_EQ(vorn_test::agentkit_claims(request, SECRET, 32)["iss"], "agentkit");

  // Calls in different seconds carry different issue times.
  fake.reply(vorn_test::datasaur_completion("again"));
  // Moving the fake clock 5 seconds ahead makes the next "iat" 1735689600 + 5 = 1735689605.
  clock.advance(std::chrono::seconds(5));
  vorn_test::run(invoker->invoke("Hello"));
  EXPECT_EQ(vorn_test::agentkit_claims(fake.last_request(), SECRET, 32)["iat"].get<std::int64_t>(), 1735689605);
}

// Key-wrap algorithms change the protected header. Plain AES key wrap keeps only alg and enc,
// while A256GCMKW adds the iv and tag of the key wrapping; the order is checked too.
TEST(DatasaurCall, KeyWrapTokensCarryTheirHeaderEntries) {
  struct Case {
    const char* alg;
    const char* enc;
    // key_len is the wrapping key size taken from alg: 16 bytes for A128KW and 32 for A256GCMKW.
    // SECRET is cut to that size before the token is opened.
    std::size_t key_len;
    std::vector<std::string> header_keys;
  };
  const Case cases[] = {
      {"A128KW", "A128CBC-HS256", 16, {"alg", "enc"}},
      {"A256GCMKW", "A256GCM", 32, {"alg", "enc", "iv", "tag"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.alg);
    ChatCompletionsFake fake("/v1");
    fake.reply(vorn_test::datasaur_completion("ok"));
    auto invoker = deployment(fake, {.jwe_secret_or_config =
                                         Json{{"secret", SECRET}, {"alg", test_case.alg}, {"enc", test_case.enc}}});
    vorn_test::run(invoker->invoke("Hello"));
    Json header;
    vorn_test::agentkit_claims(fake.last_request(), SECRET, test_case.key_len, &header);
    std::vector<std::string> keys;
    // The keys are gathered in the order the header object holds them, so the vector comparison
    // checks order as well as presence.
    for (const auto& [key, value] : header.items()) keys.push_back(key);
    EXPECT_EQ(keys, test_case.header_keys);
  }
}

// Each case must fail with its exact message. The check after the loop then shows that none of the
// refused calls sent a request.
TEST(DatasaurCall, RefusedBeforeAnyRequest) {
  ChatCompletionsFake fake("/v1");
  fake.reply(vorn_test::datasaur_completion("never"));
  auto invoker = deployment(fake);
  // These claims hold a binary value. Construction accepts them, and the case below expects
  // minting a token from them to fail at call time.
  auto agentkit = deployment(fake, {.jwe_secret_or_config = Json{{"secret", SECRET}, {"claims", {{"blob", Json::binary({1, 2})}}}}});
  // The tool call exists only so the history below can contain it and its result.
  const schema::ToolCall tool_call(schema::ToolCall::Options{.id = "c1", .name = "lookup", .args = Json::object()});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"system message next to others",
       [&] { vorn_test::run(invoker->invoke(std::vector<Message>{Message::system("Be brief."), Message::user("Hi")})); },
       "This model does not support system messages. Remove the system message and retry."},
      {"tool call in the history",
       [&] {
         // A tool call and its result in the history are refused even though no tools were ever
         // set on the invoker.
         vorn_test::run(invoker->invoke(std::vector<Message>{Message::user("Hi"), Message::assistant({tool_call}),
                                                             Message::user({schema::ToolResult{.id = "c1", .output = "x"}})}));
       },
       "This model does not support tool calling. Remove the tools and retry."},
      {"a hyperparameter naming the model",
       [&] { vorn_test::run(invoker->invoke("Hi", {.hyperparameters = Json{{"model", "m"}}})); },
       "[DatasaurLMInvoker] The configuration key 'model' collides with a request parameter that the invoker sets. Remove it from the "
       "hyperparameters and retry."},
      {"a token that cannot be made", [&] { vorn_test::run(agentkit->invoke("Hi")); },
       "[DatasaurLMInvoker] Failed to create the JWE token. Check the JWE configuration and credentials, then retry."},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(vorn_test::message_of<vorn_rizurodez::exceptions::BaseRizurodezError>(test_case.call), test_case.message);
  }
  // Besides the message, the token failure must be thrown as ProviderAuthError specifically.
  EXPECT_THROW(vorn_test::run(agentkit->invoke("Hi")), exceptions::ProviderAuthError);
  EXPECT_TRUE(fake.requests().empty());
}

// A system message on its own is sent with the role "user" instead of being refused. An empty
// system message beside a user message is dropped, so the refusal for system messages next to
// others does not fire.
TEST(DatasaurCall, LoneSystemMessageIsSentAsUserAndEmptyOneDropped) {
  ChatCompletionsFake fake("/v1");
  fake.reply(vorn_test::datasaur_completion("ok"));
  auto invoker = deployment(fake);
  vorn_test::run(invoker->invoke(std::vector<Message>{Message::system("Only this.")}));
  EXPECT_EQ(fake.last_body()["messages"],
            Json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "Only this."}]}])"));
  vorn_test::run(invoker->invoke(std::vector<Message>{Message::system(""), Message::user("Hi")}));
  // Only the user message survives; the empty system message leaves no entry.
  EXPECT_EQ(fake.last_body()["messages"].size(), 1u);
  EXPECT_EQ(fake.last_body()["messages"][0]["role"], "user");
}

// Byte attachments are formatted as "url" parts holding a data URL and the file name. Audio held
// only as bytes is the exception and becomes "input_audio", while audio that has a URL goes out as
// a url part with that URL.
TEST(DatasaurFormatting, AttachmentsTravelAsUrlPartsExceptInlineAudio) {
  // This base URL is never contacted; the invoker is used only through the peer's formatting
  // hooks.
  auto invoker = DatasaurLMInvoker::create({.base_url = "http://127.0.0.1:1/v1", .api_key = "dk"});
  const auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'), "chart.png");
  auto document = schema::Attachment::from_bytes("%PDF-1.4\n%%EOF\n", "report.pdf");
  auto audio = schema::Attachment::from_bytes(std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(20, '\0'), "note.wav");
  // The copy keeps the audio bytes but gains a URL. The expectation below shows the URL is used
  // instead of inline audio.
  auto linked_audio = std::make_shared<schema::Attachment>(*audio);
  linked_audio->url = "https://files.example/note.wav";

  const Json image_part = Peer::parse_attachment(*invoker, image);
  const Json expected_image{{"type", "url"}, {"url", image->to_data_url()}, {"name", "chart.png"}};
  EXPECT_EQ(image_part.dump(), expected_image.dump());  // the entries in this order
  EXPECT_EQ(Peer::parse_attachment(*invoker, document),
            (Json{{"type", "url"}, {"url", document->to_data_url()}, {"name", "report.pdf"}}));
  EXPECT_EQ(Peer::parse_attachment(*invoker, audio)["type"], "input_audio");
  EXPECT_EQ(Peer::parse_attachment(*invoker, linked_audio),
            (Json{{"type", "url"}, {"url", "https://files.example/note.wav"}, {"name", "note.wav"}}));

  auto bad = std::make_shared<schema::Attachment>(*image);
  // A MIME type with two slashes makes formatting throw RizurodezValueError.
  bad->mime_type = "image/png/x";
  EXPECT_THROW(Peer::parse_attachment(*invoker, bad), exceptions::RizurodezValueError);

  // A URLAttachment with an image MIME type becomes an "image_url" part that holds only the URL,
  // with no name.
  const auto linked_image = schema::URLAttachment::create({.url = "https://example.com/cat.png", .mime_type = "image/png"});
  const Json formatted = Peer::format_messages(*invoker, {Message::user({std::string("See"), linked_image})});
  // Index 1 is used because the text "See" is part 0 of the same message.
  EXPECT_EQ(formatted[0]["content"][1], (Json{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/cat.png"}}}}));
}

// release_resources can run on an invoker that has not been used, and a call made after it still
// succeeds.
TEST(DatasaurCall, ReleaseKeepsNothingAndTheInvokerStaysUsable) {
  ChatCompletionsFake fake("/v1");
  fake.reply(vorn_test::datasaur_completion("ok"));
  auto invoker = deployment(fake);
  vorn_test::run(invoker->release_resources());
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "ok");
  vorn_test::run(invoker->release_resources());
  // After the second release no client is held, and client() throws instead of building one.
  EXPECT_THROW(invoker->client(), exceptions::RizurodezRuntimeError);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
