/*
 * Checks how GoogleLMInvoker moves large attachments out of the request body. Once the attachments
 * of a call reach the inline threshold, each distinct attachment object is uploaded through the
 * loopback fake. Each upload is then referenced by its file URI in every generate request and
 * deleted when the call ends. text_file and small_png make attachments of known size,
 * quick_invoker builds an invoker with no retries unless asked and a 5 ms file-status poll, and
 * run_transfer runs each call under a hang guard. The tests cover reuse across retries and the
 * tool loop, the concurrency bound, time limits, inputs that stay inline, failed uploads, token
 * counting and merging of tool results.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "google_fixture.hpp"
#include "support/google_lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_file_operations.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::Attachment;
using schema::Message;
using vorn_test::google_reply;

// A binary megabyte, 1,048,576 bytes. The tests place the threshold between 99 and 100 of these:
// 99 stays inline and 100 is uploaded.
constexpr std::size_t kMegabyte = std::size_t{1} << 20;

std::shared_ptr<Attachment> text_file(std::size_t bytes) {
  auto file = Attachment::from_bytes(std::string(bytes, 'a'), "big.txt");
  file->mime_type = "text/plain";
  return file;
}

// The length is passed explicitly because the literal holds NUL bytes, where the plain C-string
// constructor would stop at the first one. Its 33 bytes are far below the threshold.
std::shared_ptr<Attachment> small_png() {
  return Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33));
}

// Each of these tests moves 100 MB or more through the loopback fake, and every copy of it on
// both ends takes CPU time. On a loaded machine that is many seconds, so the time limits that
// these tests do not check are generous: the invoker's, which also bounds each upload's HTTP
// read and write, and the hang guard around each call.
constexpr double kTransferTimeLimitSeconds = 120.0;
// The guard is twice the invoker's limit, so a slow transfer ends in the invoker's own timeout
// before the guard gives up.
constexpr auto kTransferGuard = std::chrono::seconds(240);

template <class T>
T run_transfer(boost::asio::awaitable<T> task) {
  return vorn_test::run_with_timeout(std::move(task), kTransferGuard);
}

// Only an unset retry_config is replaced, with zero retries under the long transfer limit. The
// cast throws std::bad_cast if the file operations are another class, and the 5 ms interval keeps
// each wait on an uploaded file's status short.
std::shared_ptr<GoogleLMInvoker> quick_invoker(const vorn_test::GoogleInvokerFake& fake, GoogleLMInvoker::Options options = {}) {
  if (!options.retry_config) options.retry_config = vorn_test::fast_retries(0, kTransferTimeLimitSeconds);
  auto invoker = fake.invoker(std::move(options));
  dynamic_cast<GoogleFileOperations&>(invoker->file()).status_check_interval = std::chrono::milliseconds(5);
  return invoker;
}

// Collects every part's fileUri across all contents and fails the test on any inlineData part, so
// each use also asserts that nothing went inline.
std::vector<std::string> file_uris(const Json& contents) {
  std::vector<std::string> uris;
  for (const auto& content : contents) {
    for (const auto& part : content["parts"]) {
      if (part.contains("fileData")) uris.push_back(part["fileData"]["fileUri"]);
      EXPECT_FALSE(part.contains("inlineData"));
    }
  }
  return uris;
}

TEST(GoogleAutoUpload, ALargeInputIsUploadedOncePerInvocationAndDeletedAfterwards) {
  vorn_test::GoogleInvokerFake fake;
  vorn_test::LogCapture logs;
  fake.google.replies({google_reply(Json::parse(R"([{"functionCall": {"name": "weather", "args": {"city": "Oslo"}}}])")),
                       vorn_test::google_text_reply("Read it.")});
  fake.google.fail_next(1, 503);  // the first attempt fails and is retried
  auto big = text_file(100 * kMegabyte);
  auto image = small_png();
  std::vector<Message> messages = {Message::user({"Summarise.", big}), Message::assistant({"Earlier picture:", image}),
                                   Message::user({"And this again:", big})};
  auto invoker = quick_invoker(fake, {.tools = {vorn_test::google_weather_tool()},
                                      .retry_config = vorn_test::fast_retries(2, kTransferTimeLimitSeconds)});
  InvokeOptions options;
  options.max_calls = 2;
  auto output = run_transfer(invoker->invoke(messages, options));
  EXPECT_EQ(output.text(), "Read it.");

  // One upload per attachment object, reused by the retry and by the tool loop's second call.
  auto uploaded = fake.google.uploaded_files();
  // Upload order is not fixed, so names are sorted first. big appears twice but is one object, so
  // it and the small attachment make two uploads; once the total is over the threshold, even the
  // small one is uploaded.
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"files/upload-1", "files/upload-2"}));
  auto bodies = fake.google.generate_bodies();
  // Three bodies: the failed attempt, its retry, and the tool loop's second call after the weather
  // function call, which max_calls of 2 permits.
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& body : bodies) {
    // Each body refers to three files, big twice and the small one once, and stays under one
    // megabyte although it references over 200 MB of data.
    EXPECT_EQ(file_uris(body["contents"]).size(), 3u);
    EXPECT_LT(body.dump().size(), kMegabyte);
  }
  auto deleted = fake.google.deleted_files();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, uploaded);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "exceeds the threshold (100.00 MB) for inline attachments usage"));
  // The caller's messages keep their bytes.
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(messages[0].contents[1]), big);
}

TEST(GoogleAutoUpload, MaxConcurrencyBoundsTheUploadsInFlight) {
  vorn_test::GoogleInvokerFake fake;
  constexpr auto kDelay = std::chrono::milliseconds(300);
  fake.google.set_upload_delay(kDelay);
  std::vector<Message> messages = {
      Message::user({text_file(34 * kMegabyte), text_file(34 * kMegabyte), text_file(34 * kMegabyte)})};
  auto invoker = quick_invoker(fake, {.auto_upload = schema::AutoUploadConfig({.max_concurrency = 1})});
  run_transfer(invoker->invoke(messages));
  auto arrivals = fake.google.upload_arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  // One at a time: each upload starts only after the previous one's delayed reply.
  EXPECT_GE(arrivals[1] - arrivals[0], kDelay);
  EXPECT_GE(arrivals[2] - arrivals[1], kDelay);
  EXPECT_EQ(file_uris(fake.google.generate_bodies()[0]["contents"]).size(), 3u);
}

TEST(GoogleAutoUpload, UploadsStandOutsideTheModelCallsTimeLimit) {
  vorn_test::GoogleInvokerFake fake;
  // Sixteen uploads one after the other are held back longer together (10 s) than the time
  // limit (8 s). The limit also bounds each upload's own request, so each is small (6.5 MB)
  // and held back briefly (0.625 s): a loaded machine has over 7 s to move it.
  constexpr int kFiles = 16;
  constexpr auto kDelay = std::chrono::milliseconds(625);
  constexpr double kLimitSeconds = 8.0;
  // Compilation fails if sixteen delays no longer exceed the limit, since the test would then show
  // nothing about the limit.
  static_assert(kFiles * kDelay > std::chrono::duration<double>(kLimitSeconds));
  fake.google.set_upload_delay(kDelay);
  std::vector<schema::MessageContent> contents;
  // 13 * kMegabyte / 2 is 6,815,744 bytes; sixteen make 104 MB, over the threshold, so every file
  // is uploaded.
  for (int i = 0; i < kFiles; ++i) contents.emplace_back(text_file(13 * kMegabyte / 2));
  std::vector<Message> messages = {Message::user(std::move(contents))};
  auto invoker = quick_invoker(fake, {.retry_config = vorn_test::fast_retries(0, kLimitSeconds),
                                      .auto_upload = schema::AutoUploadConfig({.max_concurrency = 1})});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_transfer(invoker->invoke(messages)).text(), "Hello from the fake.");
  // The call succeeded although it took longer than its 8 s limit, so time spent uploading was not
  // counted against it.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::duration<double>(kLimitSeconds));
  EXPECT_EQ(fake.google.uploaded_files().size(), static_cast<std::size_t>(kFiles));
}

// Three ways to stay inline: a small attachment, auto_upload false with 100 MB, and 99 MB just
// under the threshold. No upload happens in any of them.
TEST(GoogleAutoUpload, SmallOrDisabledInputsStayInline) {
  vorn_test::GoogleInvokerFake fake;
  std::vector<Message> small = {Message::user({"Look.", small_png()})};
  vorn_test::run(quick_invoker(fake)->invoke(small));
  EXPECT_TRUE(fake.google.generate_bodies()[0]["contents"][0]["parts"][1].contains("inlineData"));

  auto large = text_file(100 * kMegabyte);
  // This invoker uses no fake. prepare_messages alone shows that with auto_upload false the very
  // same attachment object is passed through.
  auto disabled = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .auto_upload = false});
  auto prepared = vorn_test::GoogleLMInvokerTestPeer(*disabled).prepare_messages({Message::user({"Read.", large})});
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(prepared[0].contents[1]), large);
  auto just_under = quick_invoker(fake);
  auto kept = vorn_test::GoogleLMInvokerTestPeer(*just_under).prepare_messages({Message::user({text_file(99 * kMegabyte)})});
  EXPECT_FALSE(std::get<std::shared_ptr<Attachment>>(kept[0].contents[0])->data.empty());
  EXPECT_TRUE(fake.google.uploaded_files().empty());
}

// A failed upload raises FileOperationError naming the first upload's file id, and verbose() is
// printed only if the message check fails. Any other exception type escapes and fails the test,
// and no generate request is sent.
TEST(GoogleAutoUpload, AFailedUploadFailsTheCallBeforeAnyModelCall) {
  vorn_test::GoogleInvokerFake fake;
  fake.google.fail_uploads();
  std::vector<Message> messages = {Message::user({"Read.", text_file(100 * kMegabyte)})};
  try {
    run_transfer(quick_invoker(fake)->invoke(messages));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::FileOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to upload file with ID: 'files/upload-1'."), std::string::npos)
        << error.verbose();
  }
  EXPECT_TRUE(fake.google.generate_requests().empty());
}

TEST(GoogleAutoUpload, TokenCountsUploadAndDeleteToo) {
  vorn_test::GoogleInvokerFake fake;
  std::vector<Message> messages = {Message::user({"Read.", text_file(100 * kMegabyte)})};
  // Counting input tokens takes the same upload path and deletes what it uploaded.
  run_transfer(quick_invoker(fake)->count_input_tokens(messages));
  EXPECT_EQ(fake.google.uploaded_files().size(), 1u);
  EXPECT_EQ(fake.google.deleted_files(), fake.google.uploaded_files());
  EXPECT_LT(fake.google.server.last_request().path.size(), 100u);
}

// The two adjacent user messages holding only tool results become one message with both results,
// and the assistant message stays separate. The caller's vector keeps its three messages.
TEST(GoogleAutoUpload, AdjacentToolResultsMerge) {
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .auto_upload = false});
  vorn_test::GoogleLMInvokerTestPeer peer(*invoker);
  std::vector<Message> messages = {Message::user({schema::ToolResult{.id = "a", .output = "1"}}),
                                   Message::user({schema::ToolResult{.id = "b", .output = "2"}}),
                                   Message::assistant({"ok"})};
  auto prepared = peer.prepare_messages(messages);
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[0].contents.size(), 2u);
  EXPECT_EQ(messages.size(), 3u);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
