// The OpenAI file namespace and vector stores against a loopback fake of the Files and
// Vector Stores interfaces.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/openai_files_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::FileOperationError;
using schema::Attachment;
using vorn_core::LogLevel;

// Builds an invoker aimed at the fake's loopback base_url, with vorn_test::fast_retries(0,
// timeout) as its retry config.
std::shared_ptr<OpenAILMInvoker> openai_files_invoker(const vorn_test::OpenAIFilesFake& fake, double timeout = 10.0) {
  auto invoker = OpenAILMInvoker::create({.model_name = "gpt-test",
                                          .api_key = "sk-files-key",
                                          .base_url = fake.base_url(),
                                          .retry_config = vorn_test::fast_retries(0, timeout)});
  // Shortens the status polling interval to 5 ms so add_file's wait loop finishes quickly. The
  // reference dynamic_cast throws std::bad_cast if data_store() is not OpenAIDataStoreOperations.
  dynamic_cast<OpenAIDataStoreOperations&>(invoker->data_store()).status_check_interval = std::chrono::milliseconds(5);
  return invoker;
}

// The mime type is set by hand so the upload's content_type can be checked exactly.
std::shared_ptr<Attachment> report() {
  auto file = Attachment::from_bytes("%PDF-1.4 report", "report.pdf");
  file->mime_type = "application/pdf";
  return file;
}

TEST(OpenAIFiles, UploadListRetrieveDownloadAndDelete) {
  vorn_test::OpenAIFilesFake fake;
  auto invoker = openai_files_invoker(fake);
  vorn_test::LogCapture logs;
  // Plain file uploads use purpose "user_data", whereas add_file uses "assistants".
  auto uploaded = vorn_test::run(invoker->file().upload(report()));
  ASSERT_EQ(fake.uploads().size(), 1u);
  const auto sent = fake.uploads()[0];
  EXPECT_EQ(sent.purpose, "user_data");
  EXPECT_EQ(sent.filename, "report.pdf");
  EXPECT_EQ(sent.content_type, "application/pdf");
  EXPECT_EQ(sent.data, "%PDF-1.4 report");
  EXPECT_EQ(uploaded->id, "file-1");
  EXPECT_EQ(uploaded->provider, schema::ModelProvider::OPENAI);
  // The provider's id goes into the record's id field and is not duplicated in metadata.
  EXPECT_FALSE(uploaded->metadata.contains("id"));
  EXPECT_EQ(uploaded->metadata["filename"], "report.pdf");
  EXPECT_FALSE(uploaded->url.has_value());

  vorn_test::run(invoker->file().upload(report()));
  vorn_test::run(invoker->file().upload(report()));
  // Three uploads across pages of two: list() must follow pagination and keep order, ending with
  // file-3.
  auto listed = vorn_test::run(invoker->file().list());  // two pages of two
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]->id, "file-3");

  EXPECT_EQ(vorn_test::run(invoker->file().retrieve("file-2"))->id, "file-2");
  auto first = vorn_test::run(invoker->file().download("file-1"));
  auto second = vorn_test::run(invoker->file().download("file-1"));
  EXPECT_EQ(first->data, "%PDF-1.4 report");
  EXPECT_EQ(first->mime_type, "application/pdf");
  // Two downloads of the same file get different filenames, and neither is the uploaded name. The
  // name is therefore not taken from the upload.
  EXPECT_NE(first->filename, second->filename);
  EXPECT_NE(first->filename, "report.pdf");

  vorn_test::run(invoker->file().delete_(uploaded));
  EXPECT_EQ(fake.deleted_files(), std::vector<std::string>{"file-1"});
  const std::vector<std::string> expected = {
      "Uploaded file with ID: 'file-1'.", "Uploaded file with ID: 'file-2'.", "Uploaded file with ID: 'file-3'.",
      "Found 3 files.", "Retrieved file with ID: 'file-2'.", "Downloaded content for file with ID: 'file-1'.",
      "Downloaded content for file with ID: 'file-1'.", "Deleted file with ID: 'file-1'."};
  // Only INFO messages from the "OpenAILMInvoker" logger are compared. There is one line per
  // operation, plus a count line from list().
  EXPECT_EQ(logs.messages(LogLevel::INFO, "OpenAILMInvoker"), expected);
}

