// The invocation pipeline around a scripted provider: contents in, vectors out, through
// validation, content policy, fusion preparation, truncation, formatting and fusion.

#include <gtest/gtest.h>

#include "support/em_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::EMContentItem;
using vorn_rizurodez::em_invoker::FusionBlueprint;
using vorn_rizurodez::em_invoker::vector_fuser::BaseVectorFuser;
using vorn_rizurodez::exceptions::InvokerRuntimeError;
using vorn_rizurodez::exceptions::ProviderInternalError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::AttachmentPtr;
using vorn_rizurodez::schema::ContentPolicy;
using vorn_rizurodez::schema::TextConstraint;
using vorn_rizurodez::schema::TruncateSide;
using vorn_rizurodez::schema::TruncationConfig;
using vorn_rizurodez::schema::URLAttachment;
using vorn_rizurodez::schema::Vector;
using vorn_test::EMInvokerTestPeer;
using vorn_test::EMStep;
using vorn_test::ScriptedEMInvoker;

// Builds an in-memory attachment. The default data "abcd" is 4 bytes, which is why echoed contents
// show "bytes": 4.
AttachmentPtr attachment(std::string mime_type, std::string filename = "cat.png", std::string data = "abcd") {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = std::move(data), .filename = std::move(filename), .mime_type = std::move(mime_type)});
}

AttachmentPtr image(std::string filename = "cat.png") { return attachment("image/png", std::move(filename)); }

// Returns the parts list through EMContent's mixed alternative, so one content holds several
// parts.
EMContent mixed(std::vector<EMContentItem> parts) { return parts; }

// Runs the action and returns the message of the RizurodezValueError it must throw.
std::string value_error(const std::function<void()>& action) {
  return vorn_test::message_of<RizurodezValueError>(action);
}

TEST(EMPipeline, OneContentGivesOneVectorAndAListOneVectorPerContentInOrder) {
  auto invoker = ScriptedEMInvoker::make();
  // The echo is {position, size, kind}. "héllo" gives size 5, its count of code points rather than
  // its 6 UTF-8 bytes, and kind 1 for text.
  EXPECT_EQ(vorn_test::run(invoker->invoke(std::string("héllo"))), (Vector{0, 5, 1}));
  // Positions run 0 to 2 across the list. The image echoes size 4 (its bytes) and kind 2.
  auto vectors = vorn_test::run(invoker->invoke(std::vector<EMContent>{std::string("a"), image(), std::string("ccc")}));
  EXPECT_EQ(vectors, (std::vector<Vector>{{0, 1, 1}, {1, 4, 2}, {2, 3, 1}}));
  // list_inputs records, per invoke, whether the caller passed a list: the first call was a single
  // content, the second a list.
  EXPECT_EQ(invoker->list_inputs, (std::vector<bool>{false, true}));
  ASSERT_EQ(invoker->attempts.size(), 2u);
  // An attachment is recorded by its filename and byte count.
  EXPECT_EQ(invoker->attempts[1].contents, Json::parse(R"(["a", {"attachment": "cat.png", "bytes": 4}, "ccc"])"));

  // An empty list reaches the provider as an empty request.
  EXPECT_TRUE(vorn_test::run(invoker->invoke(std::vector<EMContent>{})).empty());
}

TEST(EMPipeline, ProviderVectorsReachTheCallerWithoutCopies) {
  auto invoker = ScriptedEMInvoker::make();
  // Built without braced lists, whose elements are copied: the provider's vector keeps its
  // storage up to the provider call. Room beyond its size marks it too: a copy gets only
  // what it holds, wherever the allocator puts it.
  std::vector<Vector> reply(1);
  // Reserving more room than is filled gives the vector a capacity of 4096 and a size of 3072. A
  // copy would get only the 3072 it holds, so the capacity check below detects any copy.
  reply[0].reserve(4096);
  reply[0].assign(3072, 0.5f);
  // The buffer address is taken before the move, because moving a vector hands its buffer over
  // unchanged.
  const float* storage = reply[0].data();
  invoker->script.clear();
  // The script replaces the default behaviour: the first call returns this exact vector, and any
  // later call echoes.
  invoker->script.push_back(EMStep::reply(std::move(reply)));
  invoker->script.push_back(EMStep::echo());
  Vector out = vorn_test::run(invoker->invoke(std::string("x")));
  // The same buffer address and capacity on the result mean every pipeline stage moved the vector
  // instead of copying it.
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), 4096u);
}

