// The TwelveLabs embedding invoker against a loopback TwelveLabs interface: the key,
// texts, images and audio, mixed contents of "marengo3.0", and video embedding tasks
// polled on a fake clock, with their reuse by a retried attempt.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "support/twelvelabs_fake.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/em_invoker/twelvelabs_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::EMContentItem;
using vorn_rizurodez::em_invoker::TwelveLabsEMInvoker;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::AttachmentPtr;
using vorn_rizurodez::schema::URLAttachment;
using vorn_rizurodez::schema::Vector;
using vorn_test::twelvelabs::TaskScript;
using vorn_test::twelvelabs::TwelveLabsFake;
using Json = nlohmann::ordered_json;
namespace exceptions = vorn_rizurodez::exceptions;

// The invoker and the fake both get this key, so requests that carry it pass the fake's check.
constexpr const char* kKey = "tlk-test-key";

// Builds an in-memory attachment. The filename defaults to "file" because only some tests look at
// it.
AttachmentPtr bytes_of(std::string data, std::string mime_type, std::string filename = "file") {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = std::move(data), .filename = std::move(filename), .mime_type = std::move(mime_type)});
}

AttachmentPtr url_of(std::string url, std::string mime_type) {
  return std::make_shared<URLAttachment>(URLAttachment::Options{.url = std::move(url), .mime_type = std::move(mime_type)});
}

// Returns the data of the first multipart part with this name, or "<absent>" so that a test can
// assert a field was not sent.
std::string part(const vorn_test::RecordedRequest& request, const std::string& name) {
  for (const auto& p : request.parts()) {
    if (p.name == name) return p.data;
  }
  return "<absent>";
}

class TwelveLabsEMInvokerTest : public ::testing::Test {
 protected:
  // Fills only the options the caller left unset: model marengo3.0, the test key, a base_url
  // pointing at the fake, and a sleeper on the fake clock. A field set explicitly, such as an
  // empty api_key, is kept as given.
  std::shared_ptr<TwelveLabsEMInvoker> make(TwelveLabsEMInvoker::Options options = {}) {
    if (options.model_name.empty()) options.model_name = "marengo3.0";
    if (!options.api_key) options.api_key = kKey;
    if (!options.model_kwargs) options.model_kwargs = Json{{"base_url", fake.base_url()}};
    if (!options.sleeper) {
      // The fake clock: a wait moves it on at once.
      options.sleeper = [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
        clock.advance(wait);
        co_return;
      };
    }
    return BaseEMInvoker::create<TwelveLabsEMInvoker>(std::move(options));
  }

  TwelveLabsFake fake{kKey};
  // Only the default sleeper moves this clock, so waits cost no real time and can be measured
  // exactly.
  vorn_core::FakeClock clock;
};

TEST_F(TwelveLabsEMInvokerTest, TheKeyComesFromTheArgumentOrTheEnvironmentBeforeAnythingElse) {
  {
    // The argument is empty, so the key must come from the environment variable, and the header
    // shows the fake received it.
    vorn_test::ScopedEnv env("TWELVELABS_API_KEY", kKey);
    vorn_test::run(make({.api_key = ""})->invoke(EMContent(std::string("x"))));
    EXPECT_EQ(fake.requests().back().header("x-api-key"), kKey);
  }
  // With the variable unset, the empty argument leaves the invoker with no key at all.
  vorn_test::ScopedEnv none("TWELVELABS_API_KEY", std::nullopt);
  try {
    // vector_fuser is invalid here too, but the key error is the one raised, which shows the key
    // is checked first during construction.
    make({.api_key = "", .vector_fuser = Json{{"no type", 1}}});  // the key error comes first
    ADD_FAILURE() << "constructed";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("The API key is missing. Provide `api_key` or set the "
                                                   "'TWELVELABS_API_KEY' environment variable and retry."));
  }
}

