// The Files listing, the file-search stores and the long-running operations of Gen AI.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/google/client_bridge.hpp"
#include "provider_clients/google/genai_client.hpp"

namespace provider_clients::google {

namespace {

// Percent-encodes everything but unreserved characters, so a token holding '&' or '#' stays inside
// its query parameter.
std::string google_query_value(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Library field names to the interface's, one level deep.
Json google_camel_keys(const Json& config) {
  Json out = Json::object();
  // Null means no configuration and gives an empty body. Any other non-object is rejected.
  if (config.is_null()) return out;
  if (!config.is_object()) throw std::invalid_argument("a configuration must be a mapping");
  for (const auto& [key, value] : config.items()) {
    // Null values are dropped and keys are camelCased. Nested objects keep their keys as given.
    if (!value.is_null()) out[to_camel_case(key)] = value;
  }
  return out;
}

// Every item under `items_key` of every page of a listing, following `nextPageToken`; a
// token seen before ends the walk, so a service that repeats itself cannot loop it.
boost::asio::awaitable<std::vector<Json>> google_list_all(ClientState& state, std::string path, std::string items_key) {
  std::vector<Json> items;
  // Holds every token already followed. It is the only thing bounding the loop when the service
  // keeps returning new tokens.
  std::set<std::string> seen_tokens;
  std::string token;
  for (;;) {
    std::string target = path;
    // The first request has no token. Each later request carries the previous page's token.
    if (!token.empty()) target += "?pageToken=" + google_query_value(token);
    Json page = co_await detail::call_api(state, "GET", target, nullptr);
    // A page without the items key adds nothing. A non-list value under it is a malformed reply.
    if (auto found = page.find(items_key); found != page.end()) {
      if (!found->is_array()) detail::raise_malformed_reply("The listing's '" + items_key + "' is not a list.");
      for (auto& item : *found) items.push_back(std::move(item));
    }
    auto next = page.find("nextPageToken");
    // The walk ends on a missing token, a non-string token or an empty token.
    if (next == page.end() || !next->is_string() || next->get<std::string>().empty()) break;
    token = next->get<std::string>();
    // For example, if the tokens come back as "a", "b", "a", the third page is fetched and its
    // repeated "a" stops the walk, with three requests made.
    if (!seen_tokens.insert(token).second) break;
  }
  co_return items;
}

}  // namespace

// A resource name goes into the path as it is, but only when it is made of path segments
// that cannot climb out of the interface ("fileSearchStores/abc", "files/xyz").
std::string detail::checked_resource_name(std::string_view name) {
  // An empty name would yield only the API root, so it is rejected before the segment walk.
  if (name.empty()) throw std::invalid_argument("a resource name must not be empty");
  std::size_t start = 0;
  // The bound `<=` lets a trailing '/' produce a final empty segment, so "files/" is rejected, as
  // are "/files" and "files//x".
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      throw std::invalid_argument("the resource name '" + std::string(name) + "' is not a path of names");
    }
    for (char c : segment) {
      // Rejecting '%' blocks pre-encoded escapes. Rejecting bytes up to 0x20 blocks spaces and
      // control characters.
      if (c == '?' || c == '#' || c == '%' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) {
        throw std::invalid_argument("the resource name '" + std::string(name) + "' holds a character it cannot hold");
      }
    }
    // Steps past the '/'. At the last segment, end equals size and start becomes size + 1, which
    // ends the loop.
    start = end + 1;
  }
  return std::string(name);
}

boost::asio::awaitable<std::vector<Json>> Files::list() {
  // A single call returns the items of every page, collected by google_list_all.
  detail::require_gen_ai(*state_, "Files");
  co_return co_await google_list_all(*state_, "files", "files");
}

boost::asio::awaitable<Json> FileSearchStores::create(Json config) {
  detail::require_gen_ai(*state_, "file-search store");
  // Only the top-level keys are renamed. For example, {"display_name": "s"} is sent as
  // {"displayName": "s"}.
  const Json body = google_camel_keys(config);
  co_return co_await detail::call_api(*state_, "POST", "fileSearchStores", &body);
}

boost::asio::awaitable<std::vector<Json>> FileSearchStores::list() {
  detail::require_gen_ai(*state_, "file-search store");
  co_return co_await google_list_all(*state_, "fileSearchStores", "fileSearchStores");
}

boost::asio::awaitable<void> FileSearchStores::delete_(std::string name, bool force) {
  detail::require_gen_ai(*state_, "file-search store");
  std::string target = detail::checked_resource_name(name);
  // Without force, the request is an unconditional delete of the checked name with no query.
  if (force) target += "?force=true";
  co_await detail::call_api(*state_, "DELETE", target, nullptr);
}

boost::asio::awaitable<Json> FileSearchStores::upload_to_file_search_store(std::string store_name, std::string data,
                                                                           std::string mime_type, Json config) {
  detail::require_gen_ai(*state_, "file-search store");
  const std::string path = detail::checked_resource_name(store_name) + ":uploadToFileSearchStore";
  Json metadata = google_camel_keys(config);
  metadata.erase("mimeType");  // the bytes' type travels in the upload headers
  Json operation = co_await detail::resumable_upload(*state_, path, std::move(data), std::move(mime_type), metadata);
  // A caller polls the result through Operations::get, which needs a string "name". The reply is
  // checked here so that call can work.
  if (!operation.contains("name") || !operation["name"].is_string()) {
    detail::raise_malformed_reply("The upload reply is no long-running operation.");
  }
  co_return operation;
}

boost::asio::awaitable<Json> Operations::get(Json operation) {
  // Takes the operation object itself rather than its name. A name that fails
  // checked_resource_name throws std::invalid_argument.
  if (!operation.is_object() || !operation.contains("name") || !operation["name"].is_string()) {
    throw std::invalid_argument("an operation is read by its name");
  }
  co_return co_await detail::call_api(*state_, "GET", detail::checked_resource_name(operation["name"].get<std::string>()), nullptr);
}

}  // namespace provider_clients::google
