#pragma once
// The file and vector-store namespaces of the OpenAI Responses invoker (and its Azure
// variant).
//
//   auto uploaded = co_await invoker->file().upload(attachment);   // purpose "user_data"
//   auto files = co_await invoker->file().list();                  // every page
//   auto bytes = co_await invoker->file().download(uploaded->id);  // an Attachment of the content
//   co_await invoker->file().delete_(uploaded);
//
//   auto store = co_await invoker->data_store().create(Json{{"name", "docs"}});
//   co_await invoker->data_store().add_file(store, attachment, Json::object());   // waits until processed
//
// Every operation takes a client from the invoker's client lifecycle and makes its calls
// once. File records come back with `id` and the rest of the File object as metadata;
// stores with `id` and the store's fields without "name". `delete_` refuses a record held
// by another provider and raises when the reply says nothing was deleted.
//
// `add_file` checks its options before anything is sent, uploads the bytes (purpose
// "assistants"), attaches the file to the store and waits, under the invoker's retry
// configuration, until the provider has processed it. When the attach fails the uploaded
// file is deleted, and when the wait fails the file is detached from the store and
// deleted (both best effort), so a failed add leaves nothing behind.

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class OpenAILMInvoker;
using Json = nlohmann::ordered_json;

// The upload purpose of every file added to a vector store.
inline constexpr std::string_view VECTOR_STORE_FILE_PURPOSE = "assistants";

class OpenAIFileOperations : public operations::FileOperations {
 public:
  explicit OpenAIFileOperations(OpenAILMInvoker& invoker);
  // upload, list, retrieve, download and delete.
  const std::set<std::string>& supported_methods() const override;

 private:
  boost::asio::awaitable<UploadedPtr> upload_file(AttachmentPtr file);
  boost::asio::awaitable<std::vector<UploadedPtr>> list_files();
  boost::asio::awaitable<UploadedPtr> retrieve_file(std::string file_id);
  boost::asio::awaitable<AttachmentPtr> download_file(std::string file_id);
  boost::asio::awaitable<void> delete_file(UploadedPtr file);

  OpenAILMInvoker& invoker_;
};

class OpenAIDataStoreOperations : public operations::DataStoreOperations {
 public:
  explicit OpenAIDataStoreOperations(OpenAILMInvoker& invoker);
  // create, list, delete and add_file.
  const std::set<std::string>& supported_methods() const override;

  // How often a vector-store file's status is read until it is processed.
  std::chrono::milliseconds status_check_interval{
      static_cast<std::chrono::milliseconds::rep>(vorn_rizurodez::UPLOAD_FILE_STATUS_CHECK_INTERVAL * 1000)};

 private:
  boost::asio::awaitable<schema::AttachmentStore> create_store(Json options);
  boost::asio::awaitable<std::vector<schema::AttachmentStore>> list_stores();
  boost::asio::awaitable<void> delete_store(schema::AttachmentStore data_store);
  boost::asio::awaitable<void> add_file_to_store(schema::AttachmentStore data_store, AttachmentPtr file, Json options);

  OpenAILMInvoker& invoker_;
};

// A File object as an UploadedAttachment of the provider "openai".
operations::FileOperations::UploadedPtr openai_uploaded_attachment(const Json& file);
// A vector store as an AttachmentStore of the provider "openai".
schema::AttachmentStore openai_attachment_store(const Json& vector_store);

}  // namespace vorn_rizurodez::lm_invoker