TEST_F(TwelveLabsEMInvokerTest, EachContentIsOneEmbedRequestOfItsKind) {
  struct Case {
    const char* name;
    EMContent content;
    const char* field;
    std::string sent;
    Vector vector;
  };
  // Each case pairs a content with the multipart field it must travel in: text as text, image
  // bytes as image_file, audio bytes as audio_file, and an audio URL as audio_url.
  const std::vector<Case> cases = {
      {"text", std::string("héllo"), "text", "héllo", {1, 5}},
      {"image bytes", bytes_of("PNGDATA", "image/png", "cat.png"), "image_file", "PNGDATA", {2, 7}},
      {"audio bytes", bytes_of("WAV", "audio/wav"), "audio_file", "WAV", {3, 3}},
      {"audio URL", url_of("https://example.com/a.mp3", "audio/mpeg"), "audio_url", "https://example.com/a.mp3", {4, 25}},
  };
  // Marengo-retrieval-2.7 goes through /v1.3/embed as multipart. text_truncate is forwarded as its
  // own part, while wait_for_done_params is not sent.
  auto invoker = make({.model_name = "Marengo-retrieval-2.7",
                       .default_hyperparameters = Json{{"text_truncate", "end"}, {"wait_for_done_params", Json::object()}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorn_test::run(invoker->invoke(c.content)), c.vector);
    const auto request = fake.requests().back();
    EXPECT_EQ(request.path, "/v1.3/embed");
    EXPECT_EQ(part(request, c.field), c.sent);
    EXPECT_EQ(part(request, "model_name"), "Marengo-retrieval-2.7");
    EXPECT_EQ(part(request, "text_truncate"), "end");
    EXPECT_EQ(part(request, "wait_for_done_params"), "<absent>");
  }
}

TEST_F(TwelveLabsEMInvokerTest, AReplyWithoutSegmentsAndAHyperparameterNamedLikeAnArgumentFail) {
  // The fake answers 200, but its text embedding has no segments.
  fake.fail_next_embed(200, Json{{"model_name", "marengo3.0"}, {"text_embedding", {{"segments", Json::array()}}}});
  auto invoker = make();
  // A reply without segments ends in a runtime error rather than an empty vector.
  try {
    vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezRuntimeError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("The video embedding request failed. Check the video input and retry."));
  }
  // A call-time "model_name" collides with an argument the invoker sets itself, which gives a type
  // error.
  EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("x")), Json{{"model_name", "other"}})),
               exceptions::RizurodezTypeError);
}

TEST_F(TwelveLabsEMInvokerTest, Marengo3EmbedsAMixedContentWholeAndJoinsTextOnlyOnes) {
  vorn_test::LogCapture logs;
  auto invoker = make();

  // Text, an image URL and image bytes in one content go to /v1.3/embed-v2 as one multi_input
  // request that returns one vector.
  const Vector mixed = vorn_test::run(invoker->invoke(EMContent(std::vector<EMContentItem>{
      std::string("a cat"), url_of("https://example.com/cat.jpg", "image/jpeg"), bytes_of("PNG", "image/png")})));
  EXPECT_EQ(mixed, (Vector{1, 2}));
  const Json body = fake.requests_to("/v1.3/embed-v2").at(0).json();
  EXPECT_EQ(body["model"], "marengo3.0");
  EXPECT_EQ(body["input_type"], "multi_input");
  // The text becomes input_text and each image becomes a media source: the URL as url, and the
  // bytes base64-encoded ("PNG" becomes "UE5H").
  EXPECT_EQ(body["multi_input"],
            (Json{{"input_text", "a cat"},
                  {"media_sources", Json::array({Json{{"url", "https://example.com/cat.jpg"}, {"media_type", "image"}},
                                                 Json{{"base64_string", "UE5H"}, {"media_type", "image"}}})}}));

  // A content of only texts is joined with newlines, embedded as one text, and logged as a
  // warning.
  const Vector texts = vorn_test::run(invoker->invoke(EMContent(std::vector<EMContentItem>{std::string("ab"), std::string("c")})));
  EXPECT_EQ(texts, (Vector{1, 4}));  // "ab\nc"
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "Tuple of text content provided, embedding as single modality."));

  // Counting requests before the call shows that the text-and-audio mix is refused without sending
  // anything.
  const auto before = fake.requests().size();
  try {
    vorn_test::run(invoker->invoke(EMContent(std::vector<EMContentItem>{std::string("a"), bytes_of("WAV", "audio/wav")})));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Unsupported attachment type in mix modality input: audio/wav. Only "
                                                   "text and image are supported."));
  }
  EXPECT_EQ(fake.requests().size(), before);

  // Another model embeds no mixed content whole.
  EXPECT_THROW(vorn_test::run(make({.model_name = "Marengo3.0"})->invoke(EMContent(
                   std::vector<EMContentItem>{std::string("a"), bytes_of("PNG", "image/png")}))),
               exceptions::RizurodezValueError);
}