TEST(EMPipeline, HyperparametersAreTheCallsOrACopyOfTheDefaults) {
  auto invoker = ScriptedEMInvoker::make({.default_hyperparameters = Json{{"dimensions", 256}}});
  // The scripted subclass appends this key to whatever hyperparameters it receives, so the trace
  // shows what the pipeline handed over.
  invoker->added_hyperparameters = Json{{"added", true}};
  vorn_test::run(invoker->invoke(std::string("a")));
  vorn_test::run(invoker->invoke(std::string("a"), Json::object()));
  vorn_test::run(invoker->invoke(std::string("a"), Json{{"user", "u1"}}));
  vorn_test::run(invoker->invoke(std::string("a"), Json(nullptr)));
  // With no argument, or with a JSON null (attempt 3), the call gets the defaults. An empty object
  // (attempt 1) drops them entirely.
  EXPECT_EQ(invoker->attempts[0].hyperparameters, (Json{{"dimensions", 256}, {"added", true}}));
  EXPECT_EQ(invoker->attempts[1].hyperparameters, (Json{{"added", true}}));
  EXPECT_EQ(invoker->attempts[2].hyperparameters, (Json{{"user", "u1"}, {"added", true}}));
  EXPECT_EQ(invoker->attempts[3].hyperparameters, (Json{{"dimensions", 256}, {"added", true}}));
  // The defaults stay free of "added", so each call received a copy and not the stored defaults.
  EXPECT_EQ(invoker->default_hyperparameters(), (Json{{"dimensions", 256}}));
}

TEST(EMPipeline, ValidationRejectsWhatTheProviderCannotEmbed) {
  vorn_test::LogCapture logs;
  auto text_only = ScriptedEMInvoker::make({}, [] {
    auto traits = ScriptedEMInvoker::default_traits();
    // Clearing the supported kinds makes this provider text-only, with no mixed-modality support
    // either.
    traits.supported_attachments.clear();
    return traits;
  }());
  // One shared attachment is used so that its to_string matches the list printed in the message.
  const AttachmentPtr photo = image();
  // The message lists each top-level attachment the provider cannot take.
  EXPECT_EQ(value_error([&] {
              vorn_test::run(text_only->invoke(std::vector<EMContent>{std::string("a"), photo}));
            }),
            "The 'ScriptedEMInvoker' does not support attachments: [" + photo->to_string() +
                "]. Remove the attachments or use an invoker that supports them.");
  // The attachment error wins over the mixed-modality one.
  EXPECT_EQ(value_error([&] {
              // This input breaks both rules: a bare attachment and a mixed content. The
              // attachment check runs first.
              vorn_test::run(text_only->invoke(std::vector<EMContent>{photo, mixed({std::string("a"), photo})}));
            }).rfind("The 'ScriptedEMInvoker' does not support attachments: ", 0),
            0u);
  // Without a fuser and without mix_modalities, even a mixed content of two texts is refused.
  EXPECT_EQ(value_error([&] {
              vorn_test::run(text_only->invoke(mixed({std::string("a"), std::string("b")})));
            }),
            "The 'ScriptedEMInvoker' does not support mixed modalities. Provide a vector fuser to embed mixed modality "
            "contents and retry.");
  // Inside a mixed content an attachment escapes the top-level check and fails its kind.
  auto fusing_text_only = ScriptedEMInvoker::make({.vector_fuser = std::string("sum")}, [] {
    auto traits = ScriptedEMInvoker::default_traits();
    traits.supported_attachments.clear();
    return traits;
  }());
  // With a fuser the mixed check passes. The attachment inside then fails the kind check, and an
  // empty supported list prints as "None".
  EXPECT_EQ(value_error([&] {
              vorn_test::run(fusing_text_only->invoke(mixed({std::string("a"), photo})));
            }),
            "Unsupported attachment type: image. Supported types: None. Use a supported attachment type and retry.");
  // Every refusal happened before the provider, so neither invoker recorded an attempt.
  EXPECT_TRUE(text_only->attempts.empty());
  EXPECT_TRUE(fusing_text_only->attempts.empty());
  // The call is announced before anything is checked.
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Invoking 'openai/embed-test'"));
}

