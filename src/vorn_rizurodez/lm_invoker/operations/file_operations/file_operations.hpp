#pragma once
// The `file` namespace of an invoker: files a provider holds on its side.
//
//   auto uploaded = co_await invoker.file().upload(attachment);
//   auto files = co_await invoker.file().list();
//
// The base supports nothing; a provider namespace registers its operations in
// `implementation` (each then fails only with FileOperationError, "file.<name>").

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

// Refuses, as FileOperationError of `namespace_class`, to act on a record that another
// provider holds: its id means nothing (or something else) to this provider.
void refuse_foreign_file(const schema::UploadedAttachment& file, schema::ModelProvider provider,
                         std::string_view namespace_class);
// Raises FileOperationError of `namespace_class` when a deletion reply says the file was
// not deleted ("deleted": false); a reply without the flag is taken as a deletion.
void check_deletion_reply(const Json& reply, std::string_view file_id, std::string_view namespace_class);

class FileOperations : public SupportedMethodsMixin {
 public:
  using AttachmentPtr = std::shared_ptr<schema::Attachment>;
  using UploadedPtr = std::shared_ptr<schema::UploadedAttachment>;

  explicit FileOperations(const OperationsInvoker& invoker, std::string class_name = "FileOperations")
      : invoker_(invoker), class_name_(std::move(class_name)) {}

  boost::asio::awaitable<UploadedPtr> upload(AttachmentPtr file);
  boost::asio::awaitable<std::vector<UploadedPtr>> list();
  boost::asio::awaitable<void> delete_(UploadedPtr file);
  boost::asio::awaitable<UploadedPtr> retrieve(std::string file_id);
  // The file's bytes in the attachment's `data`.
  boost::asio::awaitable<AttachmentPtr> download(std::string file_id);

  const std::string& class_name() const noexcept { return class_name_; }

 protected:
  struct Implementation {
    std::function<boost::asio::awaitable<UploadedPtr>(AttachmentPtr)> upload;
    std::function<boost::asio::awaitable<std::vector<UploadedPtr>>()> list;
    std::function<boost::asio::awaitable<void>(UploadedPtr)> delete_;
    std::function<boost::asio::awaitable<UploadedPtr>(std::string)> retrieve;
    std::function<boost::asio::awaitable<AttachmentPtr>(std::string)> download;
  };
  // What the provider implements; an empty slot is refused as unsupported.
  Implementation implementation;

  const OperationsInvoker& invoker() const noexcept { return invoker_; }

 private:
  const OperationsInvoker& invoker_;
  std::string class_name_;
};

}  // namespace vorn_rizurodez::lm_invoker::operations
