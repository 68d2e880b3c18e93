// Gen AI's Batch interface (the `Batches` of genai_client.hpp).

#include <stdexcept>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/google/client_bridge.hpp"
#include "provider_clients/google/genai_client.hpp"

namespace provider_clients::google {

// Checks only the id; the "batches/" prefix is added back to the result.
std::string Batches::job_name(std::string_view name) {
  constexpr std::string_view prefix = "batches/";
  // Strips one leading "batches/" when present. For example, "batches/123" and "123" both give id
  // "123".
  std::string_view id = name.substr(0, prefix.size()) == prefix ? name.substr(prefix.size()) : name;
  // An empty id starts out false, so "" and "batches/" are rejected. After that, a single
  // character outside [A-Za-z0-9_-] clears the flag. For example, "batches/a/b" fails on the '/'.
  bool is_plain = !id.empty();
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    is_plain = is_plain && allowed;
  }
  if (!is_plain) throw std::invalid_argument("not a batch job name");
  return std::string(prefix) + std::string(id);
}

boost::asio::awaitable<Json> Batches::create(std::string_view model, const Json& batch) {
  detail::require_gen_ai(*state_, "the Batch interface");
  std::string name(model);
  // Drops a leading "models/", then percent-encodes everything but unreserved characters. A '/' or
  // ':' inside the model name therefore cannot change the request path.
  if (name.rfind("models/", 0) == 0) name.erase(0, 7);
  Json body{{"batch", batch}};
  std::string path = "models/" + boost::urls::encode(name, boost::urls::unreserved_chars) + ":batchGenerateContent";
  co_return co_await detail::call_api(*state_, "POST", path, &body);
}

boost::asio::awaitable<Json> Batches::get(std::string name) {
  detail::require_gen_ai(*state_, "the Batch interface");
  std::string path = job_name(name);
  co_return co_await detail::call_api(*state_, "GET", path, nullptr);
}

boost::asio::awaitable<Json> Batches::list() { co_return co_await list(std::string()); }

boost::asio::awaitable<Json> Batches::list(std::string page_token) {
  detail::require_gen_ai(*state_, "the Batch interface");
  std::string path = "batches";
  // An empty token asks for the first page. A non-empty token is percent-encoded into the query
  // string.
  if (!page_token.empty()) path += "?pageToken=" + boost::urls::encode(page_token, boost::urls::unreserved_chars);
  co_return co_await detail::call_api(*state_, "GET", path, nullptr);
}

boost::asio::awaitable<void> Batches::cancel(std::string name) {
  detail::require_gen_ai(*state_, "the Batch interface");
  std::string path = job_name(name) + ":cancel";
  // Only success or failure matters here; the reply body is discarded.
  co_await detail::call_api(*state_, "POST", path, nullptr);
}

}  // namespace provider_clients::google
