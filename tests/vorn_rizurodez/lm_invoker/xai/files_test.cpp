// The xAI file namespace against a loopback fake of xAI's Files interface.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/xai_files_fake.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/xai_operations.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::FileOperationError;
using schema::Attachment;
using vorn_core::LogLevel;

// Builds an invoker whose base_url points at the fake, with the retry config from fast_retries(0,
// 10.0). As the construction tests show, that config's second value becomes the client timeout, so
// a failing operation surfaces at once.
std::shared_ptr<XAILMInvoker> xai_files_invoker(const vorn_test::XAIFilesFake& fake) {
  return XAILMInvoker::create({.model_name = "grok-test",
                               .api_key = "xai-files-key",
                               .model_kwargs = Json{{"base_url", fake.base_url()}},
                               .retry_config = vorn_test::fast_retries(0, 10.0)});
}

// Runs upload, list, retrieve, download and delete in that order on one file. After each operation
// no connection may stay open, so the fake's accepted count must end at exactly five.
TEST(XAIFiles, EveryOperationUsesAClientOfItsOwnAndClosesIt) {
  vorn_test::XAIFilesFake fake;
  auto invoker = xai_files_invoker(fake);
  vorn_test::LogCapture logs;
  auto notes = Attachment::from_bytes("%PDF-1.4 notes", "notes.pdf");
  auto uploaded = vorn_test::run(invoker->file().upload(notes));
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_EQ(fake.uploads()[0].filename, "notes.pdf");
  EXPECT_EQ(fake.uploads()[0].data, "%PDF-1.4 notes");
  EXPECT_EQ(uploaded->id, "file_1");
  EXPECT_EQ(uploaded->provider, schema::ModelProvider::XAI);
  // The record's metadata is taken from the fake's reply: the filename, the size, which is the 14
  // bytes of the content string, and the creation time. No URL is set for an xAI upload.
  EXPECT_EQ(uploaded->metadata, (Json{{"filename", "notes.pdf"}, {"size", 14}, {"created_at", 1767225600}}));
  EXPECT_FALSE(uploaded->url.has_value());

  EXPECT_EQ(vorn_test::run(invoker->file().list()).size(), 1u);
  EXPECT_EQ(vorn_test::run(invoker->file().retrieve("file_1"))->metadata["filename"], "notes.pdf");
  auto downloaded = vorn_test::run(invoker->file().download("file_1"));
  EXPECT_EQ(downloaded->data, "%PDF-1.4 notes");
  EXPECT_EQ(downloaded->mime_type, "application/pdf");
  // The downloaded attachment is not given the uploaded name; only its bytes and MIME type are
  // required to match the upload.
  EXPECT_NE(downloaded->filename, "notes.pdf");
  vorn_test::run(invoker->file().delete_(uploaded));
  EXPECT_TRUE(fake.files().empty());
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
  // After every operation the INFO log of XAILMInvoker holds exactly one line, so a repeated or
  // missing log line breaks this equality.
  EXPECT_EQ(fake.server.accepted_connections(), 5u);  // one client, one connection, per operation
  const std::vector<std::string> expected = {"Uploaded file with ID: 'file_1'.", "Found 1 files.",
                                             "Retrieved file with ID: 'file_1'.",
                                             "Downloaded content for file with ID: 'file_1'.",
                                             "Deleted file with ID: 'file_1'."};
  EXPECT_EQ(logs.messages(LogLevel::INFO, "XAILMInvoker"), expected);
}

// Three failing deletes: a record held by another provider, a reply saying the file was not
// deleted, and an ID the fake does not hold. Each must surface as a FileOperationError whose debug
// info names XAIFileOperations.
TEST(XAIFiles, DeleteChecksTheRecordAndTheReplyAndFailuresAreWrapped) {
  vorn_test::XAIFilesFake fake;
  auto invoker = xai_files_invoker(fake);
  auto uploaded = vorn_test::run(invoker->file().upload(Attachment::from_bytes("abc", "a.txt")));
  struct Case {
    schema::ModelProvider provider;
    std::string id;
    bool deletions_succeed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {schema::ModelProvider::OPENAI, "file_1", true, "is held by the provider 'openai', not by 'xai'"},
      {schema::ModelProvider::XAI, "file_1", false, "The provider did not delete the file with ID: 'file_1'."},
      {schema::ModelProvider::XAI, "file_5", true, "Failed to execute `file.delete()`."},
  };
  for (const Case& c : cases) {
    // The flag sets the fake's delete reply for this case only; file_1 itself is never removed, as
    // checked after the loop.
    fake.deletions_succeed = c.deletions_succeed;
    auto record = std::make_shared<schema::UploadedAttachment>(
        schema::UploadedAttachment::Options{.id = c.id, .provider = c.provider});
    vorn_test::LogCapture logs;
    try {
      vorn_test::run(invoker->file().delete_(record));
      ADD_FAILURE() << "no error";
    } catch (const FileOperationError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(error.debug_info()["class_name"], "XAIFileOperations");
    }
    // A failed delete must not log the success message that a completed delete writes.
    EXPECT_TRUE(logs.messages(LogLevel::INFO, "XAILMInvoker").empty());
  }
  // None of the three attempts removed the one uploaded file.
  EXPECT_EQ(fake.files(), std::vector<std::string>{"file_1"});
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