TEST(EMPipeline, AttachmentKindsComeFromTheMimeType) {
  auto invoker = ScriptedEMInvoker::make({}, [] {
    auto traits = ScriptedEMInvoker::default_traits();
    // Only documents are allowed here, so the kind derived from the MIME type decides acceptance.
    traits.supported_attachments = {vorn_rizurodez::schema::AttachmentType::DOCUMENT};
    return traits;
  }());
  EMInvokerTestPeer peer(*invoker);
  // Both application/pdf and text/plain map to the document kind.
  for (const char* mime_type : {"application/pdf", "text/plain"}) {
    EXPECT_NO_THROW(peer.validate_content({attachment(mime_type)})) << mime_type;
  }
  // A URL attachment declared as application/octet-stream is also accepted as a document.
  EXPECT_NO_THROW(peer.validate_content({std::make_shared<URLAttachment>(
      URLAttachment::Options{.url = "https://93.184.216.34/file", .mime_type = "application/octet-stream"})}));
  // The kind is the top-level MIME type, "font" here, named in the message next to the supported
  // list.
  EXPECT_EQ(value_error([&] { peer.validate_content({attachment("font/ttf")}); }),
            "Unsupported attachment type: font. Supported types: document. Use a supported attachment type and retry.");
  EXPECT_EQ(
      value_error([&] { peer.validate_content({image()}); }),
      "Unsupported attachment type: image. Supported types: document. Use a supported attachment type and retry.");
  // A MIME type needs exactly one slash between two parts. No slash, two slashes and empty text
  // are each invalid, and the message quotes the value.
  for (const char* mime_type : {"png", "image/png/x", ""}) {
    EXPECT_EQ(value_error([&] { peer.validate_content({attachment(mime_type)}); }),
              "Invalid attachment MIME type: '" + std::string(mime_type) +
                  "'. Use a MIME type of the form type/subtype and retry.");
  }
  // A null attachment pointer is no valid content and prints as "None".
  EXPECT_EQ(value_error([&] { peer.validate_content({AttachmentPtr()}); }),
            "Content must be a string or Attachment. Invalid content: None. Pass a string or an Attachment and retry.");
}

TEST(EMPipeline, MixedContentsAreFlattenedEmbeddedOneByOneAndFused) {
  auto invoker = ScriptedEMInvoker::make({.vector_fuser = std::string("sum")});
  // The contents flatten to six parts (aa, image, b, c, dd, image) at positions 0 to 5, and all
  // six go in one provider attempt.
  auto vectors = vorn_test::run(invoker->invoke(std::vector<EMContent>{
      mixed({std::string("aa"), image()}), std::string("b"), mixed({std::string("c"), std::string("dd"), image()})}));
  ASSERT_EQ(invoker->attempts.size(), 1u);
  EXPECT_EQ(invoker->attempts[0].contents, Json::parse(R"(["aa", {"attachment": "cat.png", "bytes": 4}, "b", "c", "dd",
                            {"attachment": "cat.png", "bytes": 4}])"));
  // Echoed vectors are {position, size, kind}; the sums are per mixed content.
  EXPECT_EQ(vectors, (std::vector<Vector>{{0 + 1, 2 + 4, 1 + 2}, {2, 1, 1}, {3 + 4 + 5, 1 + 2 + 4, 1 + 1 + 2}}));

  // One mixed content given alone is one content: one fused vector.
  EXPECT_EQ(vorn_test::run(invoker->invoke(mixed({std::string("a"), std::string("bbb")}))), (Vector{1, 4, 2}));
}

