#include "vorn_rizurodez/lm_invoker/google_file_operations.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "provider_clients/google/genai_client.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::FileOperationError;
using google_schema::FileState;
using google_schema::Wire;
using operations::FileOperations;

namespace {

// One upload: the bytes sent, then the file's state read until the service has processed it.
boost::asio::awaitable<FileOperations::UploadedPtr> google_upload_once(
    std::shared_ptr<provider_clients::google::GenAIClient> client, FileOperations::AttachmentPtr file,
    std::chrono::milliseconds interval, std::string class_name) {
  Json uploaded = co_await client->files.upload(file->data, file->mime_type);
  const std::string name = uploaded.value(std::string(Wire::NAME), std::string());
  while (true) {
    const std::string state = uploaded.value(std::string(Wire::STATE), std::string(FileState::ACTIVE));
    if (state == FileState::ACTIVE) break;
    if (state == FileState::FAILED) {
      std::string reason = "Unknown error";
      if (auto error = uploaded.find("error"); error != uploaded.end() && error->is_object() &&
                                               error->contains("message") && (*error)["message"].is_string()) {
        reason = (*error)["message"].get<std::string>();
      }
      throw FileOperationError(exceptions::InvokerErrorArgs{
          .message = "Failed to upload file with ID: " + name + ". Check that the file is valid and supported, then retry.",
          .class_name = class_name,
          .debug_info = Json{{"file_id", name}, {"error", reason}}});
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    uploaded = co_await client->files.get(name);
  }
  Json metadata = Json::object();
  for (const auto& [key, value] : uploaded.items()) {
    if (key != Wire::NAME && key != Wire::URI) metadata[provider_clients::google::to_snake_case(key)] = value;
  }
  auto result = std::make_shared<schema::UploadedAttachment>(schema::UploadedAttachment::Options{
      .id = name, .provider = schema::ModelProvider::GOOGLE, .metadata = std::move(metadata)});
  result->url = uploaded.value(std::string(Wire::URI), std::string());
  co_return result;
}

}  // namespace

GoogleFileOperations::GoogleFileOperations(BaseLMInvoker& invoker)
    : FileOperations(invoker, "GoogleFileOperations"), google_(static_cast<GoogleLMInvoker&>(invoker)) {
  implementation.upload = [this](AttachmentPtr file) { return upload_file(std::move(file)); };
  implementation.delete_ = [this](UploadedPtr file) { return delete_file(std::move(file)); };
}

const std::set<std::string>& GoogleFileOperations::supported_methods() const {
  static const std::set<std::string> gen_ai{"delete", "upload"};
  static const std::set<std::string> none;
  return google_.is_vertex() ? none : gen_ai;
}

void GoogleFileOperations::refuse_vertex() const {
  if (!google_.is_vertex()) return;
  throw FileOperationError(exceptions::InvokerErrorArgs{
      .message = "File operations are not supported with Google Vertex AI authentication. Use Google Gen AI "
                 "authentication with an API key and retry.",
      .class_name = class_name()});
}

boost::asio::awaitable<FileOperations::UploadedPtr> GoogleFileOperations::upload_file(AttachmentPtr file) {
  refuse_vertex();
  auto client = google_._client();
  auto attempt = [client, file, interval = status_check_interval, name = class_name()] {
    return google_upload_once(client, file, interval, name);
  };
  UploadedPtr uploaded = co_await vorn_core::retry(attempt, google_.retry_config());
  google_.invoker_logger().info("Uploaded file with ID: " + uploaded->id + ".");
  co_return uploaded;
}

boost::asio::awaitable<void> GoogleFileOperations::delete_file(UploadedPtr file) {
  refuse_vertex();
  auto client = google_._client();
  co_await client->files.delete_(file->id);
}

}  // namespace vorn_rizurodez::lm_invoker
