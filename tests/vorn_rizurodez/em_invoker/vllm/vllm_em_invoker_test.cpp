// The vLLM embedding invoker against a loopback vLLM server: request bodies and content
// parts, concurrency and order, failures of the reply and of the server.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "support/vllm_fake.hpp"
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::EMContentItem;
using vorn_rizurodez::em_invoker::VLLMEMInvoker;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::AttachmentPtr;
using vorn_rizurodez::schema::URLAttachment;
using vorn_rizurodez::schema::Vector;
using Json = nlohmann::ordered_json;
namespace exceptions = vorn_rizurodez::exceptions;

// Only the bytes and the MIME type vary between tests. The filename is fixed.
AttachmentPtr inline_attachment(std::string bytes, std::string mime_type) {
  return std::make_shared<Attachment>(Attachment::Options{.data = std::move(bytes), .filename = "file",
                                                          .mime_type = std::move(mime_type)});
}

// An attachment known only by its URL. Its bytes are never fetched by the test.
AttachmentPtr url_attachment(std::string url, std::string mime_type) {
  return std::make_shared<URLAttachment>(URLAttachment::Options{.url = std::move(url), .mime_type = std::move(mime_type)});
}

// Each test gets its own loopback fake. make fills in the model name and the fake's base URL only
// when the options leave them empty, so a test sets only what it checks.
class VLLMEMInvokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<VLLMEMInvoker> make(VLLMEMInvoker::Options options = {}) {
    if (options.model_name.empty()) options.model_name = "intfloat/e5-v";
    if (options.base_url.empty()) options.base_url = fake.base_url();
    return BaseEMInvoker::create<VLLMEMInvoker>(std::move(options));
  }

  vorn_test::vllm::VLLMFake fake;
};

// The "model" hyperparameter replaces the model name but keeps its first position in the body.
// Other hyperparameters follow "messages". The body is compared as a string, so the key order is
// part of the contract.
TEST_F(VLLMEMInvokerTest, SendsOneUserMessageWithTheHyperparametersLastAndReturnsTheReplysVector) {
  auto invoker = make({.api_key = "sk-local", .default_hyperparameters = Json{{"dimensions", 4}, {"model", "other"}}});
  const Vector vector = vorn_test::run(invoker->invoke(EMContent(std::string("Hi there!"))));

  EXPECT_EQ(vector, (Vector{1, 9, 0, 0}));
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto request = fake.requests().front();
  EXPECT_EQ(request.path, "/v1/embeddings");
  EXPECT_EQ(request.body,
            R"({"model":"other","messages":[{"role":"user","content":[{"type":"text","text":"Hi there!"}]}],"dimensions":4})");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-local");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
}

// A second fake under the "/api" prefix shows that the base URL's path is kept with or without a
// trailing slash, with no dropped or doubled segment. An empty key sends no Authorization header
// at all.
TEST_F(VLLMEMInvokerTest, AnEmptyKeySendsNoAuthorizationAndABaseUrlKeepsItsPath) {
  vorn_test::vllm::VLLMFake api_fake("/api");
  for (const std::string& base_url : {api_fake.base_url(), api_fake.base_url() + "/"}) {
    auto invoker = make({.base_url = base_url, .api_key = ""});
    vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
  }
  ASSERT_EQ(api_fake.requests().size(), 2u);
  for (const auto& request : api_fake.requests()) {
    EXPECT_EQ(request.path, "/api/embeddings");
    EXPECT_FALSE(request.header("Authorization").has_value());
  }
}

struct PartCase {
  const char* name;
  AttachmentPtr attachment;
  Json expected_part;
};