TEST(EMPipeline, WithoutAFuserAProviderThatMixesModalitiesGetsMixedContentsWhole) {
  auto traits = ScriptedEMInvoker::default_traits();
  // Here the provider embeds mixed content itself, so with no fuser nothing is flattened.
  traits.mix_modalities = true;
  auto invoker = ScriptedEMInvoker::make({.truncation_config = TruncationConfig({.max_length = 3})}, traits);
  // The mixed content is sent whole, but truncation still cuts its text part: "abcdef" becomes
  // "abc".
  auto vector = vorn_test::run(invoker->invoke(mixed({std::string("abcdef"), image()})));
  EXPECT_EQ(invoker->attempts[0].contents,
            Json::parse(R"([{"mixed": ["abc", {"attachment": "cat.png", "bytes": 4}]}])"));
  // The echo for a whole mixed content is {0, 0, 3}.
  EXPECT_EQ(vector, (Vector{0, 0, 3}));
}

TEST(EMPipeline, FusionBlueprintRecordsWhichVectorsBelongTogether) {
  auto invoker = ScriptedEMInvoker::make({.vector_fuser = std::string("average")});
  EMInvokerTestPeer peer(*invoker);
  // The first two mixed contents become index lists. The single text becomes the scalar 2, and
  // even the one-part mixed content stays the list {6}.
  auto [flattened, blueprint] = peer.prepare_vector_fusion(
      {mixed({std::string("a"), std::string("b")}), std::string("c"),
       mixed({std::string("d"), std::string("e"), std::string("f")}), mixed({std::string("g")})});
  EXPECT_EQ(flattened.size(), 7u);
  const FusionBlueprint expected = {std::vector<std::size_t>{0, 1}, std::size_t{2}, std::vector<std::size_t>{3, 4, 5},
                                    std::vector<std::size_t>{6}};
  EXPECT_EQ(blueprint, expected);

  // Averaging by the blueprint: {1,3} gives 2, the single {7} passes as 7, {1,2,6} gives 3, and
  // {5} stays 5.
  auto fused = vorn_test::run(peer.fuse_vectors({{1}, {3}, {7}, {1}, {2}, {6}, {5}}, blueprint));
  EXPECT_EQ(fused, (std::vector<Vector>{{2}, {7}, {3}, {5}}));

  auto plain = ScriptedEMInvoker::make();
  EMInvokerTestPeer plain_peer(*plain);
  // Without a fuser the contents pass through unchanged, and the blueprint is empty.
  auto [same, empty] = plain_peer.prepare_vector_fusion({std::string("a"), std::string("b")});
  EXPECT_EQ(same.size(), 2u);
  EXPECT_TRUE(empty.empty());
}

TEST(EMPipeline, ContentPolicyActsBeforeTruncation) {
  vorn_test::LogCapture logs;
  auto invoker = ScriptedEMInvoker::make(
      {.truncation_config = TruncationConfig({.max_length = 3}),
       .vector_fuser = std::string("sum"),
       .content_policy =
           ContentPolicy({.text = {{TextConstraint({.max_size = 5, .truncate_side = TruncateSide::LEFT})}}})});
  // The policy also applies to text parts inside mixed content.
  vorn_test::run(
      invoker->invoke(std::vector<EMContent>{std::string("abcdefgh"), mixed({std::string("0123456"), image()})}));
  // The policy keeps the last five characters, truncation then the first three of those.
  EXPECT_EQ(invoker->attempts[0].contents, Json::parse(R"(["def", "234", {"attachment": "cat.png", "bytes": 4}])"));
  // Both truncation lines report 5 characters because the policy ran first, and the policy itself
  // logs nothing on this logger.
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::INFO, "ScriptedEMInvoker"),
            (std::vector<std::string>{"Invoking 'openai/embed-test'",
                                      "Truncating 5 characters, keeping the first 3 characters.",
                                      "Truncating 5 characters, keeping the first 3 characters."}));
  // A policy that rejects stops the call before the provider.
  auto strict = ScriptedEMInvoker::make(
      {.content_policy = ContentPolicy(
           {.text = {{TextConstraint({.max_size = 2, .on_violation = vorn_rizurodez::schema::OnViolation::RAISE})}}})});
  // "abc" exceeds max_size 2, and RAISE turns the violation into an error.
  EXPECT_THROW(vorn_test::run(strict->invoke(std::string("abc"))), RizurodezValueError);
  EXPECT_TRUE(strict->attempts.empty());
}

