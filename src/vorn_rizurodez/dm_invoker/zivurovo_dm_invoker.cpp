/*
 * Runs the ZivuRovo System One request. Construction resolves the key, builds the client arguments
 * and checks them early, then registers a persistent client manager. The manager's factory copies
 * those arguments, the key and the client config, and builds a client that is closed in place on
 * teardown. `_invoke` formats the questions, borrows a client from `clients_` for one `system_one`
 * call and passes the reply to `_process_output`. The answer, usage and metadata overrides below
 * read that reply, and `release_resources` frees the clients held by the same shared `clients_`.
 */
#include "vorn_rizurodez/dm_invoker/zivurovo_dm_invoker.hpp"

#include <utility>

#include "provider_clients/zivurovo/zivurovo_client.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/dm_invoker/dm_provider_support.hpp"
#include "vorn_rizurodez/dm_invoker/schema/zivurovo.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::dm_invoker {

using ZivuRovoKey = zivurovo_schema::Key;
using provider_clients::zivurovo::AsyncZivuRovoClient;
namespace support = provider_support;

namespace zivurovo_dm_detail {

// The key is passed as an empty string when absent. The client is wrapped so that its teardown
// hook calls `close()` on it.
std::shared_ptr<client_management::ManagedClient> make_client(const Json& client_kwargs,
                                                              const std::optional<vorn_core::SecretString>& api_key,
                                                              const std::shared_ptr<const schema::ClientConfig>& config) {
  auto options = utils::read_client_options([&client_kwargs, &api_key] {
    return provider_clients::zivurovo::ZivuRovoClientOptions::from_client_kwargs(
        client_kwargs, api_key ? api_key->get_secret_value() : std::string());
  });
  // The configured transport wins over anything the client arguments name.
  if (config && config->http_client()) options.http_client = config->http_client();
  auto client = std::make_shared<AsyncZivuRovoClient>(std::move(options));
  client_management::TeardownHook<AsyncZivuRovoClient> close_in_place(
      [](std::shared_ptr<AsyncZivuRovoClient> zivurovo) { zivurovo->close(); });
  return std::make_shared<client_management::HookedClient<AsyncZivuRovoClient>>(std::move(client),
                                                                               std::move(close_in_place));
}

// The manager is taken by value, so the coroutine frame keeps its own owning pointer for as long
// as `release_resources()` is suspended, independent of `this`.
boost::asio::awaitable<void> release(std::shared_ptr<client_management::PersistentClientMixin> clients) {
  co_await clients->release_resources();
}

}  // namespace zivurovo_dm_detail

namespace detail = zivurovo_dm_detail;

// Only the naming, traits and the split of `Options` are decided here. The base URL is always the
// default endpoint, and `model_kwargs` can still replace it when it is merged in the constructor.
ZivuRovoDMInvoker::Setup ZivuRovoDMInvoker::zivurovo_setup(Options&& options) {
  // The key comes first: a missing key is reported before anything else runs.
  std::string api_key = support::resolve_api_key(options.api_key, ZIVUROVO_API_KEY_ENV_VAR);
  DMInvokerTraits traits;
  traits.class_name = "ZivuRovoDMInvoker";
  traits.supports_client_config = true;
  return Setup{.model_id = schema::ModelId{.provider = schema::ModelProvider::ZIVUROVO, .name = options.model_name},
               .traits = std::move(traits),
               .api_key = std::move(api_key),
               .base_url = std::string(ZIVUROVO_BASE_URL),
               .base = BaseDMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                              .retry_config = std::move(options.retry_config),
                                              .client_config = std::move(options.client_config)},
               .model_kwargs = std::move(options.model_kwargs)};
}

ZivuRovoDMInvoker::ZivuRovoDMInvoker(Options options) : ZivuRovoDMInvoker(zivurovo_setup(std::move(options))) {}

