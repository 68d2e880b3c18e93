#pragma once
// The `file` namespace of a Google invoker: files held by the Gen AI Files interface.
//
//   auto uploaded = co_await invoker->file().upload(attachment);   // waits until the file is ACTIVE
//   co_await invoker->file().delete_(uploaded);
//
// Every call goes through the invoker's shared client. With Vertex AI nothing is supported
// and each operation raises FileOperationError. Listing, retrieval and download belong to a
// later version of this namespace.

#include <chrono>
#include <set>
#include <string>

#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class BaseLMInvoker;
class GoogleLMInvoker;

inline constexpr std::chrono::milliseconds UPLOAD_FILE_STATUS_CHECK_INTERVAL{1000};

class GoogleFileOperations : public operations::FileOperations {
 public:
  // `invoker` is a GoogleLMInvoker.
  explicit GoogleFileOperations(BaseLMInvoker& invoker);

  const std::set<std::string>& supported_methods() const override;

  // How often an uploaded file's state is read until it is ACTIVE or FAILED.
  std::chrono::milliseconds status_check_interval = UPLOAD_FILE_STATUS_CHECK_INTERVAL;

 private:
  boost::asio::awaitable<UploadedPtr> upload_file(AttachmentPtr file);
  boost::asio::awaitable<void> delete_file(UploadedPtr file);
  void refuse_vertex() const;

  GoogleLMInvoker& google_;
};

}  // namespace vorn_rizurodez::lm_invoker
