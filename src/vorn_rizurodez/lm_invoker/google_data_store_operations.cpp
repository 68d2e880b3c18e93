/*
 * Carries out the data-store operations of a Google invoker against Gen AI file-search stores,
 * each through a client built for that one call from the invoker's client parameters and
 * credentials. The constructor wires create, list, delete and add_file into the base class's
 * `implementation` hooks, so callers reach them through DataStoreOperations. Every store record
 * the service returns passes through google_attachment_store, which rejects a record without a
 * name. Adding a file uploads it into the store, then polls the returned import operation at
 * `status_check_interval` under the invoker's retry configuration, and raises FileOperationError
 * if the finished operation carries an error.
 */
#include "vorn_rizurodez/lm_invoker/google_data_store_operations.hpp"

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "provider_clients/google/genai_client.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::FileOperationError;
using google_schema::Wire;
using provider_clients::google::GenAIClient;
using provider_clients::google::GoogleClientOptions;

namespace google_data_store_detail {

// Only a JSON boolean true counts as done: a missing "done", a null, or a non-boolean such as the
// string "true" all read as not done, so polling goes on.
bool is_operation_done(const Json& operation) {
  auto done = operation.find("done");
  return done != operation.end() && done->is_boolean() && done->get<bool>();
}

// Reads the import operation until it is done; one that is done already returns at once.
boost::asio::awaitable<Json> await_add_file_operation(std::shared_ptr<GenAIClient> client, Json operation,
                                                      std::chrono::milliseconds interval) {
  // The pause comes before each read, never after the last one, so an operation that is already
  // done returns with no timer and no request. The loop has no bound of its own; only the caller
  // can stop a wait that never finishes.
  while (!is_operation_done(operation)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The whole latest operation record is passed back to the client and replaced by the answer,
    // so the next check sees the fresh "done" flag.
    operation = co_await client->operations.get(operation);
  }
  co_return operation;
}

}  // namespace google_data_store_detail

using namespace google_data_store_detail;

// The store's name becomes the record id, and every other top-level field is copied into metadata
// under its snake_case form, e.g. "displayName" becomes "display_name". A missing, non-string or
// empty name raises ValidationError instead of producing a record with no id.
schema::AttachmentStore google_attachment_store(const Json& file_search_store) {
  auto name = file_search_store.find(Wire::NAME);
  if (name == file_search_store.end() || !name->is_string() || name->get<std::string>().empty()) {
    throw schema::ValidationError("AttachmentStore", "id", "the file-search store record has no name");
  }
  Json metadata = Json::object();
  for (const auto& [key, value] : file_search_store.items()) {
    if (key != Wire::NAME) metadata[provider_clients::google::to_snake_case(key)] = value;
  }
  return schema::AttachmentStore(schema::AttachmentStore::Options{
      .id = name->get<std::string>(), .provider = "google", .metadata = std::move(metadata)});
}

// The static_cast assumes the invoker really is a GoogleLMInvoker. The lambdas capture `this`, so
// this object must outlive any call made through `implementation`.
GoogleDataStoreOperations::GoogleDataStoreOperations(BaseLMInvoker& invoker)
    : DataStoreOperations(invoker, "GoogleDataStoreOperations"), google_(static_cast<GoogleLMInvoker&>(invoker)) {
  implementation.create = [this](Json options) { return create_store(std::move(options)); };
  implementation.list = [this] { return list_stores(); };
  implementation.delete_ = [this](schema::AttachmentStore store) { return delete_store(std::move(store)); };
  implementation.add_file = [this](schema::AttachmentStore store, AttachmentPtr file, Json options) {
    return add_file_to_store(std::move(store), std::move(file), std::move(options));
  };
}

const std::set<std::string>& GoogleDataStoreOperations::supported_methods() const {
  // This class has no Vertex AI check, so the same four names are reported whatever the
  // authentication.
  static const std::set<std::string> methods{"add_file", "create", "delete", "list"};
  return methods;
}

// A new client on every call, never the invoker's shared one. The options are built inside a
// callable handed to utils::read_client_options.
std::shared_ptr<GenAIClient> GoogleDataStoreOperations::fresh_client() const {
  return std::make_shared<GenAIClient>(utils::read_client_options(
      [this] { return GoogleClientOptions::from_client_params(google_.client_params_, google_.credentials_); }));
}

boost::asio::awaitable<schema::AttachmentStore> GoogleDataStoreOperations::create_store(Json options) {
  auto client = fresh_client();
  Json store = co_await client->file_search_stores.create(std::move(options));
  auto record = google_attachment_store(store);
  google_.invoker_logger().info("Created data store with ID: " + pystyle::repr(record.id) + ".");
  co_return record;
}

boost::asio::awaitable<std::vector<schema::AttachmentStore>> GoogleDataStoreOperations::list_stores() {
  auto client = fresh_client();
  std::vector<Json> stores = co_await client->file_search_stores.list();
  google_.invoker_logger().info("Found " + std::to_string(stores.size()) + " data stores.");
  std::vector<schema::AttachmentStore> records;
  records.reserve(stores.size());
  for (const auto& store : stores) records.push_back(google_attachment_store(store));
  co_return records;
}

boost::asio::awaitable<void> GoogleDataStoreOperations::delete_store(schema::AttachmentStore data_store) {
  auto client = fresh_client();
  // The `true` flag goes with the delete request, so the store is removed along with its contents.
  co_await client->file_search_stores.delete_(data_store.id, true);
  google_.invoker_logger().info("Deleted data store with ID: " + pystyle::repr(data_store.id) + ".");
}

boost::asio::awaitable<void> GoogleDataStoreOperations::add_file_to_store(schema::AttachmentStore data_store,
                                                                          AttachmentPtr file, Json options) {
  // Null means no options; any other non-object, such as an array or a string, is refused before a
  // client is built or anything is uploaded.
  if (!options.is_null() && !options.is_object()) throw std::invalid_argument("add_file() options must be a mapping");
  // The attachment's own type is always the one sent; a second one is the caller's mistake.
  if (options.is_object() && options.contains("mime_type")) {
    throw std::invalid_argument("add_file() got multiple values for keyword argument 'mime_type'");
  }
  auto client = fresh_client();
  Json operation = co_await client->file_search_stores.upload_to_file_search_store(data_store.id, file->data,
                                                                                   file->mime_type, std::move(options));
  // The lambda captures copies of the client and of the first operation record. Each retry attempt
  // therefore restarts polling from that record rather than from where a failed attempt stopped,
  // and the upload itself is never repeated.
  auto wait = [client, operation, interval = status_check_interval] {
    return await_add_file_operation(client, operation, interval);
  };
  // `finished` is an operation whose "done" is true; only its "error" field decides between
  // success and failure.
  Json finished = co_await vorn_core::retry(wait, google_.retry_config());
  // A finished import may still have failed: that is the provider's answer, not a success.
  if (auto error = finished.find("error"); error != finished.end() && error->is_object() && !error->empty()) {
    const std::string message = error->value("message", std::string("Unknown error"));
    throw FileOperationError(exceptions::InvokerErrorArgs{
        .message = "Failed to add file to data store with ID: " + pystyle::repr(data_store.id) +
                   ". The provider reported: " + message + ". Check that the file is valid and supported, then retry.",
        .class_name = class_name(),
        .debug_info = Json{{"data_store_id", data_store.id},
                           {"operation", finished.value("name", std::string())},
                           {"error_code", error->contains("code") ? (*error)["code"] : Json()},
                           {"error_message", message}}});
  }
  google_.invoker_logger().info("Added file to data store with ID: " + pystyle::repr(data_store.id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
