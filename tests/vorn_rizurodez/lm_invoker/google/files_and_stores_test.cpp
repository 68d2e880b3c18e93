// The Google file namespace and file-search stores against a loopback fake of the Files
// and file-search store interfaces.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/google_fake.hpp"
#include "support/google_files_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/google_file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::FileOperationError;
using schema::Attachment;
using vorn_core::LogLevel;

// Builds an invoker with an api key, so it is not Vertex AI, and points it at the fake's base url.
// The reference dynamic_cast throws std::bad_cast if the namespaces are not these concrete
// classes. It exists to cut both polling intervals to 5 ms, so the wait loops finish quickly under
// short timeouts.
std::shared_ptr<GoogleLMInvoker> files_invoker(const vorn_test::GoogleFilesFake& fake, double timeout = 10.0) {
  auto invoker = GoogleLMInvoker::create({.model_name = "gemini-test",
                                          .api_key = "AIza-files-key",
                                          .retry_config = vorn_test::fast_retries(0, timeout),
                                          .base_url = fake.base_url()});
  dynamic_cast<GoogleFileOperations&>(invoker->file()).status_check_interval = std::chrono::milliseconds(5);
  dynamic_cast<GoogleDataStoreOperations&>(invoker->data_store()).status_check_interval = std::chrono::milliseconds(5);
  return invoker;
}

// "plain notes" is 11 bytes, which is where size_bytes "11" in the mapped metadata comes from. The
// explicit mime type is what the upload header carries.
std::shared_ptr<Attachment> notes() {
  auto file = Attachment::from_bytes("plain notes", "notes.txt");
  file->mime_type = "text/plain";
  return file;
}

TEST(GoogleFiles, UploadWaitsForProcessingAndMapsTheRecord) {
  struct Case {
    std::vector<std::string> states;
    int status_reads;
  };
  // Each case lists the states the fake reports in turn, and the first state arrives without a
  // status read. So ACTIVE alone needs 0 reads, while PROCESSING, PROCESSING, ACTIVE needs 2.
  // STATE_UNSPECIFIED is waited on like PROCESSING.
  for (const Case& c : {Case{{"ACTIVE"}, 0}, Case{{"PROCESSING", "PROCESSING", "ACTIVE"}, 2}, Case{{"STATE_UNSPECIFIED", "ACTIVE"}, 1}}) {
    vorn_test::GoogleFilesFake fake;
    fake.file_states = c.states;
    vorn_test::LogCapture logs;
    auto uploaded = vorn_test::run(files_invoker(fake)->file().upload(notes()));
    EXPECT_EQ(fake.status_reads(), c.status_reads);
    EXPECT_EQ(uploaded->id, "files/f1");
    EXPECT_EQ(uploaded->provider, schema::ModelProvider::GOOGLE);
    EXPECT_EQ(uploaded->url, "https://generativelanguage.googleapis.com/v1beta/files/f1");
    // The mime type moves into metadata alongside size and state, leaving the record's own
    // mime_type empty. The url is the public API address, not the fake's base url.
    EXPECT_EQ(uploaded->metadata, (Json{{"mime_type", "text/plain"}, {"size_bytes", "11"}, {"state", "ACTIVE"}}));
    EXPECT_TRUE(uploaded->mime_type.empty());
    EXPECT_EQ(logs.messages(LogLevel::INFO, "GoogleLMInvoker"), std::vector<std::string>{"Uploaded file with ID: 'files/f1'."});
    // The bytes went in one resumable session: a start and one upload-and-finalize.
    auto upload_requests = fake.requests_to("/upload/v1beta/files");
    // Two requests per upload: the session start, carrying the content-type header, then the
    // bytes.
    ASSERT_EQ(upload_requests.size(), 2u);
    EXPECT_EQ(upload_requests[0].header("x-goog-upload-header-content-type"), "text/plain");
    EXPECT_EQ(upload_requests[1].body, "plain notes");
  }
}