// Inline images become base64 data URLs. Inline audio becomes input_audio, with the format taken
// from the MIME subtype. URL attachments become image_url or audio_url according to the MIME type.
TEST_F(VLLMEMInvokerTest, AttachmentsBecomeTypedContentParts) {
  const std::vector<PartCase> cases = {
      {"inline image", inline_attachment("PNGDATA", "image/png"),
       Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,UE5HREFUQQ=="}}}}},
      {"inline pcm audio", inline_attachment("PCM", "audio/pcm"),
       Json{{"type", "input_audio"}, {"input_audio", {{"data", "UENN"}, {"format", "pcm"}}}}},
      {"image by URL", url_attachment("https://example.com/cat.jpg", "image/jpeg"),
       Json{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/cat.jpg"}}}}},
      {"audio by URL", url_attachment("https://example.com/talk.mp3", "audio/mpeg"),
       Json{{"type", "audio_url"}, {"audio_url", {{"url", "https://example.com/talk.mp3"}}}}},
  };
  auto invoker = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::run(invoker->invoke(EMContent(c.attachment)));
    // One invoker serves every case, so only the last recorded request belongs to the current
    // case.
    EXPECT_EQ(fake.requests().back().json()["messages"][0]["content"], Json::array({c.expected_part}));
  }
}

// Without a fuser, the mixed content is one request carrying both parts in order.
TEST_F(VLLMEMInvokerTest, AMixedContentIsOneMessageWithoutAFuserAndSplitWithOne) {
  const EMContent mixed = std::vector<EMContentItem>{std::string("a cat"), inline_attachment("PNG", "image/png")};

  const Vector whole = vorn_test::run(make()->invoke(mixed));
  EXPECT_EQ(whole, (Vector{2, 5, 1, 0}));
  ASSERT_EQ(fake.requests().size(), 1u);
  const Json parts = fake.requests()[0].json()["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_EQ(parts[1]["type"], "image_url");

  // With a sum fuser, each item goes in its own request, so 1 + 2 = 3 requests are recorded in
  // all.
  const Vector fused = vorn_test::run(make({.vector_fuser = std::string("sum")})->invoke(mixed));
  EXPECT_EQ(fake.requests().size(), 3u);  // one more request per item
  EXPECT_EQ(fused, (Vector{2, 5, 1, 0}));  // {1,5,0,0} + {1,0,1,0}
}

// "a" is held 600 ms and "bb" 300 ms, so the replies arrive in the reverse order. The second
// element tells the three vectors apart.
TEST_F(VLLMEMInvokerTest, RequestsOfACallRunAtOnceAndVectorsKeepTheInputOrder) {
  fake.delay_for_text("a", 600ms);
  fake.delay_for_text("bb", 300ms);
  auto invoker = make();
  const auto vectors = vorn_test::run(invoker->invoke(std::vector<EMContent>{std::string("a"), std::string("bb"),
                                                                              std::string("ccc")}));

  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0][1], 1);
  EXPECT_EQ(vectors[1][1], 2);
  EXPECT_EQ(vectors[2][1], 3);
  // All three requests were out before any reply came back (the quickest held reply waits
  // 300 ms); one after another, the last would have left only after two replies, 900 ms on.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The spread between the first and the last arrival at the server must stay under the shortest
  // hold.
  const auto [first, last] = std::minmax({requests[0].received_at, requests[1].received_at, requests[2].received_at});
  EXPECT_LT(last - first, 300ms);
}

// Each body arrives with a success status but lacks a usable vector, and every one must end as the
// same ProviderInternalError message.
TEST_F(VLLMEMInvokerTest, AReplyWithoutAUsableVectorIsProviderInternalError) {
  const std::vector<std::pair<const char*, Json>> replies = {
      {"empty data", Json{{"data", Json::array()}}},
      {"no data", Json{{"object", "list"}}},
      {"null embedding", vorn_test::vllm::VLLMFake::reply_of(nullptr)},
      {"text embedding", vorn_test::vllm::VLLMFake::reply_of("0.1,0.2")},
      {"non-numeric element", vorn_test::vllm::VLLMFake::reply_of(Json::array({0.1, "x"}))},
      {"not an object", Json::array({1, 2})},
  };
  auto invoker = make();
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    // The reply is copied into the capture so the handler does not refer to the loop variable
    // after the iteration ends. Each call replaces the fake's handler for later requests.
    fake.on_request([reply = reply](const Json&) { return vorn_test::FakeReply::json(reply); });
    try {
      vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderInternalError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(
                                    "Failed to get the embedding vector from the provider response. Try again later."));
    }
  }
}

// A 404 error body goes through status-based error translation and comes out as
// ModelNotFoundError, even though it also lacks a vector.
TEST_F(VLLMEMInvokerTest, AFailingStatusGoesToTheErrorTranslationNotToTheVectorCheck) {
  fake.on_request([](const Json&) {
    return vorn_test::FakeReply::json(Json{{"object", "error"}, {"message", "The model `x` does not exist."}}, 404);
  });
  auto invoker = make();
  try {
    vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    EXPECT_NE(error.class_name(), "ProviderInternalError");
    EXPECT_EQ(error.class_name(), "ModelNotFoundError");
  }
}

TEST_F(VLLMEMInvokerTest, OneFailedRequestCancelsItsSiblingsBeforeTheCallFails) {
  // Reads the single text part of the message to choose between the instant bad reply and the slow
  // one.
  fake.on_request([](const Json& body) {
    const std::string text = body["messages"][0]["content"][0]["text"];
    if (text == "bad") return vorn_test::FakeReply::json(Json{{"data", Json::array()}});
    return vorn_test::FakeReply::json(vorn_test::vllm::VLLMFake::reply_of(Json::array({1.0}))).after(3s);
  });
  auto invoker = make();
  const auto started = std::chrono::steady_clock::now();
  // The 5 s timeout bounds the test if cancellation does not happen at all.
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke(std::vector<EMContent>{std::string("slow"), std::string("bad"),
                                                                                  std::string("slow")}),
                                           5s),
               exceptions::ProviderInternalError);
  // The run's io_context ends only when nothing is left on it: a sibling request left
  // running (or awaited to its end) would hold the call for the 3 s of its reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// "timeout", "headers" and "base_url" are set by the invoker itself, so passing them in
// model_kwargs is a TypeError. Turning SSL verification off is a ValueError instead.
TEST_F(VLLMEMInvokerTest, ConstructionRefusesClientOptionsThatAreTheInvokersOwn) {
  for (const char* key : {"timeout", "headers", "base_url"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(make({.model_kwargs = Json{{key, 5}}}), exceptions::RizurodezTypeError);
  }
  EXPECT_THROW(make({.model_kwargs = Json{{"verify_ssl", false}}}), exceptions::RizurodezValueError);
}

// Video and document attachments are refused. The check after the loop shows that neither refusal
// sent a request.
TEST_F(VLLMEMInvokerTest, VideoAndDocumentAttachmentsAreRefusedBeforeAnyRequest) {
  auto invoker = make();
  for (const auto& attachment : {inline_attachment("MP4", "video/mp4"), url_attachment("https://example.com/a.pdf",
                                                                                      "application/pdf")}) {
    EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(attachment))), exceptions::RizurodezValueError);
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
