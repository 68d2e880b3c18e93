/*
 * Derives the query and blocking forms of the embeddings interface from aembed_documents. A query
 * is embedded as a one-text list and its first vector is taken; the blocking forms drive the
 * asynchronous call to completion through vorn_core::run_sync.
 */
#include "provider_clients/langchain/embeddings.hpp"

#include <stdexcept>
#include <utility>

#include "vorn_core/concurrency.hpp"

namespace provider_clients::langchain {
namespace {

// An implementation that returns no vectors makes this throw std::out_of_range instead of reading
// a missing front element.
Vector first_vector(std::vector<Vector> vectors) {
  if (vectors.empty()) throw std::out_of_range("The embeddings gave no vector for the query.");
  return std::move(vectors.front());
}

}  // namespace

boost::asio::awaitable<Vector> Embeddings::aembed_query(std::string text, Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = co_await aembed_documents(std::move(texts), std::move(kwargs));
  co_return first_vector(std::move(vectors));
}

std::vector<Vector> Embeddings::embed_documents(std::vector<std::string> texts, Json kwargs) {
  return vorn_core::run_sync(aembed_documents(std::move(texts), std::move(kwargs)));
}

Vector Embeddings::embed_query(std::string text, Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  return first_vector(embed_documents(std::move(texts), std::move(kwargs)));
}

}  // namespace provider_clients::langchain
