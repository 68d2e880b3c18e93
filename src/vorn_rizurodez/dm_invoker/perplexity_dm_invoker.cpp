/*
 * Calls a Perplexity decisions endpoint with one JSON POST per attempt. The constructor resolves
 * the key, merges the timeout with `model_kwargs` into client options, checks those options once,
 * and registers a persistent client factory keyed by the options alone. Each `_invoke` builds the
 * body from state, questions and options, adds the Bearer header, posts through a borrowed managed
 * client, and hands the decoded reply to `_process_output`. `_process_answers` and
 * `_process_usage` read that reply. Score answers have their level keys rewritten as canonical
 * integer text before the shared answer parser reads them.
 */
#include "vorn_rizurodez/dm_invoker/perplexity_dm_invoker.hpp"

#include <cctype>
#include <utility>

#include "net/headers.hpp"
#include "provider_clients/perplexity/perplexity_client.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/dm_invoker/dm_provider_support.hpp"
#include "vorn_rizurodez/dm_invoker/schema/perplexity.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::dm_invoker {

using PerplexityKey = perplexity_schema::Key;
using provider_clients::perplexity::PerplexityClient;
using schema::DMValue;
namespace support = provider_support;

namespace perplexity_dm_detail {

// With a configured transport, only `http_client` is set and `client_kwargs` is ignored. Otherwise
// the options are parsed from the kwargs. Either way the client is wrapped so that teardown closes
// it.
std::shared_ptr<client_management::ManagedClient> make_client(const Json& client_kwargs,
                                                              const std::shared_ptr<const schema::ClientConfig>& config) {
  provider_clients::perplexity::PerplexityClientOptions options;
  // A caller's transport keeps its own settings; the invoker's options shape only its own.
  if (config && config->http_client()) {
    options.http_client = config->http_client();
  } else {
    options = utils::read_client_options(
        [&client_kwargs] { return provider_clients::perplexity::PerplexityClientOptions::from_client_kwargs(client_kwargs); });
  }
  auto client = std::make_shared<PerplexityClient>(std::move(options));
  client_management::TeardownHook<PerplexityClient> close_in_place(
      [](std::shared_ptr<PerplexityClient> perplexity) { perplexity->close(); });
  return std::make_shared<client_management::HookedClient<PerplexityClient>>(std::move(client), std::move(close_in_place));
}

// Taking the shared_ptr by value copies it into the coroutine frame, so the client mixin stays
// alive for the whole co_await even if the invoker goes away.
boost::asio::awaitable<void> release(std::shared_ptr<client_management::PersistentClientMixin> clients) {
  co_await clients->release_resources();
}

// A score level written as a JSON key: an optional sign and decimal digits, white space
// around them allowed, as an integer parse of the text takes it.
std::string score_level_key(const std::string& key) {
  // Trims white space from both ends before checking the rest. For example, " +07 " is read as
  // "+07".
  std::size_t begin = 0;
  std::size_t end = key.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(key[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(key[end - 1]))) --end;
  std::size_t digits = begin;
  if (digits < end && (key[digits] == '+' || key[digits] == '-')) ++digits;
  // A bare sign, or a key that is empty or all white space, leaves no digits. For example, "+" or
  // "  " fail here, as does "1.5" in the loop below.
  bool valid = digits < end;
  for (std::size_t i = digits; i < end; ++i) valid = valid && std::isdigit(static_cast<unsigned char>(key[i]));
  if (!valid) throw vorn_core::ValueError("invalid literal for int() with base 10: " + pystyle::repr(key));
  try {
    // Returns the canonical spelling: "+007" becomes "7" and "-0" becomes "0". Differently spelled
    // keys can therefore name the same level. A value beyond the range of long long makes stoll
    // throw, which is reported as a ValueError.
    return std::to_string(std::stoll(key.substr(begin, end - begin)));
  } catch (const std::out_of_range&) {
    throw vorn_core::ValueError("score level out of range: " + pystyle::repr(key));
  }
}

}  // namespace perplexity_dm_detail

namespace detail = perplexity_dm_detail;

// Declares image attachments as the only supported state attachments, matching the image_url parts
// built by `_format_attachment`.
DMInvokerTraits PerplexityDMInvoker::perplexity_traits() {
  DMInvokerTraits traits;
  traits.class_name = "PerplexityDMInvoker";
  traits.supported_state_attachments = {schema::AttachmentType::IMAGE};
  traits.supports_client_config = true;
  return traits;
}

namespace {
// The key is resolved before anything else runs, the base constructor included.
std::string perplexity_key(const std::optional<std::string>& api_key) {
  return support::resolve_api_key(api_key, PERPLEXITY_API_KEY_ENV_VAR);
}
}  // namespace

// `std::move` is only a cast, so `options.api_key` is still intact when `perplexity_key` runs.
// That argument is evaluated before the delegated constructor starts, so a missing key fails
// before `BaseDMInvoker` is built.
PerplexityDMInvoker::PerplexityDMInvoker(Options options)
    : PerplexityDMInvoker(std::move(options), perplexity_key(options.api_key)) {}

