// The Files interface beyond batch input (typed uploads, listing, retrieval) and the
// Vector Stores interface.

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/multipart.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "provider_clients/openai/client_state.hpp"

namespace provider_clients::openai {

// Sends a multipart form with a "purpose" field and a "file" part holding `content`. An empty
// `mime_type` falls back to application/octet-stream.
boost::asio::awaitable<Json> Files::upload(std::string content, std::string purpose, std::string filename,
                                           std::string mime_type) {
  auto request = state_->request("POST", "/files", nullptr, "application/json");
  vorn_net::MultipartForm form;
  form.add_field("purpose", purpose);
  form.add_file("file", filename, mime_type.empty() ? "application/octet-stream" : mime_type, content);
  std::move(form).apply_to(request);
  co_return co_await state_->send_for_json(std::move(request));
}

// Gathers every file across pages by sending the last item's "id" as "after" while "has_more" is
// true. Each page's items are appended before the decision to stop.
boost::asio::awaitable<std::vector<Json>> Files::list() {
  std::vector<Json> files;
  std::set<std::string> seen_cursors;
  Json query = Json::object();
  for (;;) {
    auto request = state_->request("GET", "/files" + detail::query_string(query), nullptr, "application/json");
    Json page = co_await state_->send_for_json(std::move(request));
    auto data = page.find("data");
    // A page without a "data" list raises a connection error instead of ending the listing
    // quietly.
    if (data == page.end() || !data->is_array()) detail::raise_connection_error("The file listing has no data list.");
    for (auto& file : *data) files.push_back(file);
    auto has_more = page.find("has_more");
    // Listing stops when "has_more" is missing, not a boolean or false, or when the page is empty.
    if (has_more == page.end() || !has_more->is_boolean() || !has_more->get<bool>() || data->empty()) break;
    const Json& last = data->back();
    // A last item without a string "id" gives no cursor, so the items gathered so far are
    // returned.
    if (!last.is_object() || !last.contains("id") || !last["id"].is_string()) break;
    std::string cursor = last["id"].get<std::string>();
    // A page that moves the cursor nowhere would repeat forever.
    if (!seen_cursors.insert(cursor).second) break;
    query["after"] = std::move(cursor);
  }
  co_return files;
}

boost::asio::awaitable<Json> Files::retrieve(std::string file_id) {
  // Each id goes through `path_segment` before it is joined into the path.
  auto request = state_->request("GET", "/files/" + detail::path_segment(file_id), nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> VectorStores::create(Json body) {
  // Null options become an empty object. Any other non-object throws before a request is made.
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) throw std::invalid_argument("a vector store's options must be a mapping");
  co_return co_await state_->post_json("/vector_stores", body);
}

boost::asio::awaitable<Json> VectorStores::list() {
  // One request without pagination; the reply is returned as it stands.
  auto request = state_->request("GET", "/vector_stores", nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> VectorStores::remove(std::string vector_store_id) {
  auto request =
      state_->request("DELETE", "/vector_stores/" + detail::path_segment(vector_store_id), nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> VectorStoreFiles::create(std::string vector_store_id, std::string file_id, Json extra) {
  if (extra.is_null()) extra = Json::object();
  if (!extra.is_object()) throw std::invalid_argument("a vector-store file's options must be a mapping");
  Json body = Json::object();
  body["file_id"] = std::move(file_id);
  // Extra members are written after "file_id", so an extra "file_id" replaces the argument.
  for (auto& [key, value] : extra.items()) body[key] = value;
  co_return co_await state_->post_json("/vector_stores/" + detail::path_segment(vector_store_id) + "/files", body);
}

boost::asio::awaitable<Json> VectorStoreFiles::retrieve(std::string vector_store_id, std::string file_id) {
  auto request = state_->request(
      "GET", "/vector_stores/" + detail::path_segment(vector_store_id) + "/files/" + detail::path_segment(file_id),
      nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> VectorStoreFiles::remove(std::string vector_store_id, std::string file_id) {
  auto request = state_->request(
      "DELETE", "/vector_stores/" + detail::path_segment(vector_store_id) + "/files/" + detail::path_segment(file_id),
      nullptr, "application/json");
  co_return co_await state_->send_for_json(std::move(request));
}

}  // namespace provider_clients::openai
