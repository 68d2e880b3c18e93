#include "provider_clients/google/batches.hpp"

#include <stdexcept>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/google/client_state_access.hpp"
#include "provider_clients/google/genai_client.hpp"

namespace provider_clients::google {

namespace google_batches_detail {

std::string google_batches_root() { return "/" + std::string(GENAI_API_VERSION) + "/"; }

void refuse_vertex_batches(const ClientState& state) {
  if (client_is_vertex(state)) throw std::logic_error("inlined batch jobs are not served by Vertex AI");
}

}  // namespace google_batches_detail

using google_batches_detail::google_batches_root;
using google_batches_detail::refuse_vertex_batches;

Batches::Batches(GenAIClient& client) : state_(client_state_of(client)) {}

std::string Batches::job_name(std::string_view name) {
  constexpr std::string_view prefix = "batches/";
  std::string_view id = name.substr(0, prefix.size()) == prefix ? name.substr(prefix.size()) : name;
  bool is_plain = !id.empty();
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    is_plain = is_plain && allowed;
  }
  if (!is_plain) throw std::invalid_argument("not a batch job name");
  return std::string(prefix) + std::string(id);
}

boost::asio::awaitable<Json> Batches::create(std::string_view model, const Json& batch) {
  refuse_vertex_batches(*state_);
  std::string name(model);
  if (name.rfind("models/", 0) == 0) name.erase(0, 7);
  Json body{{"batch", batch}};
  std::string path = google_batches_root() + "models/" + boost::urls::encode(name, boost::urls::unreserved_chars) +
                     ":batchGenerateContent";
  co_return co_await call_client_json(state_, "POST", std::move(path), &body);
}

boost::asio::awaitable<Json> Batches::get(std::string name) {
  refuse_vertex_batches(*state_);
  std::string path = google_batches_root() + job_name(name);
  co_return co_await call_client_json(state_, "GET", std::move(path), nullptr);
}

boost::asio::awaitable<Json> Batches::list() { co_return co_await list(std::string()); }

boost::asio::awaitable<Json> Batches::list(std::string page_token) {
  refuse_vertex_batches(*state_);
  std::string path = google_batches_root() + "batches";
  if (!page_token.empty()) path += "?pageToken=" + boost::urls::encode(page_token, boost::urls::unreserved_chars);
  co_return co_await call_client_json(state_, "GET", std::move(path), nullptr);
}

boost::asio::awaitable<void> Batches::cancel(std::string name) {
  refuse_vertex_batches(*state_);
  std::string path = google_batches_root() + job_name(name) + ":cancel";
  co_await call_client_json(state_, "POST", std::move(path), nullptr);
}

}  // namespace provider_clients::google
