#pragma once
// The file namespace of the xAI invoker: the Files interface of xAI.
//
//   auto uploaded = co_await invoker->file().upload(attachment);   // stored under its file name
//   auto files = co_await invoker->file().list();                  // what one response holds
//   auto content = co_await invoker->file().download(uploaded->id);
//   co_await invoker->file().delete_(uploaded);
//
// Every operation builds a client of its own from the invoker's client parameters, makes
// its one call and closes the client, whether the call succeeded or not. Records carry the
// file id and "filename", "size" and "created_at" as metadata. `delete_` refuses a record
// held by another provider and raises when the reply says nothing was deleted.

#include <set>
#include <string>

#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class XAILMInvoker;

class XAIFileOperations : public operations::FileOperations {
 public:
  explicit XAIFileOperations(XAILMInvoker& invoker);
  XAILMInvoker& invoker() const noexcept { return invoker_; }
  // upload, list, retrieve, download and delete.
  const std::set<std::string>& supported_methods() const override;

 private:
  boost::asio::awaitable<UploadedPtr> upload_file(AttachmentPtr file);
  boost::asio::awaitable<std::vector<UploadedPtr>> list_files();
  boost::asio::awaitable<UploadedPtr> retrieve_file(std::string file_id);
  boost::asio::awaitable<AttachmentPtr> download_file(std::string file_id);
  boost::asio::awaitable<void> delete_file(UploadedPtr file);

  XAILMInvoker& invoker_;
};

// A file object ({"id", "filename", "size", "created_at"}) as an UploadedAttachment of "xai".
operations::FileOperations::UploadedPtr xai_uploaded_attachment(const nlohmann::ordered_json& file);

}  // namespace vorn_rizurodez::lm_invoker
