// The Converse client against the loopback fake, which checks every signature it receives.
#include "provider_clients/bedrock/bedrock_runtime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bedrock_fake.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace {

using provider_clients::bedrock::BedrockClientOptions;
using provider_clients::bedrock::BedrockRuntimeClient;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_test::ScopedEnv;
namespace fake = vorn_test::bedrock;
using Json = nlohmann::ordered_json;

constexpr const char* kModel = "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.anthropic.claude-v2:1";

// Points the client at the fake's loopback endpoint with the kit's static key pair. Passing any
// other secret makes every signature the fake checks come out wrong, which is how the auth test
// provokes its 403.
BedrockClientOptions options_for(const fake::BedrockFake& server, std::string secret = std::string(fake::kSecretAccessKey)) {
  BedrockClientOptions options;
  options.endpoint_url = server.endpoint_url();
  options.aws_access_key_id = std::string(fake::kAccessKeyId);
  options.aws_secret_access_key = std::move(secret);
  return options;
}

// This is the smallest Converse body: one user message holding one text block. Tests compare what
// the fake received with a fresh call of this function, and ordered_json keeps the key order
// stable between the two.
Json request_body() { return Json{{"messages", {{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}}}}; }

// Returns whatever the body threw, or a null pointer if it returned normally. A test can then
// assert that a failure happened and still inspect the exception afterwards.
std::exception_ptr failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Rethrows to reach the concrete RawProviderError and copies it into the caller's optional, so the
// returned reference outlives the catch block. Calling it again with the same holder replaces the
// earlier copy. An exception of any other type escapes and fails the test.
const RawProviderError& raw(const std::exception_ptr& error, std::optional<RawProviderError>& holder) {
  try {
    std::rethrow_exception(error);
  } catch (const RawProviderError& raised) {
    holder.emplace(raised);
  }
  return *holder;
}

// The package error the Bedrock strategy makes of a raw error.
std::string translated_class(const std::exception_ptr& error) {
  // The translator is built with the same provider and invoker names the Bedrock invoker uses. Its
  // result is rethrown only to read the class name of the package error. If the result is not a
  // BaseError, the exception propagates and the test fails.
  const vorn_rizurodez::exceptions::InvokerErrorTranslator translator("bedrock", "BedrockLMInvoker");
  try {
    std::rethrow_exception(translator(error));
  } catch (const vorn_core::BaseError& translated) {
    return std::string(translated.class_name());
  }
}

// Runs a ConverseStream call to completion on the test runner. It awaits the stream, then pulls
// events until next() yields an empty optional, keeping each decoded JSON event. Errors raised
// while opening, reading or decoding come out of run() as exceptions.
std::vector<Json> read_stream(BedrockRuntimeClient& client, std::string_view model) {
  return vorn_test::run([&]() -> boost::asio::awaitable<std::vector<Json>> {
    auto events = co_await client.converse_stream(model, request_body());
    std::vector<Json> seen;
    while (auto event = co_await events.next()) seen.push_back(std::move(*event));
    co_return seen;
  });
}

TEST(BedrockRuntimeClient, ConverseSendsASignedRequestToTheEncodedModelPath) {
  fake::BedrockFake server;
  server.on_converse(kModel, fake::converse_reply({fake::text_block("Hello")}));
  BedrockRuntimeClient client(options_for(server));
  const Json reply = vorn_test::run(client.converse(kModel, request_body()));

  EXPECT_EQ(reply["output"]["message"]["content"][0]["text"], "Hello");
  // The fake verifies each SigV4 signature itself. It counts mismatches and keeps the last reason,
  // which is streamed into the assertion message so a failure explains itself.
  EXPECT_EQ(server.signature_failures(), 0u) << server.last_signature_failure();
  const auto request = server.last_request();
  // Every ':' becomes %3A and the '/' becomes %2F, so the whole ARN stays one path segment between
  // /model/ and /converse.
  EXPECT_EQ(request.path,
            "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Ainference-profile%2Fus.anthropic.claude-v2%3A1/converse");
  EXPECT_EQ(request.json(), request_body());
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Static keys with no session token must not send a security-token header.
  EXPECT_FALSE(request.header("x-amz-security-token").has_value());
}

