// The Files interface of the xAI client.

#include <stdexcept>
#include <string>

#include "net/multipart.hpp"
#include "provider_clients/xai/client_state.hpp"
#include "provider_clients/xai/xai_client.hpp"

namespace provider_clients::xai {

namespace {

// A file object in the shape the invoker reads; a reply without an id is no file object.
Json xai_file_view(const Json& file) {
  // Every view must carry a text id. Anything else, including a null or array reply, raises a
  // malformed-reply connection error.
  if (!file.is_object() || !file.contains("id") || !file["id"].is_string()) {
    xai_bridge::raise_malformed_reply("The reply is not a file object.");
  }
  // Size comes from the first of "size", "bytes", "size_bytes" that is present and not null. For
  // example, {"bytes":10,"size_bytes":12} gives 10, and none of them gives a null size.
  Json size = nullptr;
  for (const char* key : {"size", "bytes", "size_bytes"}) {
    if (file.contains(key) && !file[key].is_null()) {
      size = file[key];
      break;
    }
  }
  // The view always holds id, filename, size and created_at in that order, with missing ones as
  // null; other reply members are dropped.
  Json view = Json::object();
  view["id"] = file["id"];
  view["filename"] = file.contains("filename") ? file["filename"] : Json(nullptr);
  view["size"] = std::move(size);
  view["created_at"] = file.contains("created_at") ? file["created_at"] : Json(nullptr);
  return view;
}

}  // namespace

boost::asio::awaitable<Json> Files::upload(std::string data, std::string filename) {
  // No JSON body is given because the multipart form applied next carries the data under the field
  // "file".
  auto request = state_->request("POST", "/files", nullptr, "application/json");
  vorn_net::MultipartForm form;
  form.add_file("file", filename, "application/octet-stream", data);
  std::move(form).apply_to(request);
  Json reply = co_await state_->send_for_json(std::move(request));
  co_return xai_file_view(reply);
}

boost::asio::awaitable<Json> Files::list() {
  auto request = state_->request("GET", "/files", nullptr, "application/json");
  Json reply = co_await state_->send_for_json(std::move(request));
  auto data = reply.find("data");
  // Each entry goes through `xai_file_view`, so one entry without a text id fails the whole
  // listing.
  if (data == reply.end() || !data->is_array()) xai_bridge::raise_malformed_reply("The file listing has no data list.");
  Json files = Json::array();
  for (const auto& file : *data) files.push_back(xai_file_view(file));
  Json listing = Json::object();
  listing["data"] = std::move(files);
  co_return listing;
}

boost::asio::awaitable<Json> Files::get(std::string file_id) {
  // The id is percent-encoded into one segment; an empty id, "." or ".." fails before any request
  // is sent.
  auto request = state_->request("GET", "/files/" + xai_bridge::path_segment(file_id), nullptr, "application/json");
  Json reply = co_await state_->send_for_json(std::move(request));
  co_return xai_file_view(reply);
}

boost::asio::awaitable<std::string> Files::content(std::string file_id) {
  auto request =
      state_->request("GET", "/files/" + xai_bridge::path_segment(file_id) + "/content", nullptr, "*/*");
  // The body is returned as raw text, not parsed as JSON.
  co_return co_await state_->send_for_body(std::move(request));
}

boost::asio::awaitable<Json> Files::delete_(std::string file_id) {
  auto request =
      state_->request("DELETE", "/files/" + xai_bridge::path_segment(file_id), nullptr, "application/json");
  // The delete reply is returned as it came, not reduced to a file view.
  co_return co_await state_->send_for_json(std::move(request));
}

}  // namespace provider_clients::xai