TEST_F(TwelveLabsEMInvokerTest, AVideoBecomesATaskPolledOnTheClockAndItsVideoSegmentIsTheVector) {
  // The task reports done only after three polls, so the invoker polls four times.
  fake.set_task_script({.polls_until_done = 3});
  vorn_test::LogCapture logs;
  // The defaults set a 2 s poll interval, a 6 s clip length and a visual-text embedding option,
  // and choose the "average" fuser.
  auto invoker = make({.default_hyperparameters = Json{{"wait_for_done_params", {{"sleep_interval", 2}}},
                                                       {"video_embed_create_params", {{"video_clip_length", 6}}},
                                                       {"video_embed_retrieve_params", {{"embedding_option", "visual-text"}}}},
                       .vector_fuser = std::string("average")});
  const auto started = clock.monotonic_now();

  const Vector vector = vorn_test::run(invoker->invoke(EMContent(bytes_of("MP4BYTES", "video/mp4", "clip.mp4"))));

  EXPECT_EQ(vector, (Vector{7, 7}));  // the one video-scope segment, no fusion of clips
  EXPECT_EQ(clock.monotonic_now() - started, 6s);  // three waits of 2 s between four polls
  EXPECT_EQ(fake.status_polls(), 4u);
  // The create request carries the video bytes as video_file and the clip length as a text part.
  const auto create = fake.requests_to("/v1.3/embed/tasks").at(0);
  EXPECT_EQ(part(create, "video_file"), "MP4BYTES");
  EXPECT_EQ(part(create, "video_clip_length"), "6");
  std::vector<std::string> scopes;
  for (const auto& p : create.parts()) {
    if (p.name == "video_embedding_scope") scopes.push_back(p.data);
  }
  // Both scopes are requested, yet only the video-scope segment makes the vector.
  EXPECT_EQ(scopes, (std::vector<std::string>{"video", "clip"}));
  // The embedding option from video_embed_retrieve_params reaches the last request as a query
  // parameter.
  EXPECT_EQ(fake.requests().back().query, "embedding_option=visual-text");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Video embedding task created with ID: task-1"));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Video embedding task status: processing for task: task-1"));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Video embedding task completed with ID: task-1"));
  // A finished task no longer counts as running.
  EXPECT_EQ(invoker->running_video_tasks(), 0u);
}

TEST_F(TwelveLabsEMInvokerTest, SeveralVideoSegmentsAreFusedAndTheirAbsenceIsAnError) {
  TaskScript two{.polls_until_done = 0};
  // The middle segment has no floats and is left out, so "sum" adds {1, 2} and {3, 4} to give {4,
  // 6}.
  two.segments = Json::array({Json{{"float", {1.0, 2.0}}, {"embedding_scope", "video"}},
                              Json{{"float", nullptr}, {"embedding_scope", "video"}},
                              Json{{"float", {3.0, 4.0}}, {"embedding_scope", "video"}}});
  fake.set_task_script(two);
  const auto video = url_of("https://example.com/v.mp4", "video/mp4");
  EXPECT_EQ(vorn_test::run(make({.vector_fuser = std::string("sum")})->invoke(EMContent(video))), (Vector{4, 6}));
  EXPECT_EQ(part(fake.requests_to("/v1.3/embed/tasks").at(0), "video_url"), "https://example.com/v.mp4");

  TaskScript clips_only{.polls_until_done = 0};
  // Clip segments alone leave no video-scope segment to fuse, which is an error.
  clips_only.segments = Json::array({Json{{"float", {1.0}}, {"embedding_scope", "clip"}}});
  fake.set_task_script(clips_only);
  try {
    vorn_test::run(make({.vector_fuser = std::string("sum")})->invoke(EMContent(video)));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("No video segments found in video embedding response."));
  }
}

