/*
 * Embeds texts through a Hugging Face inference client. The constructor resolves the token,
 * rejects "model" or "token" in model_kwargs, builds client_kwargs_ from the model name, token and
 * kwargs, and creates a first client. Each _invoke takes the live client under client_mutex_,
 * replacing it if it was closed, starts one feature-extraction request per text and gathers them
 * with parallel_gather. Each result must be a single row or the call fails. release_resources
 * closes the current client, so the next call builds a new one from the same client_kwargs_.
 */
#include "vorn_rizurodez/em_invoker/huggingface_em_invoker.hpp"

#include <utility>

#include "provider_clients/huggingface/inference_client.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::em_invoker {

using provider_clients::huggingface::AsyncInferenceClient;
using provider_clients::huggingface::FeatureArray;

namespace hf_em_detail {

EMInvokerTraits huggingface_traits() {
  EMInvokerTraits traits;
  traits.class_name = "HuggingFaceEMInvoker";
  return traits;
}

// The client, text and parameters are taken by value so the coroutine frame owns them until the
// request ends.
boost::asio::awaitable<FeatureArray> extract_features(std::shared_ptr<AsyncInferenceClient> client, std::string text,
                                                      Json parameters) {
  co_return co_await client->feature_extraction(std::move(text), parameters);
}

boost::asio::awaitable<void> close_client(std::shared_ptr<AsyncInferenceClient> client) {
  // A null client makes this a no-op.
  if (client) co_await client->close();
}

}  // namespace hf_em_detail

std::shared_ptr<HuggingFaceEMInvoker> HuggingFaceEMInvoker::create(Options options) {
  return std::make_shared<HuggingFaceEMInvoker>(std::move(options));
}

HuggingFaceEMInvoker::HuggingFaceEMInvoker(Options options)
    : HuggingFaceEMInvoker(resolve_em_api_key(options.api_key, "HF_TOKEN"), options) {}

HuggingFaceEMInvoker::HuggingFaceEMInvoker(std::string token, Options& options)
    : BaseEMInvoker(schema::ModelId{.provider = schema::ModelProvider::HUGGINGFACE, .name = options.model_name},
                    hf_em_detail::huggingface_traits(), base_em_options(options)) {
  model_kwargs_ = own_model_kwargs(options.model_kwargs);
  // These two keys are set by the invoker itself. For example, model_kwargs {"token": "x"} throws
  // RizurodezTypeError here.
  for (const char* own : {"model", "token"}) {
    if (model_kwargs_.contains(own)) {
      throw exceptions::RizurodezTypeError("`model_kwargs` holds '" + std::string(own) +
                                           "', which the invoker passes itself. Remove it and retry.");
    }
  }
  client_kwargs_ = Json{{"model", model_name()}, {"token", std::move(token)}};
  // Since "model" and "token" were rejected above, this merge adds keys but can never override
  // those two.
  for (const auto& [key, value] : model_kwargs_.items()) client_kwargs_[key] = value;
  // The first client is made eagerly; live_client replaces it later only once it is closed.
  client_ = make_client();
}

HuggingFaceEMInvoker::~HuggingFaceEMInvoker() = default;

std::shared_ptr<AsyncInferenceClient> HuggingFaceEMInvoker::make_client() const {
  return std::make_shared<AsyncInferenceClient>(utils::read_client_options(
      [this] { return provider_clients::huggingface::InferenceClientOptions::from_client_kwargs(client_kwargs_); }));
}

std::shared_ptr<AsyncInferenceClient> HuggingFaceEMInvoker::live_client() {
  std::lock_guard lock(client_mutex_);
  // A closed client, for example after release_resources, is swapped for a fresh one while the
  // lock is still held.
  if (!client_ || client_->is_closed()) client_ = make_client();
  return client_;
}

boost::asio::awaitable<void> HuggingFaceEMInvoker::release_resources() {
  std::shared_ptr<AsyncInferenceClient> client;
  {
    std::lock_guard lock(client_mutex_);
    // The pointer is copied under the lock and closed after it is released, so the mutex is never
    // held while awaiting.
    client = client_;
  }
  return hf_em_detail::close_client(std::move(client));
}

boost::asio::awaitable<std::vector<Vector>> HuggingFaceEMInvoker::_invoke(const EMFormattedContent& content,
                                                                          const Json& hyperparameters) {
  // Every request of this call shares this one client, even if another call replaces client_
  // meanwhile.
  std::shared_ptr<AsyncInferenceClient> client = live_client();
  std::vector<boost::asio::awaitable<FeatureArray>> requests;
  requests.reserve(content.size());
  for (const auto& item : content) {
    // Each formatted item must hold a string EMContent; std::get throws std::bad_variant_access
    // for anything else.
    requests.push_back(hf_em_detail::extract_features(client, std::get<std::string>(std::get<EMContent>(item)),
                                                      hyperparameters));
  }
  auto results = co_await vorn_core::parallel_gather(std::move(requests));
  std::vector<Vector> vectors;
  vectors.reserve(results.size());
  for (auto& result : results) {
    FeatureArray& features = result;
    // One text is one vector: a flat array, or a 2-D array of exactly one row.
    if (features.rows.size() != 1 || features.dimensions > 2) {
      throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
          .message = "The model provider returned a feature array that is not one vector (" +
                     std::to_string(features.dimensions) + " dimensions, " + std::to_string(features.rows.size()) +
                     " rows). Use an embedding model that pools its output and retry.",
          .class_name = class_name()});
    }
    // The single row becomes the text's vector.
    vectors.push_back(std::move(features.rows.front()));
  }
  co_return vectors;
}

}  // namespace vorn_rizurodez::em_invoker