TEST(BedrockRuntimeClient, AWrongSecretFailsTheSignatureCheckAsAnAuthError) {
  fake::BedrockFake server;
  server.on_converse(kModel, fake::converse_reply({fake::text_block("Hello")}));
  // The request is signed with a secret the fake does not hold, so the fake's check fails and it
  // answers 403.
  BedrockRuntimeClient client(options_for(server, "not-the-secret"));
  const auto error = failure_of([&] { vorn_test::run(client.converse(kModel, request_body())); });
  ASSERT_TRUE(error);
  EXPECT_EQ(server.signature_failures(), 1u);
  std::optional<RawProviderError> holder;
  EXPECT_EQ(raw(error, holder).status_code(), 403);
  // The message of the raised error must not echo the secret that was used for signing.
  EXPECT_EQ(std::string(holder->what()).find("not-the-secret"), std::string::npos);
  EXPECT_EQ(translated_class(error), "ProviderAuthError");
}

TEST(BedrockRuntimeClient, EnvironmentCredentialsBringTheirSessionToken) {
  // This fake expects a session token and the eu-central-1 region in the signing scope. The
  // request verifies only if the client signs with the token from the environment and the region
  // from the kwargs.
  fake::BedrockFake server(fake::SigningSecrets{.session_token = "FwoGZXIvYXdzEXAMPLE", .region = "eu-central-1"});
  server.on_converse("amazon.nova-lite-v1:0", fake::converse_reply({fake::text_block("ok")}));
  ScopedEnv key("AWS_ACCESS_KEY_ID", std::string(fake::kAccessKeyId));
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::string(fake::kSecretAccessKey));
  ScopedEnv token("AWS_SESSION_TOKEN", "FwoGZXIvYXdzEXAMPLE");
  // The kwargs name no keys, so the key pair and token must come from the AWS_* variables set just
  // above.
  auto options = BedrockClientOptions::from_client_kwargs(
      {{"service_name", "bedrock-runtime"}, {"region_name", "eu-central-1"}, {"endpoint_url", server.endpoint_url()}});
  BedrockRuntimeClient client(std::move(options));
  vorn_test::run(client.converse("amazon.nova-lite-v1:0", request_body()));
  EXPECT_EQ(server.signature_failures(), 0u) << server.last_signature_failure();
  // The token is sent as a header, and because the signature check passed, it was also covered by
  // the signature.
  EXPECT_EQ(server.last_request().header("x-amz-security-token"), "FwoGZXIvYXdzEXAMPLE");
}

TEST(BedrockRuntimeClient, MissingOrPartialCredentialsAreNamedAsTheSdkNamesThem) {
  // Clearing both variables leaves the client no key pair to find.
  ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr);
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", nullptr);
  std::optional<RawProviderError> holder;
  // The failure comes from the client constructor itself, before any request is made, and is typed
  // with botocore's exception name.
  auto error = failure_of([] { BedrockRuntimeClient client(BedrockClientOptions{}); });
  EXPECT_EQ(raw(error, holder).type_name(), "botocore.exceptions.NoCredentialsError");
  EXPECT_EQ(translated_class(error), "ProviderAuthError");
  // An access key without a secret is reported as partial credentials rather than missing ones.
  error = failure_of([] { BedrockRuntimeClient client(BedrockClientOptions{.aws_access_key_id = "AKID"}); });
  EXPECT_EQ(raw(error, holder).type_name(), "botocore.exceptions.PartialCredentialsError");
}

TEST(BedrockRuntimeClient, OptionsRefuseWhatWouldChangeTheHostOrIsUnknown) {
  // A region containing dots and a slash would alter the host name built from it, so it is
  // refused. So are a service other than bedrock-runtime, a non-HTTP endpoint scheme and a
  // 'verify' option.
  EXPECT_THROW(BedrockClientOptions::from_client_kwargs({{"region_name", "us-east-1.evil.example/x"}}), std::invalid_argument);
  EXPECT_THROW(BedrockClientOptions::from_client_kwargs({{"service_name", "s3"}}), std::invalid_argument);
  EXPECT_THROW(BedrockClientOptions::from_client_kwargs({{"endpoint_url", "file:///etc/passwd"}}), std::invalid_argument);
  EXPECT_THROW(BedrockClientOptions::from_client_kwargs({{"verify", false}}), std::invalid_argument);
  ScopedEnv key("AWS_ACCESS_KEY_ID", "AKID");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "s");
  // Given only a region, the endpoint is the regional bedrock-runtime host over https.
  BedrockRuntimeClient client(BedrockClientOptions::from_client_kwargs({{"region_name", "ap-south-2"}}));
  EXPECT_EQ(client.endpoint(), "https://bedrock-runtime.ap-south-2.amazonaws.com");
}

