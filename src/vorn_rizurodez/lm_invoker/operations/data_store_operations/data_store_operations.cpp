/*
 * Forwards each call of the `data_store` namespace to the slot of `implementation` that a provider
 * namespace registered, through `run_operation`, with the owning invoker, this namespace's class
 * name and an operation name such as "data_store.create". The error type argument is `void`, where
 * the file and skill namespaces pass their own error classes.
 */
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

boost::asio::awaitable<schema::AttachmentStore> DataStoreOperations::create(Json options) {
  return run_operation<void>(invoker_, class_name_, "data_store.create", implementation.create, std::move(options));
}

boost::asio::awaitable<std::vector<schema::AttachmentStore>> DataStoreOperations::list() {
  return run_operation<void>(invoker_, class_name_, "data_store.list", implementation.list);
}

boost::asio::awaitable<void> DataStoreOperations::delete_(schema::AttachmentStore data_store) {
  return run_operation<void>(invoker_, class_name_, "data_store.delete", implementation.delete_,
                             std::move(data_store));
}

boost::asio::awaitable<void> DataStoreOperations::add_file(schema::AttachmentStore data_store, AttachmentPtr file,
                                                           Json options) {
  // Arguments move on in the order the slot's signature declares: store, file, options.
  return run_operation<void>(invoker_, class_name_, "data_store.add_file", implementation.add_file,
                             std::move(data_store), std::move(file), std::move(options));
}

}  // namespace vorn_rizurodez::lm_invoker::operations
