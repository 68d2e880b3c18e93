#pragma once
// The embeddings interface of LangChain: texts in, one vector per text out, asynchronously
// or blocking.
//
//   class MyEmbeddings : public Embeddings {
//    public:
//     Json model_dump() const override { return {{"model", "embed-1"}}; }
//     std::string module_name() const override { return "my_package.embeddings"; }
//     std::string class_name() const override { return "MyEmbeddings"; }
//     boost::asio::awaitable<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
//                                                                  Json kwargs) override;
//   };
//
//   std::vector<Vector> vectors = co_await embeddings->aembed_documents({"a", "b"}, Json::object());
//   Vector one = embeddings->embed_query("a", Json::object());          // blocks the calling thread
//
// An implementation provides `aembed_documents`; the query forms take the first vector of
// the one-text list, and the blocking forms run the asynchronous ones to completion on a
// private event loop (never call them from a thread that runs an event loop).

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/langchain/model.hpp"

namespace provider_clients::langchain {

using Vector = std::vector<float>;

class Embeddings : public LangChainModel {
 public:
  // One vector per text, in order; `kwargs` are the call's named arguments.
  virtual boost::asio::awaitable<std::vector<Vector>> aembed_documents(std::vector<std::string> texts, Json kwargs) = 0;
  virtual boost::asio::awaitable<Vector> aembed_query(std::string text, Json kwargs);
  virtual std::vector<Vector> embed_documents(std::vector<std::string> texts, Json kwargs);
  virtual Vector embed_query(std::string text, Json kwargs);
};

}  // namespace provider_clients::langchain
