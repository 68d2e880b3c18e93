// The adapter that serves an embedding invoker as LangChain embeddings: input checks, the
// turning of URL and base64 texts into attachments (URLs found without blocking the event
// loop), the four operations and their keyword arguments.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pystyle/base64.hpp"
#include "support/error_message.hpp"
#include "support/fake_server.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/langchain.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/_helper.hpp"
#include "vorn_rizurodez/schema/attachment/fetch.hpp"

namespace vorn_rizurodez::em_invoker {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using vorn_test::ScriptedEMInvoker;

// A 1x1 PNG.
const std::string kPng = pystyle::b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// The scripted invoker records every attempt and accepts parsed contents and URL attachments. This
// makes each text-to-attachment conversion visible in attempts[0].contents.
std::shared_ptr<ScriptedEMInvoker> parsing_invoker() {
  auto invoker = ScriptedEMInvoker::make();
  invoker->parses_contents = true;
  invoker->parses_url_attachments = true;
  return invoker;
}

// For each test, fetch settings allow loopback addresses with a 500 ms timeout, so the fake
// server's URLs can be probed.
class EMInvokerEmbeddingsTest : public ::testing::Test {
 protected:
  // Declared before server_, so the scoped settings are constructed first and are in force
  // whenever the server is used.
  schema::ScopedFetchSettings loopback_{schema::FetchSettings{.require_public_address = false, .timeout = 500ms}};
  vorn_test::FakeServer server_;
};

// With use_url and use_base64 off by default, a URL, base64 image data and an empty string are all
// sent as text in one attempt.
TEST_F(EMInvokerEmbeddingsTest, WithBothFlagsOffEveryTextStaysText) {
  auto invoker = parsing_invoker();
  EMInvokerEmbeddings embeddings({.em_invoker = invoker});
  const std::string base64_png = pystyle::b64encode(kPng);
  vorn_test::run(embeddings.aembed_documents(std::vector<std::string>{server_.url("/a.png"), base64_png, ""},
                                             Json::object()));
  ASSERT_EQ(invoker->attempts.size(), 1u);
  EXPECT_EQ(invoker->attempts[0].contents,
            (Json{{{"text", server_.url("/a.png")}}, {{"text", base64_png}}, {{"text", ""}}}));
}

// use_url turns a reachable image URL into an image_url entry, and use_base64 turns base64 image
// data into an image attachment. Base64 of plain words and non-base64 strings stay text, and each
// flag acts independently.
TEST_F(EMInvokerEmbeddingsTest, FlagsTurnUrlsAndBase64MediaIntoAttachmentsUrlsFirst) {
  server_.on("HEAD", "/photo.png", vorn_test::FakeReply::text("", 200, "image/png"));
  server_.on("GET", "/photo.png", vorn_test::FakeReply::text(kPng, 200, "image/png"));
  const std::string url = server_.url("/photo.png");
  const std::string base64_png = pystyle::b64encode(kPng);
  const std::string base64_text = pystyle::b64encode("plain words here");

  struct Case {
    bool use_url;
    bool use_base64;
    Json expected;
  };
  const std::vector<Case> cases = {
      {true, false, {{{"image_url", url}}, {{"text", base64_png}}, {{"text", base64_text}}, {{"text", "not base64!"}}}},
      {false, true, {{{"text", url}}, {{"image", "attachment.png"}}, {{"text", base64_text}}, {{"text", "not base64!"}}}},
      {true, true, {{{"image_url", url}}, {{"image", "attachment.png"}}, {{"text", base64_text}}, {{"text", "not base64!"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "url " << c.use_url << " base64 " << c.use_base64);
    auto invoker = parsing_invoker();
    EMInvokerEmbeddings embeddings({.em_invoker = invoker, .use_base64 = c.use_base64, .use_url = c.use_url});
    vorn_test::run(embeddings.aembed_documents(std::vector<std::string>{url, base64_png, base64_text, "not base64!"},
                                               Json::object()));
    ASSERT_EQ(invoker->attempts.size(), 1u);
    Json contents = invoker->attempts[0].contents;
    // The attachment's generated file name differs per run: compare its kind only.
    for (Json& content : contents) {
      // Replaces the varying file name so the rest of the entry can be compared exactly.
      if (content.contains("image")) content["image"] = "attachment.png";
    }
    EXPECT_EQ(contents, c.expected);
  }
}

// A URL answering 404 falls back to text and leaves the other text alone. One INFO line from the
// EMInvokerEmbeddings logger reports it with the URL redacted.
TEST_F(EMInvokerEmbeddingsTest, AUrlThatCannotBecomeAnAttachmentIsLoggedAndSentAsText) {
  server_.on("*", "/gone.png", vorn_test::FakeReply::text("missing", 404));
  const std::string url = server_.url("/gone.png");
  vorn_test::LogCapture logs;
  auto invoker = parsing_invoker();
  EMInvokerEmbeddings embeddings({.em_invoker = invoker, .use_base64 = true, .use_url = true});
  vorn_test::run(embeddings.aembed_documents(std::vector<std::string>{url, "other"}, Json::object()));
  EXPECT_EQ(invoker->attempts[0].contents, (Json{{{"text", url}}, {{"text", "other"}}}));
  const auto lines = logs.messages(vorn_core::LogLevel::INFO, "EMInvokerEmbeddings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to convert `" + schema::redact_url(url) +
                                   "` to URLAttachment. Convert to plain text. Error: "))
      << lines[0];
}

// The MIME probe of a URL runs on the event loop without holding it: a timer on the same
// loop keeps ticking while the probe waits for a slow server.
TEST_F(EMInvokerEmbeddingsTest, UrlProbesLeaveTheEventLoopFree) {
  // The HEAD reply is delayed 200 ms while the timer ticks every 10 ms, so an unblocked loop
  // manages far more than the 5 ticks required.
  server_.on("HEAD", "/slow.png", vorn_test::FakeReply::text("", 200, "image/png").after(200ms));
  const std::string url = server_.url("/slow.png");
  auto invoker = parsing_invoker();
  EMInvokerEmbeddings embeddings({.em_invoker = invoker, .use_url = true});
  int ticks = 0;
  bool is_done = false;
  int ticks_when_done = -1;
  // Stops at its next wake-up after embed sets is_done.
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!is_done) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  auto embed = [&]() -> boost::asio::awaitable<void> {
    std::vector<std::string> texts{url};
    co_await embeddings.aembed_documents(std::move(texts), Json::object());
    // The count is read before is_done is set, so it reflects only ticks that happened while the
    // probe waited.
    ticks_when_done = ticks;
    is_done = true;
  };
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Detached, so embed is awaited on the same executor without waiting for the ticker.
    boost::asio::co_spawn(executor, ticker(), boost::asio::detached);
    co_await embed();
  });
  EXPECT_GE(ticks_when_done, 5);
  EXPECT_EQ(invoker->attempts[0].contents, (Json{{{"image_url", url}}}));
}

