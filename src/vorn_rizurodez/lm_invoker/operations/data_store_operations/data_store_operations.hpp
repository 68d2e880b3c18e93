#pragma once
// The `data_store` namespace of an invoker: provider-side stores that files are added to.
//
//   auto store = co_await invoker.data_store().create(Json{{"name", "docs"}});
//   co_await invoker.data_store().add_file(store, attachment, Json::object());
//
// The base supports nothing. A provider namespace registers its operations in
// `implementation`; their failures reach the caller as raised (no wrapping here).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

class DataStoreOperations : public SupportedMethodsMixin {
 public:
  using AttachmentPtr = std::shared_ptr<schema::Attachment>;

  explicit DataStoreOperations(const OperationsInvoker& invoker, std::string class_name = "DataStoreOperations")
      : invoker_(invoker), class_name_(std::move(class_name)) {}

  // `options`: further options of the provider's creation call (a mapping).
  boost::asio::awaitable<schema::AttachmentStore> create(Json options);
  boost::asio::awaitable<std::vector<schema::AttachmentStore>> list();
  boost::asio::awaitable<void> delete_(schema::AttachmentStore data_store);
  boost::asio::awaitable<void> add_file(schema::AttachmentStore data_store, AttachmentPtr file, Json options);

  const std::string& class_name() const noexcept { return class_name_; }

 protected:
  struct Implementation {
    std::function<boost::asio::awaitable<schema::AttachmentStore>(Json)> create;
    std::function<boost::asio::awaitable<std::vector<schema::AttachmentStore>>()> list;
    std::function<boost::asio::awaitable<void>(schema::AttachmentStore)> delete_;
    std::function<boost::asio::awaitable<void>(schema::AttachmentStore, AttachmentPtr, Json)> add_file;
  };
  Implementation implementation;

  const OperationsInvoker& invoker() const noexcept { return invoker_; }

 private:
  const OperationsInvoker& invoker_;
  std::string class_name_;
};

}  // namespace vorn_rizurodez::lm_invoker::operations