TEST_F(TwelveLabsEMInvokerTest, AVideoFailsWithoutAFuserFirstAndOnAFailedTask) {
  const auto video = url_of("https://example.com/v.mp4", "video/mp4");
  // Without a vector_fuser, the video is refused before any request reaches the fake.
  try {
    vorn_test::run(make()->invoke(EMContent(video)));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Vector fuser is required to process video embedding."));
  }
  EXPECT_TRUE(fake.requests().empty());

  // This time the task ends as "failed" after one poll.
  fake.set_task_script({.polls_until_done = 1, .final_status = "failed"});
  auto invoker = make({.vector_fuser = std::string("sum")});
  try {
    vorn_test::run(invoker->invoke(EMContent(video)));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezRuntimeError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Video embedding task failed with ID: task-1. Submit the video "
                                                   "embedding again and retry."));
  }
  EXPECT_EQ(invoker->running_video_tasks(), 0u);  // a failed task is not waited for again
  // When the next task finishes at once, the same invoker creates a second task rather than
  // reusing the failed one.
  fake.set_task_script({.polls_until_done = 0});
  EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(video))), (Vector{7, 7}));
  EXPECT_EQ(fake.tasks_created(), 2u);
  // Setting video_embedding_scope in the call's create params raises a type error before any task
  // is created, so the count stays at 2.
  EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(video), Json{{"video_embed_create_params",
                                                                      {{"video_embedding_scope", "clip"}}}})),
               exceptions::RizurodezTypeError);
  EXPECT_EQ(fake.tasks_created(), 2u);
}

TEST_F(TwelveLabsEMInvokerTest, ARetriedAttemptWaitsForTheTaskItsTimedOutAttemptStarted) {
  // The task needs six polls before done. With 100 ms real waits, the 0.35 s limit ends the first
  // attempt while it is still polling.
  fake.set_task_script({.polls_until_done = 6});
  // Real pauses here, so that the first attempt's time limit strikes while it waits.
  auto invoker = make({.sleeper = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
                         boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
                         co_await timer.async_wait(boost::asio::use_awaitable);
                       },
                       .retry_config = Json{{"max_retries", 1}, {"timeout", 0.35}, {"base_delay", 0.0}, {"jitter", false}},
                       .vector_fuser = std::string("sum")});

  const Vector vector = vorn_test::run_with_timeout(invoker->invoke(EMContent(bytes_of("MP4", "video/mp4"))), 5s);

  // One task needs seven polls (three polls before done gave four earlier), and seven is the total
  // across both attempts. So the retry picked up the started task rather than creating another.
  EXPECT_EQ(vector, (Vector{7, 7}));
  EXPECT_EQ(fake.tasks_created(), 1u);  // the video was sent once
  EXPECT_EQ(fake.status_polls(), 7u);
  EXPECT_EQ(invoker->running_video_tasks(), 0u);
}

TEST_F(TwelveLabsEMInvokerTest, AFailingContentCancelsAVideoStillWaitingWhoseTaskIsKept) {
  // The task would need a thousand polls, about 20 s at 20 ms each, far beyond the 2 s bound
  // checked below.
  fake.set_task_script({.polls_until_done = 1000});
  // The text fails once the video's task exists and its status is being polled.
  fake.fail_next_embed(400, Json{{"code", "parameter_invalid"}, {"message", "The text is too long."}}, 200ms);
  auto invoker = make({.sleeper = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
                         boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
                         co_await timer.async_wait(boost::asio::use_awaitable);
                       },
                       .vector_fuser = std::string("sum")});
  const auto started = std::chrono::steady_clock::now();
  // A video and a text in one call: the text's failure ends the whole call with an invoker error.
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke(std::vector<EMContent>{url_of("https://example.com/v.mp4", "video/mp4"),
                                                                                  std::string("x")}),
                                           5s),
               exceptions::BaseInvokerError);
  // The waiting video ended with the call instead of polling on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The cancelled video's task is still counted as running.
  EXPECT_EQ(invoker->running_video_tasks(), 1u);
}

TEST_F(TwelveLabsEMInvokerTest, WithoutARetryConfigAnAttemptHasRoomForAVideoTask) {
  // Without a retry config, the attempt timeout is TWELVELABS_DEFAULT_TIMEOUT, and a given timeout
  // such as 12.0 replaces it.
  EXPECT_EQ(make()->retry_config().timeout, vorn_rizurodez::em_invoker::TWELVELABS_DEFAULT_TIMEOUT);
  EXPECT_EQ(make({.retry_config = Json{{"timeout", 12.0}}})->retry_config().timeout, 12.0);
  // An api_key placed inside model_kwargs is refused at construction with a type error.
  EXPECT_THROW(make({.model_kwargs = Json{{"api_key", "other"}}}), exceptions::RizurodezTypeError);
}

}  // namespace