// The base is built first, so `model_name()`, `retry_config()` and `client_config()` are ready for
// the body.
ZivuRovoDMInvoker::ZivuRovoDMInvoker(Setup setup)
    : BaseDMInvoker(std::move(setup.model_id), std::move(setup.traits), std::move(setup.base)) {
  Json own = Json::object();
  own[ZivuRovoKey::BASE_URL] = setup.base_url;
  own[ZivuRovoKey::MODEL] = model_name();
  own[ZivuRovoKey::RETRY] = Json{{"max_retries", INVOKER_PROPAGATED_MAX_RETRIES}};
  // The retry configuration's timeout, or null when it has none.
  own[ZivuRovoKey::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  // `model_kwargs` is merged over these defaults. Any key it carries comes back separately in
  // `api_key` instead of staying in the arguments.
  support::ClientArguments arguments = support::merge_client_kwargs(std::move(own), setup.model_kwargs);
  client_kwargs_ = std::move(arguments.kwargs);
  // A key found in `model_kwargs` replaces the one resolved from the options or the environment.
  api_key_.emplace(arguments.api_key ? std::move(*arguments.api_key) : std::move(setup.api_key));
  // Bad client options fail here rather than on the first call.
  (void)utils::read_client_options(
      [this] { return provider_clients::zivurovo::ZivuRovoClientOptions::from_client_kwargs(client_kwargs_, ""); });

  // The client arguments and the key are passed through `client_identity` so clients can be
  // matched without storing the raw key. The factory captures its own copies, so it does not
  // depend on this invoker's members later.
  clients_ = std::make_shared<client_management::PersistentClientMixin>(client_management::PersistentClientMixin::Settings{
      .client_config = client_config(),
      .client_kwargs = support::client_identity(client_kwargs_, api_key_->get_secret_value()),
      .model_id_log = parsed_model_id().to_log_string(),
      .provider = model_provider(),
      .create_client = [kwargs = client_kwargs_, key = api_key_, config = client_config()] {
        return detail::make_client(kwargs, key, config);
      },
  });
  clients_->register_client();
}

ZivuRovoDMInvoker::~ZivuRovoDMInvoker() = default;

std::shared_ptr<ZivuRovoDMInvoker> ZivuRovoDMInvoker::create(Options options) {
  return BaseDMInvoker::create<ZivuRovoDMInvoker>(std::move(options));
}

std::shared_ptr<AsyncZivuRovoClient> ZivuRovoDMInvoker::client() const { return clients_->client<AsyncZivuRovoClient>(); }

boost::asio::awaitable<void> ZivuRovoDMInvoker::release_resources() { return detail::release(clients_); }

// ---------------------------------------------------------------------------------------
// The request

boost::asio::awaitable<schema::DMOutput> ZivuRovoDMInvoker::_invoke(const schema::DMInput& dm_input) {
  // Questions first: one that cannot be formatted fails before a client is taken.
  Json questions = _format_questions(dm_input.questions);
  // Hyperparameters are sent as an empty object when the input has none.
  Json options = dm_input.hyperparameters ? *dm_input.hyperparameters : Json::object();
  // Named before the co_await: g++ 12 destroys a closure built inside the expression twice.
  auto call = [this, &dm_input, &questions, &options](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<Json> {
    // The managed wrapper is unwrapped to the concrete ZivuRovo client.
    auto& client = client_management::client_as<AsyncZivuRovoClient>(*managed);
    // The captured questions and options are locals of this coroutine, so the references stay
    // valid until `use_client` completes.
    co_return co_await client.system_one(_format_state(dm_input.state), std::move(questions), std::move(options));
  };
  Json response = co_await clients_->use_client(call);
  co_return _process_output(response);
}

// The question name is unused, because the name is carried as the key around each question.
// Criteria stay null when absent. A mapping becomes an object with null for a missing description,
// so {"web": no description} gives {"web": null}, and a sequence becomes an array.
Json ZivuRovoDMInvoker::_format_question(const std::string&, const schema::DMQuestion& question) const {
  Json criteria = nullptr;
  if (question.criteria) {
    if (const auto* mapping = std::get_if<schema::DMCriteriaMapping>(&*question.criteria)) {
      criteria = Json::object();
      for (const auto& [label, description] : *mapping) {
        criteria[label] = description ? schema::dm_value_to_json(*description) : Json(nullptr);
      }
    } else {
      criteria = Json::array();
      for (const auto& entry : std::get<schema::DMCriteriaSequence>(*question.criteria)) {
        criteria.push_back(schema::dm_value_to_json(entry));
      }
    }
  }
  // The question type is sent as its string form, and the instructions as converted JSON.
  return provider_clients::zivurovo::make_question(to_string(question.type),
                                                   schema::dm_value_to_json(question.instructions), std::move(criteria));
}

// ---------------------------------------------------------------------------------------
// Answers, usage and metadata

schema::DMAnswers ZivuRovoDMInvoker::_process_answers(const Json& response) const {
  // The reply must have "answers", and it must be an object of name to answer record; anything
  // else raises TypeError with the value dumped.
  support::ReplyReader body(response, "The System One response");
  const Json& answers = body.at("answers");
  if (!answers.is_object()) throw vorn_core::TypeError("'answers' must be an object, got " + answers.dump());
  schema::DMAnswers out;
  for (const auto& [name, answer] : answers.items()) out.emplace_back(name, _process_answer(answer));
  return out;
}

schema::DMAnswer ZivuRovoDMInvoker::_process_answer(const Json& answer) {
  support::answer_question_type(answer);
  return schema::dm_answer_from_json(answer);
}

// A missing or null "usage" is read as an empty object, so a reply without usage still yields a
// TokenUsage, with both counts read from absent fields.
std::optional<schema::TokenUsage> ZivuRovoDMInvoker::_process_usage(const Json& response) const {
  support::ReplyReader body(response, "The System One response");
  const Json& usage_value = body.get(ZivuRovoKey::USAGE);
  static const Json no_usage = Json::object();
  support::ReplyReader usage(usage_value.is_null() ? no_usage : usage_value, "The System One usage");
  return schema::TokenUsage(
      {.input_tokens = support::reply_token_count(usage.get(ZivuRovoKey::INPUT_TOKENS), ZivuRovoKey::INPUT_TOKENS),
       .output_tokens = support::reply_token_count(usage.get(ZivuRovoKey::OUTPUT_TOKENS), ZivuRovoKey::OUTPUT_TOKENS)});
}

// The typed field is used when present and non-null; otherwise the same field is looked up in
// "raw_http_response". For {"provider": null, "raw_http_response": {"provider": "x"}} the result
// is "x". A non-object response, or a missing or non-object raw reply, gives null.
Json ZivuRovoDMInvoker::_response_field(const Json& response, std::string_view field) {
  if (!response.is_object()) return nullptr;
  if (auto typed = response.find(field); typed != response.end() && !typed->is_null()) return *typed;
  auto raw = response.find("raw_http_response");
  if (raw == response.end() || !raw->is_object()) return nullptr;
  auto value = raw->find(field);
  return value == raw->end() ? Json(nullptr) : *value;
}

// "provider" is kept only when truthy, so null and empty values are dropped. "is_byok" is kept
// only when it is a boolean, so false is kept but a string is not.
Json ZivuRovoDMInvoker::_process_metadata(const Json& response) const {
  Json metadata = Json::object();
  Json provider = _response_field(response, ZivuRovoKey::PROVIDER);
  if (pystyle::truthy(provider)) metadata[ZivuRovoKey::PROVIDER] = std::move(provider);
  Json is_byok = _response_field(response, ZivuRovoKey::IS_BYOK);
  if (is_byok.is_boolean()) metadata[ZivuRovoKey::IS_BYOK] = std::move(is_byok);
  return metadata;
}

}  // namespace vorn_rizurodez::dm_invoker
