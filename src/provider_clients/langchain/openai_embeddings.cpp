/*
 * Turns texts into embedding vectors by posting them to an OpenAI-style embeddings endpoint, as
 * the built-in embeddings model of the LangChain layer. aembed_documents reads the base URL, key,
 * timeout and extra headers from the connection's client settings. It builds the body from the
 * model, the texts, the connection's request defaults and the call's keyword arguments, sends it
 * over a one-shot HTTP client and hands the reply to vectors_of. Transport, status and shape
 * failures are all raised as OpenAI-named raw errors, and make_openai_embeddings is the factory
 * the model registry uses.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/langchain/builtin_models.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openai_strategy.hpp"

namespace provider_clients::langchain {
namespace {

using vorn_rizurodez::exceptions::extractor_strategy::OPENAI_RAW_ERROR_NAMES;

constexpr std::string_view kOpenAIEndpoint = "https://api.openai.com/v1";

// A reply that arrives but cannot be read as embeddings surfaces here as a connection error under
// OpenAI's error names, not as a JSON exception.
[[noreturn]] void raise_malformed_embeddings(std::string message) {
  raise_connection_error(OPENAI_RAW_ERROR_NAMES(), std::move(message));
}

// The key of a request: the given one; at OpenAI's own endpoint `OPENAI_API_KEY` otherwise.
std::optional<vorn_core::SecretString> embeddings_key(const Json& client_kwargs, const std::string& base_url) {
  // A non-empty text api_key wins; an empty or non-text one falls through to the environment rule
  // below.
  if (const auto given = client_kwargs.find("api_key"); given != client_kwargs.end() && given->is_string() &&
                                                        !given->get_ref<const std::string&>().empty()) {
    return vorn_core::SecretString(given->get<std::string>());
  }
  // Away from OpenAI's endpoint a missing key is allowed, and the request then goes out without an
  // Authorization header; trailing slashes are ignored in the comparison.
  if (without_trailing_slashes(base_url) != kOpenAIEndpoint) return std::nullopt;
  if (const char* found = std::getenv("OPENAI_API_KEY"); found != nullptr && *found != '\0') {
    return vorn_core::SecretString(found);
  }
  // Reached only at OpenAI's endpoint, when no key is given and the variable is unset or empty.
  throw vorn_rizurodez::exceptions::RawProviderError(
      {.type_name = "openai.OpenAIError",
       .message = "The OpenAI API key is missing. Pass `api_key` to the client or set the OPENAI_API_KEY "
                  "environment variable."});
}

// Checks the reply shape and returns one vector per text, ordered by each item's 'index';
// `expected` is the number of texts sent.
std::vector<Vector> vectors_of(const Json& reply, std::size_t expected) {
  const auto data = reply.find("data");
  if (!reply.is_object() || data == reply.end() || !data->is_array()) {
    raise_malformed_embeddings("The embeddings reply holds no 'data' list.");
  }
  std::vector<std::pair<std::int64_t, Vector>> indexed;
  for (const Json& item : *data) {
    const auto embedding = item.find("embedding");
    if (!item.is_object() || embedding == item.end() || !embedding->is_array()) {
      raise_malformed_embeddings("An embeddings reply item holds no 'embedding' list.");
    }
    Vector vector;
    vector.reserve(embedding->size());
    for (const Json& value : *embedding) {
      if (!value.is_number()) raise_malformed_embeddings("An embedding holds a value that is not a number.");
      vector.push_back(value.get<float>());
    }
    // An item without 'index' takes its position in the list, so a reply without indexes keeps its
    // order.
    const std::int64_t index = item.value("index", static_cast<std::int64_t>(indexed.size()));
    indexed.emplace_back(index, std::move(vector));
  }
  // The count is checked before sorting; for example, two texts answered by three items fail here.
  if (indexed.size() != expected) raise_malformed_embeddings("The embeddings reply does not hold one vector per text.");
  // The sort is stable, so items with equal indexes keep reply order; items indexed 1 then 0 come
  // back with the vector of text 0 first.
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Vector> vectors;
  vectors.reserve(indexed.size());
  for (auto& entry : indexed) vectors.push_back(std::move(entry.second));
  return vectors;
}

}  // namespace

OpenAIEmbeddings::OpenAIEmbeddings(const Json& settings) : connection_(OpenAIConnection::from_settings(settings)) {}

boost::asio::awaitable<std::vector<Vector>> OpenAIEmbeddings::aembed_documents(std::vector<std::string> texts,
                                                                               Json kwargs) {
  const Json& client_kwargs = connection_.client_kwargs;
  const std::string base_url = client_kwargs.value("base_url", std::string(kOpenAIEndpoint));
  const auto key = embeddings_key(client_kwargs, base_url);
  // Taken here because the texts are moved into the body below.
  const std::size_t count = texts.size();

  Json body = {{"model", connection_.model}, {"input", std::move(texts)}};
  // Request defaults and then call keyword arguments are written over the body, so either can
  // replace 'model' or 'input', and a call value wins over a default.
  for (const auto& [name, value] : connection_.request_defaults.items()) body[name] = value;
  if (kwargs.is_object()) {
    for (const auto& [name, value] : kwargs.items()) body[name] = value;
  }
  auto request = vorn_net::Request::json("POST", std::string(without_trailing_slashes(base_url)) + "/embeddings", body);
  if (key) request.headers.set("Authorization", "Bearer " + key->get_secret_value());
  // Only a numeric timeout is used, and it applies to each step of the request; otherwise the
  // transport's default holds.
  if (const auto timeout = client_kwargs.find("timeout"); timeout != client_kwargs.end() && timeout->is_number()) {
    request.timeouts = provider_clients::each_step_timeouts(timeout->get<double>());
  }
  // Header values that are not text are skipped.
  if (const auto headers = client_kwargs.find("default_headers"); headers != client_kwargs.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) request.headers.set(name, value.get<std::string>());
    }
  }

  // A fresh client serves this single request.
  vorn_net::HttpClient transport(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
  vorn_net::Response response;
  try {
    response = co_await transport.send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    raise_transport_error(OPENAI_RAW_ERROR_NAMES(), error);
  }
  if (!response.is_success()) {
    raise_status_error(OPENAI_RAW_ERROR_NAMES(), response.status, response.headers, response.body);
  }
  // The body is parsed without exceptions; one that is not JSON comes back discarded and is
  // reported as a malformed reply.
  Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded()) raise_malformed_embeddings("The embeddings reply is not JSON.");
  co_return vectors_of(reply, count);
}

// This is the factory registered for the built-in embeddings class path; its keyword arguments
// become the connection settings.
std::shared_ptr<LangChainModel> make_openai_embeddings(const Json& kwargs) {
  return std::make_shared<OpenAIEmbeddings>(kwargs);
}

}  // namespace provider_clients::langchain
