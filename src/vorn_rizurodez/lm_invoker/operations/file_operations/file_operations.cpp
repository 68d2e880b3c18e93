#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

using exceptions::FileOperationError;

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

boost::asio::awaitable<FileOperations::AttachmentPtr> FileOperations::download(std::string file_id) {
  return run_operation<FileOperationError>(invoker_, class_name_, "file.download", implementation.download,
                                           std::move(file_id));
}

}  // namespace vorn_rizurodez::lm_invoker::operations
