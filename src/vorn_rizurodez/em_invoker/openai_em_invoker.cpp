/*
 * Sends texts to an OpenAI-compatible embeddings endpoint through a client held by a
 * PersistentClientMixin. The constructor first fills the base invoker. It then builds the client
 * arguments from the caller's model_kwargs, lays the key, URL, timeout and retry count over them,
 * and calls `_register_client`. That method checks the arguments and installs a factory that makes
 * a hooked AsyncOpenAI. `_invoke` builds one request and runs it through `use_client`, and
 * `release_resources` hands the release to the mixin.
 */
#include "vorn_rizurodez/em_invoker/openai_em_invoker.hpp"

#include <utility>

#include "provider_clients/openai/async_openai.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/em_invoker/schema/openai.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"
#include "vorn_rizurodez/utils/openai.hpp"

namespace vorn_rizurodez::em_invoker {

using openai_schema::Key;
using provider_clients::openai::AsyncOpenAI;

namespace openai_em_detail {

std::shared_ptr<client_management::ManagedClient> make_openai_em_client(
    const Json& client_kwargs, const std::shared_ptr<const schema::ClientConfig>& client_config) {
  // The options are parsed from the client arguments, and an HTTP client from the client
  // configuration replaces any that the arguments gave.
  auto options = utils::read_client_options(
      [&client_kwargs] { return provider_clients::openai::OpenAIClientOptions::from_client_kwargs(client_kwargs); });
  if (client_config && client_config->http_client()) options.http_client = client_config->http_client();
  auto client = std::make_shared<AsyncOpenAI>(std::move(options));
  // Closing only drops the client's own connections; it never blocks, so it runs in place.
  client_management::TeardownHook<AsyncOpenAI> close_in_place([](std::shared_ptr<AsyncOpenAI> openai) { openai->close(); });
  return std::make_shared<client_management::HookedClient<AsyncOpenAI>>(std::move(client), std::move(close_in_place));
}

// The request's own arguments: a hyperparameter of the same name would be a second value.
void check_duplicate_arguments(const Json& hyperparameters, const std::string& class_name) {
  // A hyperparameter named "input" or named as the model key throws ProviderInvalidArgsError
  // before any request is built.
  for (std::string_view key : {std::string_view("input"), Key::MODEL}) {
    if (hyperparameters.contains(key)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The hyperparameter '" + std::string(key) +
                     "' collides with an argument that the invoker sets. Remove it and retry.",
          .class_name = class_name});
    }
  }
}

boost::asio::awaitable<void> release_openai_em_clients(std::shared_ptr<client_management::PersistentClientMixin> clients) {
  // With no mixin, release does nothing.
  if (clients) co_await clients->release_resources();
}

}  // namespace openai_em_detail

EMInvokerTraits OpenAIEMInvoker::openai_traits(std::string class_name) {
  EMInvokerTraits traits;
  traits.class_name = std::move(class_name);
  traits.supports_client_config = true;
  return traits;
}

std::shared_ptr<OpenAIEMInvoker> OpenAIEMInvoker::create(Options options) {
  return std::make_shared<OpenAIEMInvoker>(std::move(options));
}

OpenAIEMInvoker::OpenAIEMInvoker(schema::ModelId model_id, EMInvokerTraits traits, BaseEMInvoker::Options base)
    : BaseEMInvoker(std::move(model_id), std::move(traits), std::move(base)) {}

OpenAIEMInvoker::OpenAIEMInvoker(Options options)
    : OpenAIEMInvoker(schema::ModelId{.provider = schema::ModelProvider::OPENAI,
                                      .name = options.model_name,
                                      .path = utils::get_openai_model_id_path(options.base_url)},
                      openai_traits("OpenAIEMInvoker"), base_em_options(options)) {
  // The caller's entries come first, and the four keys below replace any of the same name, e.g. a
  // caller's max_retries of 5 becomes INVOKER_PROPAGATED_MAX_RETRIES.
  Json kwargs = own_model_kwargs(options.model_kwargs);
  kwargs[Key::API_KEY] = options.api_key ? Json(*options.api_key) : Json(nullptr);
  kwargs[Key::BASE_URL] = options.base_url;
  // retry_config() is the base's configuration, already built from the options; this is why the
  // delegating constructor must run first.
  kwargs[Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;
  _register_client(std::move(kwargs));
}

OpenAIEMInvoker::~OpenAIEMInvoker() = default;

void OpenAIEMInvoker::_register_client(Json client_kwargs) {
  // Stored before the check because the lambda below reads the member.
  client_kwargs_ = std::move(client_kwargs);
  // Options the client cannot take are refused now rather than at the first call.
  (void)utils::read_client_options(
      [this] { return provider_clients::openai::OpenAIClientOptions::from_client_kwargs(client_kwargs_); });
  // The factory keeps its own arguments, so a client built late never reads a changed invoker.
  clients_ = std::make_shared<client_management::PersistentClientMixin>(client_management::PersistentClientMixin::Settings{
      .client_config = client_config(),
      .client_kwargs = client_kwargs_,
      .model_id_log = parsed_model_id().to_log_string(),
      .provider = model_provider(),
      .create_client = [kwargs = client_kwargs_, config = client_config()] {
        return openai_em_detail::make_openai_em_client(kwargs, config);
      },
  });
  clients_->register_client();
}

boost::asio::awaitable<void> OpenAIEMInvoker::release_resources() {
  return openai_em_detail::release_openai_em_clients(clients_);
}

boost::asio::awaitable<std::vector<Vector>> OpenAIEMInvoker::_invoke(const EMFormattedContent& content,
                                                                     const Json& hyperparameters) {
  openai_em_detail::check_duplicate_arguments(hyperparameters, class_name());
  Json request = Json::object();
  // Input is created first, so the ordered request keeps the order input, model, then
  // hyperparameters.
  Json& input = request["input"] = Json::array();
  // Every item must be an original text content; otherwise std::get throws bad_variant_access.
  for (const auto& item : content) input.push_back(std::get<std::string>(std::get<EMContent>(item)));
  request[Key::MODEL] = model_name();
  // Collisions with input and model were refused above, so hyperparameters only add fields here.
  for (const auto& [key, value] : hyperparameters.items()) request[key] = value;
  // Named before the co_await: g++ 12 destroys a closure built inside the awaited
  // expression twice.
  auto call = [&request](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<std::vector<Vector>> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    auto reply = co_await client.embeddings.create(request);
    co_return std::move(reply.embeddings);
  };
  // The lambda captures the request by reference, which holds because this frame awaits use_client
  // before it returns.
  co_return co_await clients_->use_client(call);
}

}  // namespace vorn_rizurodez::em_invoker