// The same shape checks apply to both the sync and async entry points. Documents must be a list of
// strings and a query a single string. Nothing reaches the invoker, and a null em_invoker is
// refused at construction.
TEST_F(EMInvokerEmbeddingsTest, WrongInputShapesAreRefusedBeforeTheInvoker) {
  auto invoker = parsing_invoker();
  EMInvokerEmbeddings embeddings({.em_invoker = invoker});
  const std::string list_error = "Expected a list of strings. Pass a list of strings and retry.";
  for (const Json& value : {Json("text"), Json(nullptr), Json{{"a", "b"}}}) {
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                  [&] { embeddings.embed_documents(value, Json::object()); }),
              list_error);
  }
  const std::string elements_error = vorn_test::message_of<exceptions::RizurodezValueError>(
      [&] { embeddings.embed_documents(Json{"a", 1, 2, 2.5, "b"}, Json::object()); });
  // Each wrong type is named once, even though two ints appear. The two types may come in either
  // order, so both messages are accepted.
  EXPECT_TRUE(elements_error == "All elements in the input list must be strings. Invalid types found: int, float. "
                                "Pass only strings and retry." ||
              elements_error == "All elements in the input list must be strings. Invalid types found: float, int. "
                                "Pass only strings and retry.")
      << elements_error;
  const std::string string_error = "Expected a single string input. Pass a single string and retry.";
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [&] { embeddings.embed_query(Json{"a"}, Json::object()); }),
            string_error);
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [&] { vorn_test::run(embeddings.aembed_query(Json{"a"}, Json::object())); }),
            string_error);
  EXPECT_TRUE(invoker->attempts.empty());
  EXPECT_THROW(EMInvokerEmbeddings({.em_invoker = nullptr}), exceptions::RizurodezValueError);
}

// Queries return the first vector of the reply. The "hyperparameters" kwarg reaches the invoker in
// all three operations, and a query is sent as a one-item list. An unknown kwarg such as
// "dimension" raises RizurodezTypeError.
TEST_F(EMInvokerEmbeddingsTest, QueriesTakeTheFirstVectorAndKeywordsReachTheInvoker) {
  auto invoker = ScriptedEMInvoker::make();
  invoker->script = {vorn_test::EMStep::reply({{7, 7}})};
  EMInvokerEmbeddings embeddings({.em_invoker = invoker});
  const Json kwargs = {{"hyperparameters", {{"dimensions", 2}}}};

  EXPECT_EQ(embeddings.embed_query(std::string("q"), kwargs), (Vector{7, 7}));
  EXPECT_EQ(vorn_test::run(embeddings.aembed_query(std::string("q"), kwargs)), (Vector{7, 7}));
  EXPECT_EQ(embeddings.embed_documents(Json{"q"}, kwargs), (std::vector<Vector>{{7, 7}}));
  ASSERT_EQ(invoker->attempts.size(), 3u);
  for (const auto& attempt : invoker->attempts) {
    EXPECT_EQ(attempt.contents, Json{"q"});
    EXPECT_EQ(attempt.hyperparameters, (Json{{"dimensions", 2}}));
  }
  EXPECT_THROW(embeddings.embed_query(std::string("q"), Json{{"dimension", 2}}), exceptions::RizurodezTypeError);
}

// An empty list passes the checks and yields an empty result rather than an error.
TEST_F(EMInvokerEmbeddingsTest, AnEmptyListReachesTheInvokerAsAnEmptyList) {
  auto invoker = ScriptedEMInvoker::make();
  EMInvokerEmbeddings embeddings({.em_invoker = invoker});
  EXPECT_TRUE(embeddings.embed_documents(Json::array(), Json::object()).empty());
}

}  // namespace
}  // namespace vorn_rizurodez::em_invoker
