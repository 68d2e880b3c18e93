// The file namespace of the Anthropic invoker: the beta Files interface.

#include "provider_clients/anthropic/async_anthropic.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using client_management::ManagedClient;
using operations::FileOperations;
using provider_clients::anthropic::AsyncAnthropic;

namespace anthropic_file_detail {

// The fields of a file record that become the attachment's own fields, not metadata.
bool is_anthropic_file_key(std::string_view key) { return key == "id" || key == "mime_type"; }

// Converts a provider file record into an uploaded attachment: id must be a non-empty string or
// ValidationError is thrown; mime_type is read when it is a string and left empty otherwise; every
// other key goes into metadata, and the provider is always Anthropic.
FileOperations::UploadedPtr anthropic_uploaded_attachment(const Json& file) {
  auto id = file.is_object() ? file.find("id") : file.end();
  if (!file.is_object() || id == file.end() || !id->is_string() || id->get<std::string>().empty()) {
    throw schema::ValidationError("UploadedAttachment", "id", "the provider's file record has no id");
  }
  Json metadata = Json::object();
  for (const auto& [key, value] : file.items()) {
    if (!is_anthropic_file_key(key)) metadata[key] = value;
  }
  auto mime = file.find("mime_type");
  return std::make_shared<schema::UploadedAttachment>(schema::UploadedAttachment::Options{
      .id = id->get<std::string>(),
      .provider = schema::ModelProvider::ANTHROPIC,
      .mime_type = mime != file.end() && mime->is_string() ? mime->get<std::string>() : std::string(),
      .metadata = std::move(metadata)});
}

}  // namespace anthropic_file_detail

using namespace anthropic_file_detail;

// Binds the five FileOperations hooks to this object's members; they capture this, so they act on
// this instance.
AnthropicFileOperations::AnthropicFileOperations(AnthropicLMInvoker& invoker)
    : FileOperations(invoker, "AnthropicFileOperations"), invoker_(invoker) {
  implementation.upload = [this](AttachmentPtr file) { return upload_file(std::move(file)); };
  implementation.list = [this] { return list_files(); };
  implementation.retrieve = [this](std::string file_id) { return retrieve_file(std::move(file_id)); };
  implementation.download = [this](std::string file_id) { return download_file(std::move(file_id)); };
  implementation.delete_ = [this](UploadedPtr file) { return delete_file(std::move(file)); };
}

// Names the same five operations the constructor binds.
const std::set<std::string>& AnthropicFileOperations::supported_methods() const {
  static const std::set<std::string> methods{"delete", "download", "list", "retrieve", "upload"};
  return methods;
}

boost::asio::awaitable<FileOperations::UploadedPtr> AnthropicFileOperations::upload_file(AttachmentPtr file) {
  // Sends the attachment's filename, bytes and MIME type as they are; the returned record is
  // converted like any other file record.
  auto upload = [&file](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.files.upload(file->filename, file->data,
                                                                                                 file->mime_type);
  };
  // use_client runs the lambda with a managed client; file is captured by reference, which holds
  // because the call is awaited here.
  Json record = co_await invoker_.clients_->use_client(upload);
  auto uploaded = anthropic_uploaded_attachment(record);
  invoker_.invoker_logger().info("Uploaded file with ID: " + pystyle::repr(uploaded->id) + ".");
  co_return uploaded;
}

boost::asio::awaitable<std::vector<FileOperations::UploadedPtr>> AnthropicFileOperations::list_files() {
  auto listing = [](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<std::vector<Json>> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.files.list();
  };
  // The client returns all records as one list; a single record without an id throws and fails the
  // whole listing.
  std::vector<Json> files = co_await invoker_.clients_->use_client(listing);
  std::vector<UploadedPtr> records;
  records.reserve(files.size());
  for (const auto& file : files) records.push_back(anthropic_uploaded_attachment(file));
  invoker_.invoker_logger().info("Found " + std::to_string(records.size()) + " files.");
  co_return records;
}

boost::asio::awaitable<FileOperations::UploadedPtr> AnthropicFileOperations::retrieve_file(std::string file_id) {
  // Only metadata is fetched; the content itself needs download_file.
  auto lookup = [&file_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.files.retrieve_metadata(file_id);
  };
  Json record = co_await invoker_.clients_->use_client(lookup);
  // Logged before conversion, so a record without an id still logs the retrieval and then throws.
  invoker_.invoker_logger().info("Retrieved file with ID: " + pystyle::repr(file_id) + ".");
  co_return anthropic_uploaded_attachment(record);
}

boost::asio::awaitable<FileOperations::AttachmentPtr> AnthropicFileOperations::download_file(std::string file_id) {
  auto download = [&file_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<std::string> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.files.download(file_id);
  };
  std::string content = co_await invoker_.clients_->use_client(download);
  invoker_.invoker_logger().info("Downloaded content for file with ID: " + pystyle::repr(file_id) + ".");
  // The bytes become an attachment through from_bytes; nothing from the provider's file record is
  // carried over.
  co_return schema::Attachment::from_bytes(std::move(content));
}

boost::asio::awaitable<void> AnthropicFileOperations::delete_file(UploadedPtr file) {
  // Checked before any request is made, so a file from another provider never reaches Anthropic's
  // delete call.
  operations::refuse_foreign_file(*file, schema::ModelProvider::ANTHROPIC, class_name());
  auto removal = [&file](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.files.delete_(file->id);
  };
  Json reply = co_await invoker_.clients_->use_client(removal);
  // The reply is checked against the file's id before the deletion is logged.
  operations::check_deletion_reply(reply, file->id, class_name());
  invoker_.invoker_logger().info("Deleted file with ID: " + pystyle::repr(file->id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
