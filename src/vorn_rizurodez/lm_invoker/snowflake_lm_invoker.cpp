/*
 * Builds the Snowflake Cortex invoker on the Chat Completions invoker, at an endpoint the caller
 * must supply. The public constructor resolves the token inside its delegating call. So a missing
 * token fails before the empty `base_url` check, which runs while the model id is built. `create`
 * runs `initialize` only after construction has succeeded.
 */
#include "vorn_rizurodez/lm_invoker/snowflake_lm_invoker.hpp"

#include <typeinfo>
#include <utility>

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace snowflake_detail {

// The account endpoint is required: there is no default to fall back to.
std::string checked_base_url(const std::string& base_url) {
  // Only an empty string is refused. Any other text, well-formed or not, becomes both the model
  // id's path and the client's endpoint.
  if (base_url.empty()) {
    throw exceptions::RizurodezValueError(
        "The `base_url` parameter is required. Provide the account's Cortex endpoint and retry.");
  }
  return base_url;
}

}  // namespace snowflake_detail

SnowflakeLMInvoker::SnowflakeLMInvoker(ConstructionKey, Options options)
    : SnowflakeLMInvoker(_resolve_provider_api_key(options.api_key, "SNOWFLAKE_PAT"), std::move(options)) {}

// `Options` has no thinking field, and the shared options below always set it to false.
SnowflakeLMInvoker::SnowflakeLMInvoker(std::string api_key, Options&& options)
    : OpenAIChatCompletionsLMInvoker(
          schema::ModelId{.provider = schema::ModelProvider::SNOWFLAKE,
                          .name = options.model_name,
                          .path = snowflake_detail::checked_base_url(options.base_url)},
          [] {
            InvokerTraits traits = chat_completions_traits("SnowflakeLMInvoker");
            // Images are accepted both inline and by URL; no other attachment type is listed.
            traits.supported_attachments = {schema::AttachmentType::IMAGE};
            traits.supported_url_attachments = {schema::AttachmentType::IMAGE};
            return traits;
          }(),
          SharedOptions{.default_hyperparameters = std::move(options.default_hyperparameters),
                        .tools = std::move(options.tools),
                        .response_schema = std::move(options.response_schema),
                        .output_analytics = options.output_analytics,
                        .retry_config = std::move(options.retry_config),
                        .input_transformers = std::move(options.input_transformers),
                        .output_transformers = std::move(options.output_transformers),
                        .thinking = false,
                        .client_config = std::move(options.client_config),
                        .content_policy = std::move(options.content_policy)}) {
  // `model_kwargs` and `base_url` were never moved into the shared options, so both still hold the
  // caller's values here.
  _register_client(options.model_kwargs, Json(std::move(api_key)), options.base_url);
}

std::shared_ptr<BaseLMInvoker> SnowflakeLMInvoker::_shallow_copy() const {
  // A subclass takes the base copy instead of being sliced into a `SnowflakeLMInvoker`.
  if (typeid(*this) != typeid(SnowflakeLMInvoker)) return BaseLMInvoker::_shallow_copy();
  return std::shared_ptr<SnowflakeLMInvoker>(new SnowflakeLMInvoker(*this));
}

std::shared_ptr<SnowflakeLMInvoker> SnowflakeLMInvoker::create(Options options) {
  auto invoker = std::make_shared<SnowflakeLMInvoker>(ConstructionKey{}, std::move(options));
  invoker->initialize();
  return invoker;
}

}  // namespace vorn_rizurodez::lm_invoker