TEST(GoogleFiles, AFailedFileIsDeletedAndRaisesWithTheProvidersReason) {
  struct Case {
    Json error;
    std::string reason;
  };
  // The provider's error message becomes the reason, and with no error object the reason is
  // "Unknown error".
  for (const Case& c : {Case{{{"code", 3}, {"message", "Unsupported file."}}, "Unsupported file."}, Case{nullptr, "Unknown error"}}) {
    vorn_test::GoogleFilesFake fake;
    fake.file_states = {"PROCESSING", "FAILED"};
    fake.failure_error = c.error;
    vorn_test::LogCapture logs;
    auto invoker = files_invoker(fake);
    try {
      vorn_test::run(invoker->file().upload(notes()));
      ADD_FAILURE() << "no error";
    } catch (const FileOperationError& error) {
      EXPECT_NE(std::string(error.what()).find("Failed to upload file with ID: 'files/f1'. Check that the file is valid "
                                               "and supported, then retry."),
                std::string::npos);
      EXPECT_EQ(error.debug_info()["file_id"], "files/f1");
      EXPECT_EQ(error.debug_info()["error_message"], c.reason);
    }
    // The failed file is deleted on the service, and no success line is logged.
    EXPECT_EQ(fake.deleted_files(), std::vector<std::string>{"files/f1"});
    EXPECT_TRUE(logs.messages(LogLevel::INFO, "GoogleLMInvoker").empty());
  }
}

TEST(GoogleFiles, AFileThatNeverFinishesEndsWithTheTimeLimitAndOneUpload) {
  vorn_test::GoogleFilesFake fake;
  fake.file_states = {"PROCESSING"};
  // With a 0.1 second limit and a file stuck in PROCESSING, the wait ends in the generic execute
  // error. The upload was still sent only once, since the two requests are one session.
  auto invoker = files_invoker(fake, 0.1);
  try {
    vorn_test::run(invoker->file().upload(notes()));
    ADD_FAILURE() << "no error";
  } catch (const FileOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to execute `file.upload()`."), std::string::npos);
  }
  EXPECT_EQ(fake.requests_to("/upload/v1beta/files").size(), 2u);
  EXPECT_GT(fake.status_reads(), 0);
}

TEST(GoogleFiles, ListFollowsEveryPageRetrieveAndDeleteLogTheCallersId) {
  vorn_test::GoogleFilesFake fake;
  auto invoker = files_invoker(fake);
  vorn_test::LogCapture logs;
  // Listing an empty store returns nothing and still logs "Found 0 files."
  EXPECT_TRUE(vorn_test::run(invoker->file().list()).empty());
  // Each upload logs a line, so the seven lines below are: found 0, three uploads, found 3,
  // retrieve and delete.
  for (int i = 0; i < 3; ++i) vorn_test::run(invoker->file().upload(notes()));
  auto listed = vorn_test::run(invoker->file().list());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]->id, "files/f3");
  // The resource name and uri are not copied into metadata; they are carried as id and url
  // instead.
  EXPECT_FALSE(listed[2]->metadata.contains("name"));
  EXPECT_FALSE(listed[2]->metadata.contains("uri"));
  auto retrieved = vorn_test::run(invoker->file().retrieve("files/f2"));
  EXPECT_EQ(retrieved->url, "https://generativelanguage.googleapis.com/v1beta/files/f2");
  vorn_test::run(invoker->file().delete_(retrieved));
  EXPECT_EQ(fake.deleted_files(), std::vector<std::string>{"files/f2"});
  auto lines = logs.messages(LogLevel::INFO, "GoogleLMInvoker");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Found 0 files.");
  EXPECT_EQ(lines[4], "Found 3 files.");
  EXPECT_EQ(lines[5], "Retrieved file with ID: 'files/f2'.");
  EXPECT_EQ(lines[6], "Deleted file with ID: 'files/f2'.");
}

