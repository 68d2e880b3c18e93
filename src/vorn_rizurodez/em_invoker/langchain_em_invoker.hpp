#pragma once
// The embedding invoker whose backend is an embeddings object of the LangChain interface:
// one the caller made, or one built once from a registered class path.
//
//   auto invoker = LangChainEMInvoker::create({.model = my_embeddings});
//   auto loaded = LangChainEMInvoker::create({.model_class_path = "langchain_openai.OpenAIEmbeddings",
//                                             .model_name = "text-embedding-3-small",
//                                             .model_kwargs = Json{{"api_key", key}}});
//   std::vector<Vector> vectors = co_await loaded->invoke(std::vector<EMContent>{"a", "b"});
//
// Texts only. Every call sends the whole list of texts in one `aembed_documents` call, the
// call's hyperparameters as its keyword arguments. An object built from a class path gets
// the invoker's timeout and no retries of its own ("timeout", "max_retries" 0 over the
// caller's entries, on a copy of `model_kwargs`: the caller's map is never written); a
// ready object is used as it is. The model id is read off the object
// ("langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small").

#include <memory>
#include <optional>
#include <string>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace provider_clients::langchain {
class Embeddings;
}

namespace vorn_rizurodez::em_invoker {

class LangChainEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    // Wins over the class path when given.
    std::shared_ptr<provider_clients::langchain::Embeddings> model;
    std::optional<std::string> model_class_path;
    std::optional<std::string> model_name;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;  // ignored with a warning
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  // RizurodezValueError "Either `model` or `model_class_path` with `model_name` must be
  // provided. ..." before anything else when neither is given (empty texts count as absent);
  // the loading and model-name errors of utils/langchain.hpp.
  static std::shared_ptr<LangChainEMInvoker> create(Options options);

  const std::shared_ptr<provider_clients::langchain::Embeddings>& model() const { return model_; }

  struct Prepared;
  // Public for `std::make_shared` only; use `create`.
  explicit LangChainEMInvoker(Prepared prepared);
  ~LangChainEMInvoker() override;

 protected:
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;

 private:
  std::shared_ptr<provider_clients::langchain::Embeddings> model_;
};

}  // namespace vorn_rizurodez::em_invoker
