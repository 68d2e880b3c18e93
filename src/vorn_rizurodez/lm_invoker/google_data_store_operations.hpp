#pragma once
// The `data_store` namespace of a Google invoker: Gen AI file-search stores.
//
//   auto& stores = invoker->data_store();                          // GoogleDataStoreOperations
//   auto store = co_await stores.create(Json{{"display_name", "docs"}});
//   co_await stores.add_file(store, attachment, Json::object());   // waits for the import
//   auto all = co_await stores.list();
//   co_await stores.delete_(store);                                // with every document in it
//
// Each operation builds a client of its own from the invoker's client parameters and drops
// it at the end. Only the wait for an import runs under the invoker's retry configuration
// (its time limit bounds the wait); an import that ends with an error raises
// FileOperationError instead of passing for a success. Store records carry `id` = the
// store's name and the rest of the store (library snake_case names) as metadata. Failures
// of the client reach the caller as raised (this namespace does not wrap them).

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace provider_clients::google {
class GenAIClient;
}

namespace vorn_rizurodez::lm_invoker {

class BaseLMInvoker;
class GoogleLMInvoker;
using Json = nlohmann::ordered_json;

class GoogleDataStoreOperations : public operations::DataStoreOperations {
 public:
  // `invoker` is a GoogleLMInvoker.
  explicit GoogleDataStoreOperations(BaseLMInvoker& invoker);

  // create, list, delete and add_file, with either authentication.
  const std::set<std::string>& supported_methods() const override;

  // How often an import operation is read until it is done.
  std::chrono::milliseconds status_check_interval{
      static_cast<std::chrono::milliseconds::rep>(vorn_rizurodez::UPLOAD_FILE_STATUS_CHECK_INTERVAL * 1000)};

 private:
  boost::asio::awaitable<schema::AttachmentStore> create_store(Json options);
  boost::asio::awaitable<std::vector<schema::AttachmentStore>> list_stores();
  boost::asio::awaitable<void> delete_store(schema::AttachmentStore data_store);
  boost::asio::awaitable<void> add_file_to_store(schema::AttachmentStore data_store, AttachmentPtr file, Json options);

  // A client for one operation, from the invoker's parameters; it closes when dropped.
  std::shared_ptr<provider_clients::google::GenAIClient> fresh_client() const;

  GoogleLMInvoker& google_;
};

// A file-search store record as an AttachmentStore of the provider "google".
schema::AttachmentStore google_attachment_store(const Json& file_search_store);

}  // namespace vorn_rizurodez::lm_invoker
