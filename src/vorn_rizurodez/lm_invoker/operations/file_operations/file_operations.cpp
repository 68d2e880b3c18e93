/*
 * Two guards that provider namespaces can call around their file operations, and the bodies of the
 * `file` namespace. Each method hands its arguments to the matching slot of `implementation`
 * through `run_operation`, naming the operation "file.<method>" and passing FileOperationError as
 * the error type.
 */
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"

#include "pystyle/repr.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

using exceptions::FileOperationError;

void refuse_foreign_file(const schema::UploadedAttachment& file, schema::ModelProvider provider,
                         std::string_view namespace_class) {
  // A record of the same provider passes silently; otherwise the message names both providers, and
  // the debug info keeps the file ID and the provider that holds it.
  if (file.provider == provider) return;
  const std::string held_by(schema::to_string(file.provider));
  throw FileOperationError(exceptions::InvokerErrorArgs{
      .message = "The file with ID: " + pystyle::repr(file.id) + " is held by the provider " + pystyle::repr(held_by) +
                 ", not by " + pystyle::repr(std::string(schema::to_string(provider))) +
                 ". Delete it through an invoker of its own provider.",
      .class_name = std::string(namespace_class),
      .debug_info = Json{{"file_id", file.id}, {"provider", held_by}}});
}

void check_deletion_reply(const Json& reply, std::string_view file_id, std::string_view namespace_class) {
  // Only an explicit boolean false fails: a reply that is not an object, lacks the flag, or holds
  // a non-boolean such as the string "no" counts as a deletion, while {"deleted": false} raises.
  if (!reply.is_object()) return;
  auto deleted = reply.find("deleted");
  if (deleted == reply.end() || !deleted->is_boolean() || deleted->get<bool>()) return;
  // The whole reply goes into the debug info, so the provider's own answer can be inspected.
  throw FileOperationError(exceptions::InvokerErrorArgs{
      .message = "The provider did not delete the file with ID: " + pystyle::repr(std::string(file_id)) +
                 ". Check the file ID and retry.",
      .class_name = std::string(namespace_class),
      .debug_info = Json{{"file_id", std::string(file_id)}, {"reply", reply}}});
}

boost::asio::awaitable<FileOperations::UploadedPtr> FileOperations::upload(AttachmentPtr file) {
  return run_operation<FileOperationError>(invoker_, class_name_, "file.upload", implementation.upload, std::move(file));
}

boost::asio::awaitable<std::vector<FileOperations::UploadedPtr>> FileOperations::list() {
  return run_operation<FileOperationError>(invoker_, class_name_, "file.list", implementation.list);
}

boost::asio::awaitable<void> FileOperations::delete_(UploadedPtr file) {
  return run_operation<FileOperationError>(invoker_, class_name_, "file.delete", implementation.delete_,
                                           std::move(file));
}

boost::asio::awaitable<FileOperations::UploadedPtr> FileOperations::retrieve(std::string file_id) {
  return run_operation<FileOperationError>(invoker_, class_name_, "file.retrieve", implementation.retrieve,
                                           std::move(file_id));
}

// Download is keyed by a plain ID rather than an uploaded record, so no provider check happens on
// this path.
boost::asio::awaitable<FileOperations::AttachmentPtr> FileOperations::download(std::string file_id) {
  return run_operation<FileOperationError>(invoker_, class_name_, "file.download", implementation.download,
                                           std::move(file_id));
}

}  // namespace vorn_rizurodez::lm_invoker::operations