TEST(BedrockRuntimeClient, StatusErrorsCarryTheErrorCodeAndResolveByStatus) {
  fake::BedrockFake server;
  // The throttled reply also carries a Retry-After header.
  server.on_converse("m", [](const Json&) {
    return fake::BedrockFake::error_reply(429, "ThrottlingException", "Too many requests, please wait before trying again.")
        .with_header("Retry-After", "3");
  });
  server.on_converse("bad", [](const Json&) {
    return fake::BedrockFake::error_reply(400, "ValidationException", "The model identifier is invalid.");
  });
  BedrockRuntimeClient client(options_for(server));
  auto error = failure_of([&] { vorn_test::run(client.converse("m", request_body())); });
  std::optional<RawProviderError> holder;
  const auto& throttled = raw(error, holder);
  EXPECT_EQ(throttled.type_name(), "botocore.exceptions.ClientError");
  // The raw error carries a botocore-style response attribute whose Error.Code holds the service's
  // error code, alongside the status.
  EXPECT_EQ((*throttled.attribute("response"))["Error"]["Code"], "ThrottlingException");
  // The message follows botocore's ClientError wording: the error code, the operation name
  // Converse, then the service's message.
  EXPECT_EQ(std::string(throttled.what()),
            "An error occurred (ThrottlingException) when calling the Converse operation: Too many requests, please wait "
            "before trying again.");
  EXPECT_EQ(translated_class(error), "ProviderRateLimitError");
  error = failure_of([&] { vorn_test::run(client.converse("bad", request_body())); });
  // The 400 ValidationException about the model identifier comes out as ModelNotFoundError.
  EXPECT_EQ(translated_class(error), "ModelNotFoundError");
}

TEST(BedrockRuntimeClient, StreamsDecodeOverAnyChunkBoundaries) {
  // The transcript contains messageStart, a reasoning block at index 0, and a text block at index
  // 1 sent as two deltas. It continues with a tool-use block at index 2 whose input is split in
  // two, then end frames carrying the stop reason and usage. The fixed event positions checked
  // below follow from how the kit lays out these frames.
  const auto frames = fake::concat({{fake::event_frame("messageStart", {{"role", "assistant"}})},
                                    fake::reasoning_frames(0, {"hmm"}),
                                    fake::text_frames(1, {"Hel", "lo"}),
                                    fake::tool_use_frames(2, "t1", "weather", {"{\"city\":", "\"Oslo\"}"}),
                                    fake::end_frames("tool_use", fake::usage(10, 5, 100, 20))});
  // Slices of 1, 7 and 13 bytes make the fake cut preludes, headers and payloads at different
  // places. The client's decoder must reassemble the frames every time.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{13}}) {
    SCOPED_TRACE(piece);
    fake::BedrockFake server;
    server.on_converse_stream(kModel, frames, piece);
    BedrockRuntimeClient client(options_for(server));
    const auto events = read_stream(client, kModel);
    EXPECT_EQ(server.signature_failures(), 0u) << server.last_signature_failure();
    // Streaming requests ask for the event-stream content type.
    EXPECT_EQ(server.last_request().header("accept"), "application/vnd.amazon.eventstream");
    // One decoded event per frame, with none lost or duplicated at any split.
    ASSERT_EQ(events.size(), frames.size());
    EXPECT_TRUE(events[0].contains("messageStart"));
    EXPECT_EQ(events[5]["contentBlockDelta"]["delta"]["text"], "lo");
    EXPECT_EQ(events[7]["contentBlockStart"]["start"]["toolUse"]["name"], "weather");
    // The third usage argument, 100, surfaces as cacheReadInputTokens in the final metadata event.
    EXPECT_EQ(events.back()["metadata"]["usage"]["cacheReadInputTokens"], 100);
  }
}

