/*
 * Carries out the file operations of a Google invoker against the Gen AI Files interface through
 * the invoker's shared client. The constructor wires upload, list, retrieve and delete into the
 * base class's `implementation` hooks. Each of them first calls refuse_vertex, so with Vertex AI
 * authentication they all raise before any request is made. File records from the service become
 * UploadedAttachment objects through create_uploaded_attachment. An upload is sent once, its state
 * is then polled under the invoker's retry configuration until ACTIVE or FAILED, and a FAILED file
 * is deleted before FileOperationError is raised.
 */
#include "vorn_rizurodez/lm_invoker/google_file_operations.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "provider_clients/google/genai_client.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::FileOperationError;
using google_schema::FileState;
using google_schema::Wire;
using operations::FileOperations;
using provider_clients::google::GenAIClient;

namespace google_file_detail {

// A missing or non-string state reads as an empty string, which is neither ACTIVE nor FAILED, so
// the wait keeps polling such a record.
std::string file_state_of(const Json& file) {
  auto found = file.find(Wire::STATE);
  return found != file.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The same fallback holds for any field: an absent or non-string value gives an empty string, so
// an id or URL may come out empty rather than missing.
std::string text_field(const Json& record, std::string_view key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Reads the file's state until the service has finished with it (ACTIVE or FAILED). A
// record that is already final returns at once, without a pause or a read.
boost::asio::awaitable<Json> await_upload_file_operation(std::shared_ptr<GenAIClient> client, Json file,
                                                         std::chrono::milliseconds interval) {
  // The pause comes before each read, and the loop itself has no bound.
  while (file_state_of(file) != FileState::ACTIVE && file_state_of(file) != FileState::FAILED) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The file is fetched again by the name in the latest record, and the fetched record replaces
    // it for the next check.
    file = co_await client->files.get(text_field(file, Wire::NAME));
  }
  co_return file;
}

// Name and URI are lifted out into `id` and `url`. Every other field goes to metadata under its
// snake_case key, e.g. "mimeType" becomes "mime_type" and "sizeBytes" becomes "size_bytes".
FileOperations::UploadedPtr create_uploaded_attachment(const Json& file) {
  Json metadata = Json::object();
  for (const auto& [key, value] : file.items()) {
    if (key != Wire::NAME && key != Wire::URI) metadata[provider_clients::google::to_snake_case(key)] = value;
  }
  auto result = std::make_shared<schema::UploadedAttachment>(schema::UploadedAttachment::Options{
      .id = text_field(file, Wire::NAME), .provider = schema::ModelProvider::GOOGLE, .metadata = std::move(metadata)});
  result->url = text_field(file, Wire::URI);
  return result;
}

}  // namespace google_file_detail

using namespace google_file_detail;

GoogleFileOperations::GoogleFileOperations(BaseLMInvoker& invoker)
    : FileOperations(invoker, "GoogleFileOperations"), google_(static_cast<GoogleLMInvoker&>(invoker)) {
  implementation.upload = [this](AttachmentPtr file) { return upload_file(std::move(file)); };
  implementation.list = [this] { return list_files(); };
  implementation.retrieve = [this](std::string file_id) { return retrieve_file(std::move(file_id)); };
  implementation.delete_ = [this](UploadedPtr file) { return delete_file(std::move(file)); };
}

// The answer follows the current authentication: an empty set with Vertex AI, so support checks
// find nothing, and the four Gen AI operations otherwise.
const std::set<std::string>& GoogleFileOperations::supported_methods() const {
  static const std::set<std::string> gen_ai{"delete", "list", "retrieve", "upload"};
  static const std::set<std::string> none;
  return google_.is_vertex() ? none : gen_ai;
}

// Returns quietly for Gen AI. Every public operation calls it first, before any client is
// obtained.
void GoogleFileOperations::refuse_vertex() const {
  if (!google_.is_vertex()) return;
  throw FileOperationError(exceptions::InvokerErrorArgs{
      .message = "File operations are not supported with Google Vertex AI authentication. Use Google Gen AI "
                 "authentication with an API key and retry.",
      .class_name = class_name()});
}

boost::asio::awaitable<FileOperations::UploadedPtr> GoogleFileOperations::upload_file(AttachmentPtr file) {
  refuse_vertex();
  auto client = google_._client();
  // The upload itself is made once; only the wait for processing is repeated under the
  // retry configuration, each time from the record the upload returned.
  Json uploaded = co_await client->files.upload(file->data, file->mime_type);
  auto wait = [client, uploaded, interval = status_check_interval] {
    return await_upload_file_operation(client, uploaded, interval);
  };
  // The final record is either ACTIVE or FAILED; a record that was already final on upload comes
  // back without any wait.
  Json final_file = co_await vorn_core::retry(wait, google_.retry_config());
  const std::string name = text_field(final_file, Wire::NAME);
  // Error text is taken only from a string "message" inside an object "error"; otherwise the debug
  // info says "Unknown error".
  if (file_state_of(final_file) == FileState::FAILED) {
    std::string reason = "Unknown error";
    if (auto error = final_file.find("error"); error != final_file.end() && error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        reason = message->get<std::string>();
      }
    }
    // A failed file is of no use to anyone: it goes again, as far as the service lets it.
    std::exception_ptr cleanup_failure;
    // The delete is caught here so that its failure cannot replace the upload error raised below.
    try {
      co_await client->files.delete_(name);
    } catch (...) {
      cleanup_failure = std::current_exception();
    }
    if (cleanup_failure) {
      // Cancellation is never swallowed: it propagates in place of the upload error. Any other
      // delete failure is only logged as a warning.
      if (vorn_core::is_cancellation(cleanup_failure)) std::rethrow_exception(cleanup_failure);
      google_.invoker_logger().warning("Failed to delete the failed file " + pystyle::repr(name) + ": " +
                                       vorn_core::message_of(cleanup_failure));
    }
    // The service's reason stays in debug_info; the message itself names only the file.
    throw FileOperationError(exceptions::InvokerErrorArgs{
        .message = "Failed to upload file with ID: " + pystyle::repr(name) +
                   ". Check that the file is valid and supported, then retry.",
        .class_name = class_name(),
        .debug_info = Json{{"file_id", name}, {"error_message", reason}}});
  }
  google_.invoker_logger().info("Uploaded file with ID: " + pystyle::repr(name) + ".");
  co_return create_uploaded_attachment(final_file);
}