TEST(GoogleFiles, ForeignRecordsAndHostileIdsAreRefusedAndDownloadIsUnsupported) {
  vorn_test::GoogleFilesFake fake;
  auto invoker = files_invoker(fake);
  // A record held by another provider is refused before any request.
  auto foreign = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "file-abc", .provider = schema::ModelProvider::OPENAI});
  try {
    vorn_test::run(invoker->file().delete_(foreign));
    ADD_FAILURE() << "no error";
  } catch (const FileOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("is held by the provider 'openai', not by 'google'"), std::string::npos);
  }
  // A caller's id stays a resource name: it cannot climb to another path of the service.
  for (const char* hostile : {"files/../models/gemini-test", "files/x?alt=media", "files//x", "files/%2e%2e"}) {
    EXPECT_THROW(vorn_test::run(invoker->file().retrieve(hostile)), FileOperationError) << hostile;
  }
  EXPECT_TRUE(fake.server.requests().empty());
  // download raises OperationUnsupportedError and is absent from supported_methods.
  EXPECT_THROW(vorn_test::run(invoker->file().download("files/f1")), exceptions::OperationUnsupportedError);
  EXPECT_EQ(invoker->file().supported_methods(), (std::set<std::string>{"delete", "list", "retrieve", "upload"}));
}

TEST(GoogleFiles, VertexAIRefusesEveryOperationBeforeAnyRequest) {
  vorn_test::GoogleFake google;
  auto account = vorn_test::make_test_service_account(google.token_uri());
  auto vertex = GoogleLMInvoker::create({.model_name = "gemini-test", .credentials_info = account.info,
                                         .base_url = google.base_url()});
  const std::string refusal = "File operations are not supported with Google Vertex AI authentication.";
  // Runs the coroutine and requires a FileOperationError carrying the Vertex AI refusal text.
  auto expect_refused = [&](auto action) {
    try {
      vorn_test::run(action());
      ADD_FAILURE() << "no error";
    } catch (const FileOperationError& error) {
      EXPECT_NE(std::string(error.what()).find(refusal), std::string::npos);
    }
  };
  expect_refused([&] { return vertex->file().upload(notes()); });
  expect_refused([&] { return vertex->file().list(); });
  expect_refused([&] { return vertex->file().retrieve("files/x"); });
  auto record = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "files/x", .provider = schema::ModelProvider::GOOGLE});
  expect_refused([&] { return vertex->file().delete_(record); });
  // Every refusal happens before any request reaches the fake.
  EXPECT_TRUE(google.server.requests().empty());
  // Unlike files, the data-store namespace keeps its four methods under Vertex AI.
  EXPECT_EQ(vertex->data_store().supported_methods(), (std::set<std::string>{"add_file", "create", "delete", "list"}));
}

// ---------------------------------------------------------------------------------------
// File-search stores

TEST(GoogleDataStores, CreateListAndForcedDelete) {
  vorn_test::GoogleFilesFake fake;
  auto invoker = files_invoker(fake);
  vorn_test::LogCapture logs;
  // display_name is sent as displayName, and the returned record maps it back next to the create
  // and update times.
  auto store = vorn_test::run(invoker->data_store().create(Json{{"display_name", "docs"}}));
  EXPECT_EQ(fake.requests_to("/v1beta/fileSearchStores").back().json(), (Json{{"displayName", "docs"}}));
  EXPECT_EQ(store.id, "fileSearchStores/s1");
  EXPECT_EQ(store.provider, "google");
  EXPECT_EQ(store.metadata, (Json{{"display_name", "docs"}, {"create_time", "2026-01-01T00:00:00Z"},
                                  {"update_time", "2026-01-01T00:00:00Z"}}));
  // Two more stores get ids s2 and s3 in creation order.
  vorn_test::run(invoker->data_store().create(Json::object()));
  vorn_test::run(invoker->data_store().create(Json::object()));
  auto stores = vorn_test::run(invoker->data_store().list());
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(stores[2].id, "fileSearchStores/s3");
  vorn_test::run(invoker->data_store().delete_(store));
  // Deleting a store sends force=true.
  EXPECT_EQ(fake.deleted_stores(), std::vector<std::string>{"fileSearchStores/s1?force=true"});
  auto lines = logs.messages(LogLevel::INFO, "GoogleLMInvoker");
  // The five lines are three creates, "Found 3 data stores." and the delete.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Created data store with ID: 'fileSearchStores/s1'.");
  EXPECT_EQ(lines[3], "Found 3 data stores.");
  EXPECT_EQ(lines[4], "Deleted data store with ID: 'fileSearchStores/s1'.");
}

