/*
 * Builds an embedding invoker over a LangChain embeddings object and sends texts to it. `create`
 * checks the options, fixes the retry configuration, loads the object from a class path when none
 * was passed, and reads the model id off it. It bundles all of this into a Prepared value, which
 * the constructor unpacks into the base invoker. `_invoke` accepts only original text contents and
 * passes them in one aembed_documents call, with the hyperparameters as its keyword arguments.
 */
#include "vorn_rizurodez/em_invoker/langchain_em_invoker.hpp"

#include <utility>

#include "provider_clients/langchain/embeddings.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/schema/langchain.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/invoker_settings.hpp"
#include "vorn_rizurodez/utils/langchain.hpp"

namespace vorn_rizurodez::em_invoker {

using Key = langchain_schema::Key;

// Holds everything that `create` resolved, so the constructor only moves values into place.
struct LangChainEMInvoker::Prepared {
  std::shared_ptr<provider_clients::langchain::Embeddings> model;
  schema::ModelId model_id;
  BaseEMInvoker::Options base;
};

namespace {

// An empty string counts as not given, so an empty class path with a model name still fails the
// check in `create`.
bool is_given(const std::optional<std::string>& text) { return text && !text->empty(); }

EMInvokerTraits langchain_em_traits() {
  EMInvokerTraits traits;
  traits.class_name = "LangChainEMInvoker";
  return traits;
}

}  // namespace

std::shared_ptr<LangChainEMInvoker> LangChainEMInvoker::create(Options options) {
  // A model on its own is enough; without one, both the class path and the name must be non-empty.
  if (!options.model && !(is_given(options.model_class_path) && is_given(options.model_name))) {
    throw exceptions::RizurodezValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.");
  }
  // A copy: the caller's map is never written.
  Json model_kwargs = options.model_kwargs && options.model_kwargs->is_object() ? *options.model_kwargs : Json::object();
  vorn_core::RetryConfig retry_config = utils::build_invoker_retry_config(options.retry_config);
  // These two entries overwrite the caller's, but they reach only an object loaded from a class
  // path, because a ready model never sees model_kwargs.
  model_kwargs[Key::TIMEOUT] = retry_config.timeout ? Json(*retry_config.timeout) : Json(nullptr);
  model_kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;

  std::shared_ptr<provider_clients::langchain::Embeddings> model = options.model;
  if (!model) {
    auto loaded = utils::load_langchain_model(*options.model_class_path, *options.model_name, model_kwargs);
    // A loaded object that is not an Embeddings subclass casts to null and is refused, with the
    // class path in the message.
    model = std::dynamic_pointer_cast<provider_clients::langchain::Embeddings>(loaded);
    if (!model) {
      throw exceptions::RizurodezTypeError("The class " + *options.model_class_path +
                                           " is not an embeddings class. Use an embeddings class path and retry.");
    }
  }
  const Json data = utils::parse_model_data(*model);
  // A name that is not a string is stored as its JSON text, e.g. a null name becomes "null".
  schema::ModelId model_id{.provider = schema::ModelProvider::LANGCHAIN,
                           .name = data["name"].is_string() ? data["name"].get<std::string>() : data["name"].dump(),
                           .path = data["path"].get<std::string>()};
  Prepared prepared{
      .model = std::move(model),
      .model_id = std::move(model_id),
      .base = BaseEMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                     .retry_config = std::variant<vorn_core::RetryConfig, Json>(std::move(retry_config)),
                                     .truncation_config = std::move(options.truncation_config),
                                     .vector_fuser = std::move(options.vector_fuser),
                                     .client_config = std::move(options.client_config),
                                     .content_policy = std::move(options.content_policy)},
  };
  return std::make_shared<LangChainEMInvoker>(std::move(prepared));
}

LangChainEMInvoker::LangChainEMInvoker(Prepared prepared)
    : BaseEMInvoker(std::move(prepared.model_id), langchain_em_traits(), std::move(prepared.base)),
      model_(std::move(prepared.model)) {}

LangChainEMInvoker::~LangChainEMInvoker() = default;

boost::asio::awaitable<std::vector<Vector>> LangChainEMInvoker::_invoke(const EMFormattedContent& content,
                                                                        const Json& hyperparameters) {
  std::vector<std::string> texts;
  texts.reserve(content.size());
  for (const EMFormattedItem& item : content) {
    // A formatted item, or an original content that is not text such as an attachment, raises; the
    // first such item stops the whole batch.
    const auto* original = std::get_if<EMContent>(&item);
    const auto* text = original != nullptr ? std::get_if<std::string>(original) : nullptr;
    if (text == nullptr) {
      throw exceptions::RizurodezValueError("The LangChain embedding invoker embeds texts only. Pass texts and retry.");
    }
    texts.push_back(*text);
  }
  // A non-object hyperparameters value becomes empty keyword arguments rather than being passed
  // on.
  Json kwargs = hyperparameters.is_object() ? hyperparameters : Json::object();
  std::vector<Vector> vectors = co_await model_->aembed_documents(std::move(texts), std::move(kwargs));
  co_return vectors;
}

}  // namespace vorn_rizurodez::em_invoker