PerplexityDMInvoker::PerplexityDMInvoker(Options&& options, std::string api_key)
    : BaseDMInvoker(schema::ModelId{.provider = schema::ModelProvider::PERPLEXITY, .name = options.model_name},
                    perplexity_traits(),
                    BaseDMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                           .retry_config = std::move(options.retry_config),
                                           .client_config = std::move(options.client_config)}),
      endpoint_(std::move(options.decisions_endpoint)),
      authorization_("Bearer " + api_key) {
  Json own = Json::object();
  // The HTTP timeout follows the retry configuration's timeout, or is null when that has none.
  // `model_kwargs` can override it in the merge below.
  own[PerplexityKey::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  support::ClientArguments arguments = support::merge_client_kwargs(std::move(own), options.model_kwargs);
  // Any API key that the merge yields from `model_kwargs` is refused. Clients are shared by their
  // options, so a key there would tie a shared client to one key.
  if (arguments.api_key) {
    throw exceptions::RizurodezValueError(
        "`model_kwargs` must not hold the API key. Pass it as `api_key` and retry.");
  }
  // `client_kwargs_` must be set before the check below and before the factory lambda copies it.
  client_kwargs_ = std::move(arguments.kwargs);
  // Bad client options fail here rather than on the first call.
  (void)utils::read_client_options(
      [this] { return provider_clients::perplexity::PerplexityClientOptions::from_client_kwargs(client_kwargs_); });
  // The key travels in each request's headers, so clients are shared by their options alone.
  clients_ = std::make_shared<client_management::PersistentClientMixin>(client_management::PersistentClientMixin::Settings{
      .client_config = client_config(),
      .client_kwargs = client_kwargs_,
      .model_id_log = parsed_model_id().to_log_string(),
      .provider = model_provider(),
      .create_client = [kwargs = client_kwargs_, config = client_config()] { return detail::make_client(kwargs, config); },
  });
  // Registration comes last, after the kwargs have passed validation.
  clients_->register_client();
}

PerplexityDMInvoker::~PerplexityDMInvoker() = default;

std::shared_ptr<PerplexityDMInvoker> PerplexityDMInvoker::create(Options options) {
  return BaseDMInvoker::create<PerplexityDMInvoker>(std::move(options));
}

// Delegates to the client mixin, which owns the pooled clients.
boost::asio::awaitable<void> PerplexityDMInvoker::release_resources() { return detail::release(clients_); }

// ---------------------------------------------------------------------------------------
// The request

boost::asio::awaitable<schema::DMOutput> PerplexityDMInvoker::_invoke(const schema::DMInput& dm_input) {
  // The call's model, state and questions are written first. Options are copied over them
  // afterwards, so an option named "model" replaces the call's model in the body. For example,
  // {"model": "x"} sends "x".
  Json body = Json::object();
  body[PerplexityKey::MODEL] = model_name();
  body[PerplexityKey::STATE] = _format_state(dm_input.state);
  body[PerplexityKey::QUESTIONS] = _format_questions(dm_input.questions);
  if (dm_input.hyperparameters && dm_input.hyperparameters->is_object()) {
    for (const auto& [key, value] : dm_input.hyperparameters->items()) body[key] = value;
  }
  vorn_net::Headers headers;
  // The key goes into each request's headers rather than the client, which is what lets one client
  // serve invokers with different keys.
  headers.set(std::string(PerplexityKey::AUTHORIZATION), authorization_.get_secret_value());
  // Named before the co_await: g++ 12 destroys a closure built inside the expression twice.
  auto call = [this, &body, &headers](std::shared_ptr<client_management::ManagedClient> managed)
      -> boost::asio::awaitable<provider_clients::perplexity::PerplexityResponse> {
    // `client_as` views the managed client as the `PerplexityClient` created by `make_client`.
    auto& client = client_management::client_as<PerplexityClient>(*managed);
    co_return co_await client.post(endpoint_, body, headers);
  };
  // `body` and `headers` are captured by reference. They live in this coroutine's frame, which
  // outlasts the awaited `use_client`.
  provider_clients::perplexity::PerplexityResponse response = co_await clients_->use_client(call);
  // A failing status raises here, before any attempt to decode the body as answers.
  response.raise_for_status();
  const Json decoded = response.json();
  co_return _process_output(decoded);
}

// ---------------------------------------------------------------------------------------
// State and questions

Json PerplexityDMInvoker::_format_attachment(const schema::Attachment& attachment) {
  Json url = Json::object();
  url[PerplexityKey::URL] = attachment.to_data_url();
  Json part = Json::object();
  part[PerplexityKey::TYPE] = PerplexityKey::IMAGE_URL;
  part[PerplexityKey::IMAGE_URL] = std::move(url);
  return part;
}

// Recurses so that images nested in mappings or sequences become image_url parts while every other
// value keeps its JSON form.
Json PerplexityDMInvoker::_format_content(const DMValue& value) const {
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.resolved().value)) {
    // A null attachment pointer becomes JSON null.
    return *attachment ? _format_attachment(**attachment) : Json(nullptr);
  }
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&value.resolved().value)) {
    Json out = Json::object();
    for (const auto& [key, item] : *mapping) out[key] = _format_content(item);
    return out;
  }
  if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.resolved().value)) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(_format_content(item));
    return out;
  }
  return schema::dm_value_to_json(value);
}