TEST(GoogleDataStores, AddFileWaitsForTheImportAndRaisesWhenItFailed) {
  struct Case {
    int reads_until_done;
    Json error;
    bool succeeds;
  };
  // reads_until_done is how many operation reads the fake needs before the import is done, so 0
  // finishes without polling. In the failing case, the error's code and message surface in the
  // raised error.
  for (const Case& c : {Case{0, nullptr, true}, Case{2, nullptr, true},
                        Case{1, {{"code", 3}, {"message", "Unsupported document."}}, false}}) {
    vorn_test::GoogleFilesFake fake;
    fake.operation_reads_until_done = c.reads_until_done;
    fake.operation_error = c.error;
    auto invoker = files_invoker(fake);
    auto store = vorn_test::run(invoker->data_store().create(Json::object()));
    // Logs are captured only after the store is created, so the create line is not counted.
    vorn_test::LogCapture logs;
    auto add = [&] {
      return invoker->data_store().add_file(store, notes(), Json{{"display_name", "notes"}});
    };
    if (c.succeeds) {
      vorn_test::run(add());
      EXPECT_EQ(logs.messages(LogLevel::INFO, "GoogleLMInvoker"),
                std::vector<std::string>{"Added file to data store with ID: 'fileSearchStores/s1'."});
    } else {
      try {
        vorn_test::run(add());
        ADD_FAILURE() << "no error";
      } catch (const FileOperationError& error) {
        EXPECT_NE(std::string(error.what()).find("Unsupported document."), std::string::npos);
        EXPECT_EQ(error.debug_info()["error_code"], 3);
      }
      EXPECT_TRUE(logs.messages(LogLevel::INFO, "GoogleLMInvoker").empty());
    }
    EXPECT_EQ(fake.operation_reads(), c.reads_until_done);
    // Even when the import fails, the upload went as one session to the store's upload path. The
    // start request carries displayName and the content-type header, and the second carries the
    // bytes.
    auto uploads = fake.requests_to("/upload/v1beta/fileSearchStores/s1:uploadToFileSearchStore");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].json(), (Json{{"displayName", "notes"}}));
    EXPECT_EQ(uploads[0].header("x-goog-upload-header-content-type"), "text/plain");
    EXPECT_EQ(uploads[1].body, "plain notes");
  }
}

TEST(GoogleDataStores, AddFileRefusesASecondMimeTypeBeforeSendingAndEndsWithTheTimeLimit) {
  vorn_test::GoogleFilesFake fake;
  auto invoker = files_invoker(fake, 0.1);
  schema::AttachmentStore store({.id = "fileSearchStores/s1", .provider = "google"});
  // A mime_type option that differs from the attachment's text/plain raises invalid_argument
  // before any request is sent.
  EXPECT_THROW(vorn_test::run(invoker->data_store().add_file(store, notes(), Json{{"mime_type", "text/html"}})),
               std::invalid_argument);
  EXPECT_TRUE(fake.server.requests().empty());
  // An import that never finishes within the 0.1 second limit ends in an exception after at least
  // one poll.
  fake.operation_reads_until_done = 1000000;
  EXPECT_THROW(vorn_test::run(invoker->data_store().add_file(store, notes(), Json::object())), std::exception);
  EXPECT_GT(fake.operation_reads(), 0);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
