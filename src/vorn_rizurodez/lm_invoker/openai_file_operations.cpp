/*
 * Maps provider file and vector-store calls onto the generic FileOperations and
 * DataStoreOperations tables. Each constructor fills `implementation` with lambdas that forward to
 * private coroutines. Each coroutine borrows a client through with_openai_client, makes its
 * provider calls, checks or converts the JSON reply, and logs through the invoker.
 * add_file_to_store is the one multi-step path: it uploads, attaches, then polls the attachment's
 * status under the invoker's retry configuration. If attaching or waiting fails, it removes what
 * it created on a best-effort basis, except when the caller cancelled. The invoker builds each
 * operations object lazily on first access.
 */
#include "vorn_rizurodez/lm_invoker/openai_file_operations.hpp"

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "provider_clients/openai/async_openai.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using client_management::ManagedClient;
using exceptions::FileOperationError;
using openai_schema::FileUploadStatus;
using openai_schema::InputType;
using openai_schema::Key;
using operations::FileOperations;
using provider_clients::openai::AsyncOpenAI;

namespace openai_file_detail {

// Returns the string stored under `key`, or an empty string when the record is not an object,
// lacks the key, or holds a non-string there. For example, {"id": 7} gives "". Callers treat an
// empty result as missing.
std::string openai_text_field(const Json& record, std::string_view key) {
  auto found = record.is_object() ? record.find(key) : record.end();
  return record.is_object() && found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string required_id(const Json& record, std::string_view what) {
  std::string id = openai_text_field(record, Key::ID);
  // A missing, non-string or empty id all land here. No returned id is ever empty, and the error
  // names `what` for the caller.
  if (id.empty()) throw schema::ValidationError(what, "id", "the provider's record has no id");
  return id;
}

// Runs `body` on a client of the invoker's lifecycle; the closure is named before the
// co_await (g++ 12 destroys a capturing closure built inside one twice).
template <class Body>
auto with_openai_client(client_management::PersistentClientMixin& clients, Body body) {
  return clients.use_client(std::move(body));
}

// What a best-effort clean-up step failed with, for its warning; a cancellation passes on.
std::string openai_cleanup_failure(const std::exception_ptr& failure) {
  // A cancellation is rethrown before the message is extracted, so a cancelled clean-up aborts
  // instead of being logged as a warning.
  if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
  // The second rethrow only recovers text: a std::exception gives what(), and anything else gives
  // "unknown error".
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Best-effort clean-up after a failed add: whatever the provider refuses now is logged,
// never raised over the failure that caused it.
boost::asio::awaitable<void> openai_forget_file(AsyncOpenAI& client, const std::string* vector_store_id,
                                                const std::string& file_id, const vorn_core::Logger& logger) {
  // A null store id means the attach never succeeded, so there is nothing to detach.
  if (vector_store_id != nullptr) {
    std::exception_ptr failure;
    // The detach failure is captured and only logged, so the file deletion below still runs.
    try {
      co_await client.vector_stores.files.remove(*vector_store_id, file_id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger.warning("Failed to detach file " + pystyle::repr(file_id) + " from vector store " +
                     pystyle::repr(*vector_store_id) + ": " + openai_cleanup_failure(failure));
    }
  }
  // Deletion runs whether or not the detach worked, so the uploaded file is removed even if the
  // store still lists it.
  std::exception_ptr failure;
  try {
    co_await client.files.remove(file_id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger.warning("Failed to delete file " + pystyle::repr(file_id) + ": " + openai_cleanup_failure(failure));
}

// Passed by value to each wait attempt. `managed` keeps the client alive across retries. `logger`
// is a non-owning pointer to the invoker's logger and must outlive the wait.
struct VectorStoreWaitArgs {
  std::shared_ptr<ManagedClient> managed;
  Json vector_store_file;
  std::chrono::milliseconds interval;
  std::string invoker_class;
  const vorn_core::Logger* logger = nullptr;
};

// Reads the vector-store file's status (at once, then once per interval) until it is
// completed, failed or cancelled.
boost::asio::awaitable<void> await_add_file_operation(VectorStoreWaitArgs args) {
  auto& client = client_management::client_as<AsyncOpenAI>(*args.managed);
  // Both ids come from the attach reply. A missing field becomes an empty string and is still sent
  // to retrieve.
  const std::string vector_store_id = openai_text_field(args.vector_store_file, "vector_store_id");
  const std::string file_id = openai_text_field(args.vector_store_file, Key::ID);
  for (;;) {
    // The first status read happens at once; the sleep comes only after a status that is neither
    // final nor failing.
    Json current = co_await client.vector_stores.files.retrieve(vector_store_id, file_id);
    const std::string status = openai_text_field(current, "status");
    if (status == FileUploadStatus::COMPLETED) {
      args.logger->info("Added file to data store with ID: " + pystyle::repr(vector_store_id) + ".");
      co_return;
    }
    // Any other status, including a missing one, falls through to the sleep and another read.
    if (status == FileUploadStatus::FAILED || status == FileUploadStatus::CANCELLED) {
      std::string code = "unknown_error";
      std::string message = "Unknown error";
      // The defaults survive only when last_error is absent or not an object. If it is an object
      // lacking code or message, those become empty strings.
      if (auto last_error = current.find("last_error"); last_error != current.end() && last_error->is_object()) {
        code = openai_text_field(*last_error, "code");
        message = openai_text_field(*last_error, "message");
      }
      // The status is lowercased only for the message, so "FAILED" gives "File processing failed."
      std::string lowered = status;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      Json debug_info = Json::object();
      debug_info["file_id"] = file_id;
      debug_info["vector_store_id"] = vector_store_id;
      debug_info["status"] = status;
      debug_info["error_code"] = code;
      debug_info["error_message"] = message;
      throw FileOperationError(exceptions::InvokerErrorArgs{
          .message = "File processing " + lowered + ". Check that the file is valid and supported, then add it again.",
          .class_name = args.invoker_class,
          .debug_info = std::move(debug_info)});
    }
    // A fresh timer on this coroutine's executor each round, so waiting does not block the thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, args.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace openai_file_detail

using namespace openai_file_detail;

// Every top-level field except the id goes into metadata, in the provider's order. For example,
// {"id":"f1","bytes":3,"filename":"a"} gives id f1 and metadata {"bytes":3,"filename":"a"}.
FileOperations::UploadedPtr openai_uploaded_attachment(const Json& file) {
  const std::string id = required_id(file, "UploadedAttachment");
  Json metadata = Json::object();
  for (const auto& [key, value] : file.items()) {
    if (key != Key::ID) metadata[key] = value;
  }
  return std::make_shared<schema::UploadedAttachment>(schema::UploadedAttachment::Options{
      .id = id, .provider = schema::ModelProvider::OPENAI, .metadata = std::move(metadata)});
}

// Only "name" is dropped, so the id also stays in metadata.
// {"id":"vs1","name":"docs","status":"completed"} gives metadata
// {"id":"vs1","status":"completed"}.
schema::AttachmentStore openai_attachment_store(const Json& vector_store) {
  const std::string id = required_id(vector_store, "AttachmentStore");
  Json metadata = Json::object();
  for (const auto& [key, value] : vector_store.items()) {
    if (key != Key::NAME) metadata[key] = value;
  }
  return schema::AttachmentStore(
      schema::AttachmentStore::Options{.id = id, .provider = "openai", .metadata = std::move(metadata)});
}

// ---------------------------------------------------------------------------------------
// Files

OpenAIFileOperations::OpenAIFileOperations(OpenAILMInvoker& invoker)
    : FileOperations(invoker, "OpenAIFileOperations"), invoker_(invoker) {
  // The lambdas capture `this`, so this object must outlive every call the base class dispatches
  // through `implementation`.
  implementation.upload = [this](AttachmentPtr file) { return upload_file(std::move(file)); };
  implementation.list = [this] { return list_files(); };
  implementation.retrieve = [this](std::string file_id) { return retrieve_file(std::move(file_id)); };
  implementation.download = [this](std::string file_id) { return download_file(std::move(file_id)); };
  implementation.delete_ = [this](UploadedPtr file) { return delete_file(std::move(file)); };
}

const std::set<std::string>& OpenAIFileOperations::supported_methods() const {
  // Built once on first use and returned by reference on every call.
  static const std::set<std::string> methods{"delete", "download", "list", "retrieve", "upload"};
  return methods;
}

boost::asio::awaitable<FileOperations::UploadedPtr> OpenAIFileOperations::upload_file(AttachmentPtr file) {
  // Captures `file` by reference. The lambda runs only while upload_file is suspended on it, so
  // the parameter is still alive.
  auto upload = [&file](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    co_return co_await client.files.upload(file->data, std::string(InputType::USER_DATA), file->filename,
                                           file->mime_type);
  };
  // A reply without an id makes the conversion throw ValidationError after the upload has already
  // happened.
  Json record = co_await with_openai_client(*invoker_.clients_, upload);
  auto uploaded = openai_uploaded_attachment(record);
  invoker_.invoker_logger().info("Uploaded file with ID: " + pystyle::repr(uploaded->id) + ".");
  co_return uploaded;
}

boost::asio::awaitable<std::vector<FileOperations::UploadedPtr>> OpenAIFileOperations::list_files() {
  auto listing = [](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<std::vector<Json>> {
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).files.list();
  };
  std::vector<Json> files = co_await with_openai_client(*invoker_.clients_, listing);
  invoker_.invoker_logger().info("Found " + std::to_string(files.size()) + " files.");
  std::vector<UploadedPtr> records;
  records.reserve(files.size());
  // One record without an id aborts the whole listing.
  for (const auto& file : files) records.push_back(openai_uploaded_attachment(file));
  co_return records;
}

boost::asio::awaitable<FileOperations::UploadedPtr> OpenAIFileOperations::retrieve_file(std::string file_id) {
  auto lookup = [&file_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).files.retrieve(file_id);
  };
  Json record = co_await with_openai_client(*invoker_.clients_, lookup);
  // The log line is written before conversion, so a record lacking an id is logged and then
  // throws.
  invoker_.invoker_logger().info("Retrieved file with ID: " + pystyle::repr(file_id) + ".");
  co_return openai_uploaded_attachment(record);
}

boost::asio::awaitable<FileOperations::AttachmentPtr> OpenAIFileOperations::download_file(std::string file_id) {
  auto download = [&file_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<std::string> {
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).files.content(file_id);
  };
  std::string content = co_await with_openai_client(*invoker_.clients_, download);
  invoker_.invoker_logger().info("Downloaded content for file with ID: " + pystyle::repr(file_id) + ".");
  // Only the raw content is passed on; the file record's name and type are not fetched.
  co_return schema::Attachment::from_bytes(std::move(content));
}

boost::asio::awaitable<void> OpenAIFileOperations::delete_file(UploadedPtr file) {
  // The provider check runs before any client is borrowed, so a record of another provider
  // triggers no request.
  operations::refuse_foreign_file(*file, schema::ModelProvider::OPENAI, class_name());
  auto removal = [&file](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).files.remove(file->id);
  };
  Json reply = co_await with_openai_client(*invoker_.clients_, removal);
  // The success log is written only after the reply passes this check.
  operations::check_deletion_reply(reply, file->id, class_name());
  invoker_.invoker_logger().info("Deleted file with ID: " + pystyle::repr(file->id) + ".");
}

// ---------------------------------------------------------------------------------------
// Vector stores

OpenAIDataStoreOperations::OpenAIDataStoreOperations(OpenAILMInvoker& invoker)
    : DataStoreOperations(invoker, "OpenAIDataStoreOperations"), invoker_(invoker) {
  // Same forwarding pattern as the file operations; the lambdas again capture `this`.
  implementation.create = [this](Json options) { return create_store(std::move(options)); };
  implementation.list = [this] { return list_stores(); };
  implementation.delete_ = [this](schema::AttachmentStore store) { return delete_store(std::move(store)); };
  implementation.add_file = [this](schema::AttachmentStore store, AttachmentPtr file, Json options) {
    return add_file_to_store(std::move(store), std::move(file), std::move(options));
  };
}

const std::set<std::string>& OpenAIDataStoreOperations::supported_methods() const {
  static const std::set<std::string> methods{"add_file", "create", "delete", "list"};
  return methods;
}

boost::asio::awaitable<schema::AttachmentStore> OpenAIDataStoreOperations::create_store(Json options) {
  auto creation = [&options](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    // `options` is moved into the request; the lambda is awaited once, so nothing reads it
    // afterwards.
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).vector_stores.create(std::move(options));
  };
  Json store = co_await with_openai_client(*invoker_.clients_, creation);
  auto record = openai_attachment_store(store);
  invoker_.invoker_logger().info("Created vector store with ID: " + pystyle::repr(record.id) + ".");
  co_return record;
}

boost::asio::awaitable<std::vector<schema::AttachmentStore>> OpenAIDataStoreOperations::list_stores() {
  auto listing = [](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).vector_stores.list();
  };
  Json page = co_await with_openai_client(*invoker_.clients_, listing);
  std::vector<schema::AttachmentStore> records;
  // Stores are read from the page's "data" array. A missing or non-array field yields an empty
  // list and logs "Found 0 vector stores."
  if (auto data = page.find("data"); data != page.end() && data->is_array()) {
    for (const auto& store : *data) records.push_back(openai_attachment_store(store));
  }
  invoker_.invoker_logger().info("Found " + std::to_string(records.size()) + " vector stores.");
  co_return records;
}

boost::asio::awaitable<void> OpenAIDataStoreOperations::delete_store(schema::AttachmentStore data_store) {
  auto removal = [&data_store](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncOpenAI>(*managed).vector_stores.remove(data_store.id);
  };
  Json reply = co_await with_openai_client(*invoker_.clients_, removal);
  if (reply.is_object()) {
    // Only an explicit "deleted": false raises. A missing or non-boolean field, or a non-object
    // reply, counts as deleted.
    if (auto deleted = reply.find("deleted"); deleted != reply.end() && deleted->is_boolean() && !deleted->get<bool>()) {
      throw FileOperationError(exceptions::InvokerErrorArgs{
          .message = "The provider did not delete the vector store with ID: " + pystyle::repr(data_store.id) +
                     ". Check the vector store ID and retry.",
          .class_name = invoker_.invoker_class_name(),
          .debug_info = Json{{"vector_store_id", data_store.id}, {"reply", reply}}});
    }
  }
  invoker_.invoker_logger().info("Deleted vector store with ID: " + pystyle::repr(data_store.id) + ".");
}

boost::asio::awaitable<void> OpenAIDataStoreOperations::add_file_to_store(schema::AttachmentStore data_store,
                                                                          AttachmentPtr file, Json options) {
  // A null options value means no extra parameters. Any other non-object, such as an array, is
  // refused before any upload.
  if (options.is_null()) options = Json::object();
  if (!options.is_object()) throw std::invalid_argument("add_file() options must be a mapping");
  // The store and the file are named by this operation: a caller's value for either would
  // collide, and is refused before anything is uploaded.
  for (const char* reserved : {"vector_store_id", "file_id"}) {
    if (options.contains(reserved)) {
      throw std::invalid_argument(std::string("add_file() got multiple values for keyword argument '") + reserved + "'");
    }
  }
  // Held by reference so wait_args can point at the invoker's logger.
  const auto& logger = invoker_.invoker_logger();
  // Built outside the client scope and captured by reference. `managed` and `vector_store_file`
  // are filled in only after the attach succeeds.
  VectorStoreWaitArgs wait_args{.interval = status_check_interval, .invoker_class = invoker_.invoker_class_name(),
                                .logger = &logger};
  const vorn_core::RetryConfig& retry_config = invoker_.invoker_retry_config();
  auto add = [&](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<void> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    logger.info("Uploading file " + pystyle::repr(file->filename) + " to OpenAI Files API.");
    Json uploaded = co_await client.files.upload(file->data, std::string(VECTOR_STORE_FILE_PURPOSE), file->filename,
                                                 file->mime_type);
    // An upload reply without an id throws here, before the try block, so no clean-up is attempted
    // for it.
    const std::string file_id = required_id(uploaded, "UploadedAttachment");
    logger.info("Adding file " + pystyle::repr(file_id) + " to vector store " + data_store.to_string() + ".");
    std::exception_ptr failure;
    // Chooses the clean-up: a failed attach only deletes the file, while a failed wait also
    // detaches it from the store.
    bool is_attached = false;
    try {
      // The caller's options travel as extra attach parameters beside the store and file ids.
      Json attached = co_await client.vector_stores.files.create(data_store.id, file_id, options);
      is_attached = true;
      wait_args.managed = managed;
      wait_args.vector_store_file = std::move(attached);
      // Each retry attempt starts a new wait from a copy of wait_args, and each begins with an
      // immediate status read.
      auto wait = [&wait_args] { return await_add_file_operation(wait_args); };
      co_await vorn_core::retry(wait, retry_config);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Nothing of a failed add stays with the provider (unless the caller gave up).
    if (!vorn_core::is_cancellation(failure)) {
      // Clean-up uses the same borrowed client, still inside its scope.
      co_await openai_forget_file(client, is_attached ? &data_store.id : nullptr, file_id, logger);
    }
    // The original attach or wait failure is what the caller sees; clean-up failures were only
    // logged.
    std::rethrow_exception(failure);
  };
  co_await with_openai_client(*invoker_.clients_, add);
}

operations::FileOperations& OpenAILMInvoker::file() {
  // Created on first call and then reused. The copy constructor does not list this member, so a
  // copied invoker builds its own.
  if (!openai_file_) openai_file_ = std::make_unique<OpenAIFileOperations>(*this);
  return *openai_file_;
}

operations::DataStoreOperations& OpenAILMInvoker::data_store() {
  if (!openai_data_store_) openai_data_store_ = std::make_unique<OpenAIDataStoreOperations>(*this);
  return *openai_data_store_;
}

}  // namespace vorn_rizurodez::lm_invoker
