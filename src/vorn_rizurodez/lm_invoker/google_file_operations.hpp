#pragma once
// The `file` namespace of a Google invoker: files held by the Gen AI Files interface.
//
//   auto uploaded = co_await invoker->file().upload(attachment);   // waits until the file is ACTIVE
//   auto files = co_await invoker->file().list();
//   auto same = co_await invoker->file().retrieve(uploaded->id);   // "files/abc"
//   co_await invoker->file().delete_(uploaded);
//
// Every call goes through the invoker's shared client and is made once; only the wait for
// an upload's processing runs under the invoker's retry configuration (its time limit
// bounds the wait). A file that ends FAILED is deleted again (best effort) before the
// upload raises. `delete_` refuses a record held by another provider. Records come back
// with `id` = the file's name, `url` = its URI and the rest of the File object (in the
// library's snake_case names) as metadata. With Vertex AI nothing is supported and each
// operation raises FileOperationError; `download` is never supported.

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
  boost::asio::awaitable<std::vector<UploadedPtr>> list_files();
  boost::asio::awaitable<UploadedPtr> retrieve_file(std::string file_id);
  boost::asio::awaitable<void> delete_file(UploadedPtr file);
  void refuse_vertex() const;

  GoogleLMInvoker& google_;
};

}  // namespace vorn_rizurodez::lm_invoker
