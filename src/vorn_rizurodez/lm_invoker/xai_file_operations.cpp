// The file namespace of the xAI invoker.

#include "provider_clients/xai/xai_client.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/xai.hpp"
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/xai_operations.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using operations::FileOperations;
using provider_clients::xai::AsyncClient;

namespace xai_file_detail {

// Closes the operation's client however the operation ends.
struct XAIFileClientCloser {
  // A reference to the client: the closer is declared after the client's owner and so is destroyed
  // first, which means `close` runs while the client is still alive.
  AsyncClient& client;
  ~XAIFileClientCloser() { client.close(); }
};

}  // namespace xai_file_detail

using namespace xai_file_detail;

// The record must be an object with a non-empty string `id`. `filename`, `size` and `created_at`
// are copied as they are, or as null when absent. The metadata therefore always has those three
// keys.
FileOperations::UploadedPtr xai_uploaded_attachment(const Json& file) {
  auto id = file.is_object() ? file.find("id") : file.end();
  if (!file.is_object() || id == file.end() || !id->is_string() || id->get<std::string>().empty()) {
    throw schema::ValidationError("UploadedAttachment", "id", "the provider's file record has no id");
  }
  auto field = [&file](std::string_view key) { return file.contains(key) ? file[std::string(key)] : Json(nullptr); };
  Json metadata = Json::object();
  metadata["filename"] = field("filename");
  metadata["size"] = field("size");
  metadata["created_at"] = field("created_at");
  return std::make_shared<schema::UploadedAttachment>(schema::UploadedAttachment::Options{
      .id = id->get<std::string>(), .provider = schema::ModelProvider::XAI, .metadata = std::move(metadata)});
}

XAIFileOperations::XAIFileOperations(XAILMInvoker& invoker)
    : FileOperations(invoker, "XAIFileOperations"), invoker_(invoker) {
  // Each hook captures `this`. The invoker owns this object and it holds a reference back to the
  // invoker, so the two share one lifetime.
  implementation.upload = [this](AttachmentPtr file) { return upload_file(std::move(file)); };
  implementation.list = [this] { return list_files(); };
  implementation.retrieve = [this](std::string file_id) { return retrieve_file(std::move(file_id)); };
  implementation.download = [this](std::string file_id) { return download_file(std::move(file_id)); };
  implementation.delete_ = [this](UploadedPtr file) { return delete_file(std::move(file)); };
}

const std::set<std::string>& XAIFileOperations::supported_methods() const {
  // Built once and shared by every instance.
  static const std::set<std::string> methods{"delete", "download", "list", "retrieve", "upload"};
  return methods;
}

boost::asio::awaitable<FileOperations::UploadedPtr> XAIFileOperations::upload_file(AttachmentPtr file) {
  // Every operation builds a fresh client from the invoker's current client parameters. The closer
  // then shuts it down even when the await throws.
  auto client = invoker_.make_client();
  XAIFileClientCloser closer{*client};
  Json stored = co_await client->files.upload(file->data, file->filename);
  auto uploaded = xai_uploaded_attachment(stored);
  invoker_.invoker_logger().info("Uploaded file with ID: " + pystyle::repr(uploaded->id) + ".");
  co_return uploaded;
}

boost::asio::awaitable<std::vector<FileOperations::UploadedPtr>> XAIFileOperations::list_files() {
  auto client = invoker_.make_client();
  XAIFileClientCloser closer{*client};
  Json listing = co_await client->files.list();
  const Json& data = listing["data"];
  invoker_.invoker_logger().info("Found " + std::to_string(data.size()) + " files.");
  std::vector<UploadedPtr> records;
  records.reserve(data.size());
  // Records keep the provider's order. A single record without an id fails the whole listing.
  for (const auto& file : data) records.push_back(xai_uploaded_attachment(file));
  co_return records;
}

boost::asio::awaitable<FileOperations::UploadedPtr> XAIFileOperations::retrieve_file(std::string file_id) {
  auto client = invoker_.make_client();
  XAIFileClientCloser closer{*client};
  Json file = co_await client->files.get(file_id);
  // The log line comes before the record is checked, so a record without an id still logs and then
  // throws.
  invoker_.invoker_logger().info("Retrieved file with ID: " + pystyle::repr(file_id) + ".");
  co_return xai_uploaded_attachment(file);
}

boost::asio::awaitable<FileOperations::AttachmentPtr> XAIFileOperations::download_file(std::string file_id) {
  auto client = invoker_.make_client();
  XAIFileClientCloser closer{*client};
  std::string content = co_await client->files.content(file_id);
  invoker_.invoker_logger().info("Downloaded content for file with ID: " + pystyle::repr(file_id) + ".");
  // Only the bytes are passed on; the stored file's name is not carried into the returned
  // attachment.
  co_return schema::Attachment::from_bytes(std::move(content));
}

boost::asio::awaitable<void> XAIFileOperations::delete_file(UploadedPtr file) {
  // The provider check runs before a client is made, so a foreign file costs no request.
  operations::refuse_foreign_file(*file, schema::ModelProvider::XAI, class_name());
  auto client = invoker_.make_client();
  XAIFileClientCloser closer{*client};
  Json reply = co_await client->files.delete_(file->id);
  // The reply is checked before logging, so the log line appears only after the deletion is
  // confirmed.
  operations::check_deletion_reply(reply, file->id, class_name());
  invoker_.invoker_logger().info("Deleted file with ID: " + pystyle::repr(file->id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