TEST(BedrockRuntimeClient, AnExceptionFrameResolvesLikeTheSameErrorBeforeTheStream) {
  fake::BedrockFake server;
  // One partial text delta arrives before an exception frame ends the stream.
  server.on_converse_stream(
      "m", fake::concat({fake::text_frames(0, {"partial"}), {fake::exception_frame("throttlingException", "Too many tokens")}}));
  BedrockRuntimeClient client(options_for(server));
  // The exception frame makes read_stream throw, so the delta already read is not returned.
  const auto error = failure_of([&] { read_stream(client, "m"); });
  std::optional<RawProviderError> holder;
  const auto& raised = raw(error, holder);
  // The frame's throttlingException gets status 429, the same as a throttled unstreamed call, so
  // the translator resolves both alike.
  EXPECT_EQ(raised.status_code(), 429);
  EXPECT_EQ((*raised.attribute("response"))["Error"]["Code"], "throttlingException");
  // Here the operation is ConverseStream, and the code keeps the frame's lower-case spelling.
  EXPECT_EQ(std::string(raised.what()),
            "An error occurred (throttlingException) when calling the ConverseStream operation: Too many tokens");
  EXPECT_EQ(translated_class(error), "ProviderRateLimitError");
}

TEST(BedrockRuntimeClient, CorruptOrCutStreamsRaiseStreamingErrors) {
  std::string bad_crc = fake::event_frame("contentBlockDelta", {{"delta", {{"text", "x"}}}});
  // Flips one bit six bytes from the end, inside the payload just before the four-byte trailing
  // message CRC. The stored CRC then no longer matches.
  bad_crc[bad_crc.size() - 6] ^= 0x20;
  const std::string whole = fake::event_frame("messageStop", {{"stopReason", "end_turn"}});
  struct Case {
    const char* name;
    std::vector<std::string> frames;
  };
  // Each case must end as a streaming error. "Cut before messageStop" ends cleanly between frames
  // but without a stop message. "Truncated prelude" supplies 7 bytes, fewer than a 12-byte
  // prelude.
  const std::vector<Case> cases{
      {"bad CRC", {fake::text_frames(0, {"a"})[0], bad_crc}},
      {"cut inside a frame", {fake::text_frames(0, {"a"})[0], whole.substr(0, whole.size() - 5)}},
      {"cut before messageStop", fake::text_frames(0, {"a"})},
      {"truncated prelude", {whole.substr(0, 7)}},
      {"unknown event type", {fake::event_frame("surpriseEvent", Json::object())}},
      {"payload not JSON", {fake::frame({{":event-type", "contentBlockDelta"}, {":message-type", "event"}}, "{nope")}},
      {"payload not an object", {fake::frame({{":event-type", "messageStop"}, {":message-type", "event"}}, "[1]")}},
      {"unknown message type", {fake::frame({{":event-type", "messageStop"}, {":message-type", "gossip"}}, "{}")}},
      {"oversized message", {fake::event_frame("metadata", {{"usage", std::string(4096, 'x')}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::BedrockFake server;
    server.on_converse_stream("m", c.frames);
    auto options = options_for(server);
    // A 2048-byte limit lets the 4096-character metadata frame trip the size check.
    options.max_event_bytes = 2048;
    BedrockRuntimeClient client(std::move(options));
    const auto error = failure_of([&] { read_stream(client, "m"); });
    ASSERT_TRUE(error);
    std::optional<RawProviderError> holder;
    // Every corrupt or cut case surfaces as ResponseStreamingError, which translates to
    // ProviderInternalError.
    EXPECT_EQ(raw(error, holder).type_name(), "botocore.exceptions.ResponseStreamingError");
    EXPECT_EQ(translated_class(error), "ProviderInternalError");
  }
}

TEST(BedrockRuntimeClient, AReplyThatIsNoEventStreamIsRefused) {
  fake::BedrockFake server;
  // A plain JSON reply to a streaming call is not event-stream content. The client refuses it
  // instead of trying to decode it.
  server.on_converse_stream("m", [](const Json&) { return vorn_test::FakeReply::json({{"output", "x"}}); });
  BedrockRuntimeClient client(options_for(server));
  const auto error = failure_of([&] { read_stream(client, "m"); });
  std::optional<RawProviderError> holder;
  EXPECT_EQ(raw(error, holder).type_name(), "botocore.exceptions.ResponseStreamingError");
}

}  // namespace