// delete_ refuses a record held by another provider. It also raises when the reply says the file
// was not deleted.
TEST(OpenAIFiles, DeleteChecksTheRecordsProviderAndTheReply) {
  vorn_test::OpenAIFilesFake fake;
  auto invoker = openai_files_invoker(fake);
  auto uploaded = vorn_test::run(invoker->file().upload(report()));
  struct Case {
    schema::ModelProvider provider;
    bool deletions_succeed;
    std::string message;
  };
  for (const Case& c : {Case{schema::ModelProvider::ANTHROPIC, true, "is held by the provider 'anthropic', not by 'openai'"},
                        Case{schema::ModelProvider::OPENAI, false, "The provider did not delete the file with ID: 'file-1'."}}) {
    // Deletions succeed in the anthropic case, so its error must come from the provider check.
    fake.deletions_succeed = c.deletions_succeed;
    auto record = std::make_shared<schema::UploadedAttachment>(
        schema::UploadedAttachment::Options{.id = uploaded->id, .provider = c.provider});
    vorn_test::LogCapture logs;
    try {
      vorn_test::run(invoker->file().delete_(record));
      ADD_FAILURE() << "no error";
    } catch (const FileOperationError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // A failed delete logs no INFO success line.
    EXPECT_TRUE(logs.messages(LogLevel::INFO, "OpenAILMInvoker").empty());
  }
  // file-1 is still held by the fake after both cases.
  EXPECT_EQ(fake.files(), std::vector<std::string>{"file-1"});
}

// A failing provider call is wrapped in FileOperationError. Its message names the operation, and
// its debug_info names "OpenAIFileOperations" rather than the invoker.
TEST(OpenAIFiles, AProviderFailureIsWrappedWithTheOperationsLabel) {
  vorn_test::OpenAIFilesFake fake;
  auto invoker = openai_files_invoker(fake);
  try {
    vorn_test::run(invoker->file().retrieve("file-9"));
    ADD_FAILURE() << "no error";
  } catch (const FileOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to execute `file.retrieve()`."), std::string::npos);
    EXPECT_EQ(error.debug_info()["class_name"], "OpenAIFileOperations");
  }
}

// ---------------------------------------------------------------------------------------
// Vector stores

TEST(OpenAIDataStores, CreateListAndDelete) {
  vorn_test::OpenAIFilesFake fake;
  auto invoker = openai_files_invoker(fake);
  vorn_test::LogCapture logs;
  // The create options are sent as the request body unchanged.
  auto store = vorn_test::run(invoker->data_store().create(Json{{"name", "docs"}, {"metadata", {{"team", "a"}}}}));
  EXPECT_EQ(fake.server.last_request().json(), (Json{{"name", "docs"}, {"metadata", {{"team", "a"}}}}));
  EXPECT_EQ(store.id, "vs_1");
  EXPECT_EQ(store.provider, "openai");
  // The store's metadata holds the reply's id and metadata fields but no "name" entry.
  EXPECT_FALSE(store.metadata.contains("name"));
  EXPECT_EQ(store.metadata["id"], "vs_1");
  EXPECT_EQ(store.metadata["metadata"], (Json{{"team", "a"}}));
  // An empty options object is sent as the literal body "{}".
  vorn_test::run(invoker->data_store().create(Json::object()));
  EXPECT_EQ(fake.server.last_request().body, "{}");
  EXPECT_EQ(vorn_test::run(invoker->data_store().list()).size(), 2u);
  vorn_test::run(invoker->data_store().delete_(store));
  EXPECT_EQ(fake.deleted_stores(), std::vector<std::string>{"vs_1"});
  const std::vector<std::string> expected = {"Created vector store with ID: 'vs_1'.", "Created vector store with ID: 'vs_2'.",
                                             "Found 2 vector stores.", "Deleted vector store with ID: 'vs_1'."};
  EXPECT_EQ(logs.messages(LogLevel::INFO, "OpenAILMInvoker"), expected);

  // Once the fake reports failed deletions, deleting the same store raises FileOperationError.
  fake.deletions_succeed = false;
  EXPECT_THROW(vorn_test::run(invoker->data_store().delete_(store)), FileOperationError);
}

// add_file uploads the file, attaches it to the store and polls its status until completed. In the
// fake, "completed" needs 1 status read and the four-status sequence needs 3.
TEST(OpenAIDataStores, AddFileUploadsAttachesAndWaitsUntilProcessed) {
  struct Case {
    std::vector<std::string> statuses;
    int status_reads;
  };
  for (const Case& c : {Case{{"completed"}, 1}, Case{{"in_progress", "in_progress", "in_progress", "completed"}, 3}}) {
    vorn_test::OpenAIFilesFake fake;
    fake.vector_store_file_statuses = c.statuses;
    auto invoker = openai_files_invoker(fake);
    auto store = vorn_test::run(invoker->data_store().create(Json::object()));
    vorn_test::LogCapture logs;
    vorn_test::run(invoker->data_store().add_file(store, report(), Json{{"attributes", {{"kind", "report"}}}}));
    EXPECT_EQ(fake.uploads().back().purpose, "assistants");
    EXPECT_EQ(fake.status_reads(), c.status_reads);
    auto attach = fake.server.requests();
    bool found_attach = false;
    // Scans the recorded requests for the attach POST. Its body must carry file_id with the
    // caller's options merged at top level.
    for (const auto& request : attach) {
      if (request.method == "POST" && request.path == "/v1/vector_stores/vs_1/files") {
        found_attach = true;
        EXPECT_EQ(request.json(), (Json{{"file_id", "file-1"}, {"attributes", {{"kind", "report"}}}}));
      }
    }
    EXPECT_TRUE(found_attach);
    const std::vector<std::string> expected = {
        "Uploading file 'report.pdf' to OpenAI Files API.",
        "Adding file 'file-1' to vector store " + store.to_string() + ".",
        "Added file to data store with ID: 'vs_1'."};
    EXPECT_EQ(logs.messages(LogLevel::INFO, "OpenAILMInvoker"), expected);
    // On success, the uploaded file is kept.
    EXPECT_TRUE(fake.deleted_files().empty());
  }
}

// The first two cases fail during processing and detach the file. The third fails on attach with
// 404 and detaches nothing. In every case, the uploaded file-1 is deleted.
TEST(OpenAIDataStores, AFailedAddLeavesNothingBehind) {
  struct Case {
    std::vector<std::string> statuses;
    Json last_error;
    int attach_failure_status;
    std::string message;
    std::vector<std::string> detached;
  };
  const std::vector<Case> cases = {
      {{"failed"}, {{"code", "unsupported_file"}, {"message", "Bad file."}}, 0,
       "File processing failed. Check that the file is valid and supported, then add it again.", {"vs_1/file-1"}},
      {{"in_progress", "cancelled"}, nullptr, 0,
       "File processing cancelled. Check that the file is valid and supported, then add it again.", {"vs_1/file-1"}},
      {{"completed"}, nullptr, 404, "No such vector store", {}},
  };
  for (const Case& c : cases) {
    vorn_test::OpenAIFilesFake fake;
    fake.vector_store_file_statuses = c.statuses;
    fake.last_error = c.last_error;
    fake.attach_failure_status = c.attach_failure_status;
    auto invoker = openai_files_invoker(fake);
    auto store = vorn_test::run(invoker->data_store().create(Json::object()));
    try {
      vorn_test::run(invoker->data_store().add_file(store, report(), Json::object()));
      ADD_FAILURE() << "no error";
    } catch (const FileOperationError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(error.debug_info()["class_name"], "OpenAILMInvoker");
      // With no last_error from the fake, error_code falls back to "unknown_error".
      const Json expected_code = c.last_error.is_null() ? Json("unknown_error") : c.last_error["code"];
      EXPECT_EQ(error.debug_info()["error_code"], expected_code);
      EXPECT_EQ(error.debug_info()["status"], c.statuses.back());
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(fake.detached_files(), c.detached);
    EXPECT_EQ(fake.deleted_files(), std::vector<std::string>{"file-1"});
  }
}

// The keys file_id and vector_store_id are refused with std::invalid_argument. The store is built
// locally, so the empty request log shows that not even the upload was sent.
TEST(OpenAIDataStores, ReservedOptionsAreRefusedBeforeAnyUpload) {
  vorn_test::OpenAIFilesFake fake;
  auto invoker = openai_files_invoker(fake);
  schema::AttachmentStore store({.id = "vs_1", .provider = "openai"});
  for (const char* key : {"file_id", "vector_store_id"}) {
    EXPECT_THROW(vorn_test::run(invoker->data_store().add_file(store, report(), Json{{key, "x"}})), std::invalid_argument);
  }
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST(OpenAIDataStores, AzureVariantNamesItselfInTheProcessingError) {
  // The fake serves under "/openai/v1" so its base_url satisfies the Azure endpoint suffix check.
  vorn_test::OpenAIFilesFake fake("/openai/v1");
  fake.vector_store_file_statuses = {"failed"};
  auto azure = AzureOpenAILMInvoker::create({.azure_endpoint = fake.base_url(), .azure_deployment = "dep",
                                             .api_key = "k1", .retry_config = vorn_test::fast_retries(0, 10.0)});
  // file() returns the same object on each call.
  EXPECT_EQ(&azure->file(), &azure->file());
  schema::AttachmentStore store({.id = "vs_1", .provider = "openai"});
  try {
    vorn_test::run(azure->data_store().add_file(store, report(), Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const FileOperationError& error) {
    // The processing error names the concrete invoker class, here "AzureOpenAILMInvoker".
    EXPECT_EQ(error.debug_info()["class_name"], "AzureOpenAILMInvoker");
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
