#pragma once
// Any embedding invoker served as an embeddings object of the LangChain interface, for
// code written against that interface.
//
//   EMInvokerEmbeddings embeddings({.em_invoker = invoker, .use_url = true});
//   std::vector<Vector> vectors = co_await embeddings.aembed_documents(texts, Json::object());
//   Vector one = embeddings.embed_query("a caption", {{"hyperparameters", {{"dimensions", 256}}}});
//
// The four operations pass the texts to the invoker's `invoke`, the keyword arguments
// "hyperparameters" and "trace_attributes" with them (any other is RizurodezTypeError). With
// `use_url`, a text that is a valid public http(s) URL becomes a URL attachment (its MIME
// type found asynchronously, on the caller's event loop, never blocking it); one that cannot
// be built is logged at info level and sent as text. With `use_base64`, a text that is
// strict base64 of an image, audio or video becomes an attachment. The URL test comes
// first. The blocking forms run the call on a private event loop: never call them from a
// thread that runs one. The adapter never releases the invoker, which stays the caller's.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/langchain/embeddings.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_core {
class Logger;
}

namespace vorn_rizurodez::em_invoker {

class BaseEMInvoker;

class EMInvokerEmbeddings : public provider_clients::langchain::Embeddings {
 public:
  using Json = nlohmann::ordered_json;
  using Vector = schema::Vector;

  struct Options {
    std::shared_ptr<BaseEMInvoker> em_invoker;
    bool use_base64 = false;
    bool use_url = false;
  };

  // RizurodezValueError when `em_invoker` is null.
  explicit EMInvokerEmbeddings(Options options);
  // `class_name` names the logger (a subclass passes its own).
  EMInvokerEmbeddings(Options options, std::string class_name);
  ~EMInvokerEmbeddings() override;

  // Read at every call: a change takes effect at the next one.
  std::shared_ptr<BaseEMInvoker> em_invoker;
  bool use_base64 = false;
  bool use_url = false;

  boost::asio::awaitable<std::vector<Vector>> aembed_documents(std::vector<std::string> texts, Json kwargs) override;
  boost::asio::awaitable<Vector> aembed_query(std::string text, Json kwargs) override;
  std::vector<Vector> embed_documents(std::vector<std::string> texts, Json kwargs) override;
  Vector embed_query(std::string text, Json kwargs) override;

  // The same for inputs of any JSON shape, checked first: a list of texts
  // (RizurodezValueError "Expected a list of strings. ..." or "All elements in the input list
  // must be strings. Invalid types found: ..."), one text ("Expected a single string input. ...").
  boost::asio::awaitable<std::vector<Vector>> aembed_documents(const Json& texts, Json kwargs);
  boost::asio::awaitable<Vector> aembed_query(const Json& text, Json kwargs);
  std::vector<Vector> embed_documents(const Json& texts, Json kwargs);
  Vector embed_query(const Json& text, Json kwargs);

  Json model_dump() const override;
  std::string module_name() const override { return "vorn_rizurodez.em_invoker.langchain.em_invoker_embeddings"; }
  std::string class_name() const override { return class_name_; }

  static void _validate_string_input(const Json& value);
  static void _validate_list_input(const Json& value);

 protected:
  // The contents sent for the texts: each text as it is, or (by the flags) a URL attachment
  // or an attachment.
  virtual boost::asio::awaitable<std::vector<schema::EMContent>> _prepare_inputs(std::vector<std::string> texts);

 private:
  boost::asio::awaitable<std::vector<Vector>> embed(std::vector<std::string> texts, Json kwargs);

  std::string class_name_;
  std::shared_ptr<vorn_core::Logger> logger_;
};

}  // namespace vorn_rizurodez::em_invoker