TEST(EMPipeline, TruncationCutsCodePointsOnTheConfiguredSide) {
  struct Case {
    std::optional<TruncateSide> side;
    std::int64_t max_length;
    std::string text;
    std::string expected;
    std::string logged;  // empty: nothing is cut
  };
  // A missing side cuts like RIGHT. Lengths count code points, so the six accented letters and the
  // eight Japanese characters are cut whole, and text at or under the limit is left uncut with no
  // log line.
  const std::vector<Case> cases = {
      {TruncateSide::RIGHT, 5, "abcdefgh", "abcde", "Truncating 8 characters, keeping the first 5 characters."},
      {std::nullopt, 5, "abcdefgh", "abcde", "Truncating 8 characters, keeping the first 5 characters."},
      {TruncateSide::LEFT, 5, "abcdefgh", "defgh", "Truncating 8 characters, keeping the last 5 characters."},
      {TruncateSide::RIGHT, 5, "abcde", "abcde", ""},
      {TruncateSide::RIGHT, 5, "äöüßéñ", "äöüßé", "Truncating 6 characters, keeping the first 5 characters."},
      {TruncateSide::LEFT, 4, "日本語のテキスト", "テキスト", "Truncating 8 characters, keeping the last 4 characters."},
      {TruncateSide::RIGHT, 4, "日本語", "日本語", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    vorn_test::LogCapture logs;
    auto invoker = ScriptedEMInvoker::make(
        {.truncation_config = TruncationConfig({.max_length = test.max_length, .truncate_side = test.side})});
    vorn_test::run(invoker->invoke(test.text));
    EXPECT_EQ(invoker->attempts[0].contents, Json::array({test.expected}));
    // Each run logs the invocation first and then, only when a cut happens, its truncation line.
    std::vector<std::string> expected_lines = {"Invoking 'openai/embed-test'"};
    if (!test.logged.empty()) expected_lines.push_back(test.logged);
    EXPECT_EQ(logs.messages(vorn_core::LogLevel::INFO, "ScriptedEMInvoker"), expected_lines);
  }
}

TEST(EMPipeline, ParseDispatchSendsEachKindToItsHook) {
  auto invoker = ScriptedEMInvoker::make();
  EMInvokerTestPeer peer(*invoker);
  auto url = std::make_shared<URLAttachment>(
      URLAttachment::Options{.url = "https://93.184.216.34/cat.png", .mime_type = "image/png"});
  // The base hooks refuse each content kind with its own message.
  EXPECT_EQ(value_error([&] { peer.parse_content(std::string("a")); }),
            "Text is not supported here. Use a supported content type and retry.");
  EXPECT_EQ(value_error([&] { peer.parse_content(image()); }),
            "Attachments are not supported here. Use a supported content type and retry.");
  EXPECT_EQ(value_error([&] { peer.parse_content(url); }),
            "URL attachments are not supported. Use a supported content type and retry.");

  // These flags switch on the scripted hooks, and the URL then parses to an image_url object.
  invoker->parses_contents = true;
  invoker->parses_url_attachments = true;
  EXPECT_EQ(peer.parse_content(url), (Json{{"image_url", "https://93.184.216.34/cat.png"}}));
  // With parsing on, the provider receives the parsed forms, with the image given by filename.
  vorn_test::run(invoker->invoke(std::vector<EMContent>{std::string("a"), image("dog.png")}));
  EXPECT_EQ(invoker->attempts[0].contents, Json::parse(R"([{"text": "a"}, {"image": "dog.png"}])"));
}

// The mend: a reply that does not hold exactly one vector per content sent.
TEST(EMPipeline, AReplyOfTheWrongLengthIsAProviderError) {
  struct Case {
    const char* name;
    std::optional<std::string> fuser;
    std::vector<EMContent> contents;
    std::vector<Vector> reply;
  };
  // Without a fuser, the reply must hold one vector per content. With a fuser, it must hold one
  // per flattened part: three for "a" plus (b,c), two for (b,c) alone.
  const std::vector<Case> cases = {
      {"one short", std::nullopt, {std::string("a"), std::string("b")}, {{1}}},
      {"one too many", std::nullopt, {std::string("a")}, {{1}, {2}}},
      {"empty for one", std::nullopt, {std::string("a")}, {}},
      {"short of a fused part",
       std::string("sum"),
       {std::string("a"), mixed({std::string("b"), std::string("c")})},
       {{1}, {2}}},
      {"short of a single",
       std::string("sum"),
       {mixed({std::string("b"), std::string("c")}), std::string("a")},
       {{1}, {2}}},
      {"too many with a fuser", std::string("sum"), {mixed({std::string("b"), std::string("c")})}, {{1}, {2}, {3}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto invoker = test.fuser ? ScriptedEMInvoker::make({.vector_fuser = *test.fuser}) : ScriptedEMInvoker::make();
    // The scripted reply is returned whatever was sent, so the length check sees these exact
    // counts.
    invoker->script = {EMStep::reply(test.reply)};
    try {
      vorn_test::run(invoker->invoke(test.contents));
      ADD_FAILURE() << "no error";
    } catch (const ProviderInternalError& error) {
      // The message starts with the reply's vector count, checked here as a substring.
      EXPECT_NE(std::string(error.what())
                    .find("The model provider returned " + std::to_string(test.reply.size()) + " vectors for "),
                std::string::npos);
    }
  }
}

class FailingFuser : public BaseVectorFuser {
 protected:
  // Throws a plain std::runtime_error, a type from outside the package.
  Vector _fuse(std::span<const Vector* const>) const override { throw std::runtime_error("fuser broke"); }
};

TEST(EMPipeline, FusionFailuresLeaveAsPackageErrors) {
  // The fuser's own error leaves unchanged.
  auto invoker = ScriptedEMInvoker::make({.vector_fuser = Json{{"type", "average"}, {"weights", {1, 2, 3}}}});
  EXPECT_EQ(value_error([&] {
              vorn_test::run(invoker->invoke(mixed({std::string("a"), std::string("b")})));
            }),
            "Number of weights (3) must match number of vectors (2). Provide one weight per vector and retry.");
  // An empty mixed content is only refused by the fuser, after the provider call.
  EXPECT_EQ(value_error([&] { vorn_test::run(invoker->invoke(mixed({}))); }),
            "Vectors cannot be empty. Provide at least one vector and retry.");
  // Both failed calls recorded a provider attempt, so fusion runs after the provider call.
  EXPECT_EQ(invoker->attempts.size(), 2u);

  // A foreign failure is translated into an invoker error that keeps it as its cause.
  auto broken = ScriptedEMInvoker::make(
      {.vector_fuser = std::shared_ptr<const BaseVectorFuser>(std::make_shared<FailingFuser>())});
  try {
    vorn_test::run(broken->invoke(mixed({std::string("a")})));
    ADD_FAILURE() << "no error";
  } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
    // The foreign exception is kept as the cause, and its message survives unchanged.
    ASSERT_TRUE(error.cause());
    EXPECT_EQ(vorn_core::message_of(error.cause()), "fuser broke");
  }
}

TEST(EMPipeline, TheCallKeepsTheInvokerAlive) {
  auto invoker = ScriptedEMInvoker::make();
  auto call = invoker->invoke(std::string("abc"));
  // The caller's pointer is dropped before the call runs. The pending call still completes,
  // yielding the echo {0, 3, 1} for "abc".
  invoker.reset();
  EXPECT_EQ(vorn_test::run(std::move(call)), (Vector{0, 3, 1}));
}

}  // namespace