Json PerplexityDMInvoker::_format_state(const schema::DMContent& state) const {
  // Only a top-level, non-null image becomes a list of one. An image inside a mapping or sequence
  // stays a single part object.
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&state.resolved().value); attachment && *attachment) {
    return Json::array({_format_attachment(**attachment)});
  }
  return _format_content(state);
}

// The name is not used here; each formatted question is keyed by its name outside this method.
Json PerplexityDMInvoker::_format_question(const std::string&, const schema::DMQuestion& question) const {
  Json out = Json::object();
  out[PerplexityKey::TYPE] = to_string(question.type);
  out[PerplexityKey::INSTRUCTIONS] = _format_content(question.instructions);
  // Without criteria, the question has no "criteria" key at all, rather than a null one.
  if (question.criteria) {
    if (const auto* mapping = std::get_if<schema::DMCriteriaMapping>(&*question.criteria)) {
      Json criteria = Json::object();
      for (const auto& [label, description] : *mapping) {
        // A label without a description is sent with a null value.
        criteria[label] = description ? _format_content(*description) : Json(nullptr);
      }
      out[PerplexityKey::CRITERIA] = std::move(criteria);
    } else {
      Json criteria = Json::array();
      for (const auto& entry : std::get<schema::DMCriteriaSequence>(*question.criteria)) {
        criteria.push_back(_format_content(entry));
      }
      out[PerplexityKey::CRITERIA] = std::move(criteria);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Answers and usage

schema::DMAnswers PerplexityDMInvoker::_process_answers(const Json& response) const {
  // `answers` must be an object. Each entry becomes one answer, in the order `items()` yields
  // them.
  support::ReplyReader body(response, "The decisions reply");
  const Json& answers = body.at(PerplexityKey::ANSWERS);
  if (!answers.is_object()) throw vorn_core::TypeError("'answers' must be an object, got " + answers.dump());
  schema::DMAnswers out;
  for (const auto& [name, answer] : answers.items()) out.emplace_back(name, _process_answer(answer));
  return out;
}

schema::DMAnswer PerplexityDMInvoker::_process_answer(const Json& answer) {
  const schema::DMQuestionType type = support::answer_question_type(answer);
  // Only score answers need their keys rewritten; every other type goes straight to the shared
  // parser.
  if (type != schema::DMQuestionType::SCORE) return schema::dm_answer_from_json(answer);
  // Score levels arrive as JSON keys; each must read as a base-10 integer. The reply
  // itself is left as it is.
  Json converted = answer;
  // Both keyed fields are rewritten, and a missing one is skipped. For example, {"legend": {" 1":
  // "low", "2": "high"}} becomes {"legend": {"1": "low", "2": "high"}}.
  for (std::string_view field : {PerplexityKey::LEGEND, PerplexityKey::PROBABILITIES}) {
    auto entries = converted.find(field);
    if (entries == converted.end()) continue;
    if (!entries->is_object()) {
      throw vorn_core::TypeError("'" + std::string(field) + "' must be an object, got " + entries->dump());
    }
    Json keyed = Json::object();
    // When two keys canonicalise to the same text, such as "1" and "+1", the later one in
    // iteration order replaces the earlier.
    for (const auto& [key, value] : entries->items()) keyed[detail::score_level_key(key)] = value;
    *entries = std::move(keyed);
  }
  return schema::dm_answer_from_json(converted);
}

std::optional<schema::TokenUsage> PerplexityDMInvoker::_process_usage(const Json& response) const {
  support::ReplyReader body(response, "The decisions reply");
  const Json& usage_value = body.get(PerplexityKey::USAGE);
  // A static empty object, so the reader never refers to a temporary.
  static const Json no_usage = Json::object();
  // A false value (missing, null, empty, zero) counts as no usage at all.
  support::ReplyReader usage(pystyle::truthy(usage_value) ? usage_value : no_usage, "The decisions usage");
  // Both counts are always read. With no usage, they are read from the empty object.
  return schema::TokenUsage({.input_tokens = support::reply_token_count(usage.get(PerplexityKey::INPUT_TOKENS), PerplexityKey::INPUT_TOKENS),
                             .output_tokens = support::reply_token_count(usage.get(PerplexityKey::OUTPUT_TOKENS), PerplexityKey::OUTPUT_TOKENS)});
}

}  // namespace vorn_rizurodez::dm_invoker