boost::asio::awaitable<std::vector<FileOperations::UploadedPtr>> GoogleFileOperations::list_files() {
  refuse_vertex();
  auto client = google_._client();
  // Records are converted in the order the client returns them, and the logged count is taken
  // before conversion.
  std::vector<Json> files = co_await client->files.list();
  google_.invoker_logger().info("Found " + std::to_string(files.size()) + " files.");
  std::vector<UploadedPtr> records;
  records.reserve(files.size());
  for (const auto& file : files) records.push_back(create_uploaded_attachment(file));
  co_return records;
}

boost::asio::awaitable<FileOperations::UploadedPtr> GoogleFileOperations::retrieve_file(std::string file_id) {
  refuse_vertex();
  auto client = google_._client();
  Json file = co_await client->files.get(file_id);
  google_.invoker_logger().info("Retrieved file with ID: " + pystyle::repr(file_id) + ".");
  co_return create_uploaded_attachment(file);
}

boost::asio::awaitable<void> GoogleFileOperations::delete_file(UploadedPtr file) {
  refuse_vertex();
  // This check runs before a client is obtained, so a record from another provider never causes a
  // request. The delete uses the record's `id`, which for Google records is the file's name.
  operations::refuse_foreign_file(*file, schema::ModelProvider::GOOGLE, class_name());
  auto client = google_._client();
  co_await client->files.delete_(file->id);
  google_.invoker_logger().info("Deleted file with ID: " + pystyle::repr(file->id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
