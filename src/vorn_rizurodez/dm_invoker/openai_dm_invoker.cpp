/*
 * The OpenAI Decisions invoker turns a decision input into one request body and the reply back
 * into answers and token usage. Construction merges the invoker's timeout and retry count with
 * `model_kwargs`, takes any key out of them, checks the client options at once, and registers a
 * client manager whose factory builds an `AsyncOpenAI` that is closed in place. `_invoke` formats
 * the state and questions, adds the hyperparameters, and sends the body through the manager's
 * `use_client`. The reply then goes to `_process_output`. The `_process_*` methods read that reply
 * strictly: every reply key that is absent or of the wrong kind raises an error.
 */
#include "vorn_rizurodez/dm_invoker/openai_dm_invoker.hpp"

#include <utility>

#include "provider_clients/openai/async_openai.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/dm_invoker/dm_provider_support.hpp"
#include "vorn_rizurodez/dm_invoker/schema/openai.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::dm_invoker {

using exceptions::RizurodezValueError;
using openai_schema::InputType;
using OpenAIKey = openai_schema::Key;
using openai_schema::OutputType;
using provider_clients::openai::AsyncOpenAI;
using schema::DMValue;
namespace support = provider_support;

namespace openai_dm_detail {

// The client's options: `model_kwargs` may give it a key, a timeout and retries of its own.
provider_clients::openai::OpenAIClientOptions client_options(const Json& client_kwargs) {
  // Parsing runs inside the callback handed to `utils::read_client_options`.
  // `ClientRetries::ALLOWED` lets `model_kwargs` set the client's own `max_retries`.
  return utils::read_client_options([&client_kwargs] {
    return provider_clients::openai::OpenAIClientOptions::from_client_kwargs(client_kwargs,
                                                                             provider_clients::ClientRetries::ALLOWED);
  });
}

// Each call builds a fresh client from copies captured at construction. The options are parsed
// first, so the invoker's key and the configured HTTP client are set over whatever parsing
// produced. A null `config`, or one without an HTTP client, leaves the client's default transport.
std::shared_ptr<client_management::ManagedClient> make_client(const Json& client_kwargs,
                                                              const std::optional<vorn_core::SecretString>& api_key,
                                                              const std::shared_ptr<const schema::ClientConfig>& config) {
  auto options = client_options(client_kwargs);
  if (api_key) options.api_key = api_key->get_secret_value();
  if (config && config->http_client()) options.http_client = config->http_client();
  auto client = std::make_shared<AsyncOpenAI>(std::move(options));
  // Closing only drops the client's own connections; it never blocks, so it runs in place.
  client_management::TeardownHook<AsyncOpenAI> close_in_place([](std::shared_ptr<AsyncOpenAI> openai) { openai->close(); });
  return std::make_shared<client_management::HookedClient<AsyncOpenAI>>(std::move(client), std::move(close_in_place));
}

// The manager is taken by value, so the coroutine frame keeps it alive across the `co_await` even
// if the invoker goes away first.
boost::asio::awaitable<void> release(std::shared_ptr<client_management::PersistentClientMixin> clients) {
  co_await clients->release_resources();
}

// One text part of a user message: the text input type plus the text itself.
Json text_part(std::string text) {
  Json part = Json::object();
  part[OpenAIKey::TYPE] = InputType::TEXT;
  part[OpenAIKey::TEXT] = std::move(text);
  return part;
}

// Formats an inline image; `images` collects every image of the state, in document order.
using AttachmentFormatter = Json (*)(const schema::Attachment&);

// Rebuilds a mapping or sequence as JSON and swaps each image for a numbered placeholder. `images`
// is shared across the whole state, so the number is the image's 1-based position after the push.
// For example, with one image already collected, the next one reads "<image #2: photo.png>". A
// null attachment becomes JSON null and takes no number. Every other value goes through
// `dm_value_to_json`.
Json serialize_mapping_value(const DMValue& value, Json& images, AttachmentFormatter format_attachment) {
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.resolved().value)) {
    if (!*attachment) return nullptr;
    images.push_back(format_attachment(**attachment));
    return "<image #" + std::to_string(images.size()) + ": " + (*attachment)->filename + ">";
  }
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&value.resolved().value)) {
    Json out = Json::object();
    // `Json` is `ordered_json`, so the serialized mapping keeps the caller's key order.
    for (const auto& [key, item] : *mapping) out[key] = serialize_mapping_value(item, images, format_attachment);
    return out;
  }
  if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.resolved().value)) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(serialize_mapping_value(item, images, format_attachment));
    return out;
  }
  return schema::dm_value_to_json(value);
}

// Flattens the state into message parts. A text becomes a text part and an image becomes an image
// part. A mapping becomes one indented JSON text followed by the images found inside it. A
// sequence contributes the parts of each item in turn, so an empty sequence adds nothing. Anything
// else becomes compact JSON text.
void append_state_parts(const DMValue& value, Json& images, Json& parts, AttachmentFormatter format_attachment) {
  if (const auto* text = std::get_if<std::string>(&value.resolved().value)) {
    parts.push_back(text_part(*text));
  } else if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.resolved().value)) {
    if (!*attachment) {
      parts.push_back(text_part("null"));
      return;
    }
    // The image takes the next number, though no placeholder names it.
    images.push_back(format_attachment(**attachment));
    parts.push_back(images.back());
  } else if (std::holds_alternative<DMValue::Mapping>(value.resolved().value)) {
    // Only the images collected inside this mapping follow its text. For example, with the state
    // [image, {"p": image}], the mapping's image is #2, and the parts are image, text, image.
    const std::size_t start = images.size();
    Json serialized = serialize_mapping_value(value, images, format_attachment);
    parts.push_back(text_part(support::json_text(serialized, 2)));
    for (std::size_t i = start; i < images.size(); ++i) parts.push_back(images[i]);
  } else if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.resolved().value)) {
    for (const auto& item : *sequence) append_state_parts(item, images, parts, format_attachment);
  } else {
    parts.push_back(text_part(support::json_text(schema::dm_value_to_json(value))));
  }
}

// A description counts as absent when it was never given or was given as an explicit null.
bool is_absent(const std::optional<schema::DMContent>& description) {
  return !description || std::holds_alternative<std::nullptr_t>(description->resolved().value);
}

// Scans every entry instead of stopping at the first match, so a repeated label resolves to its
// last description. The result is nullptr when no entry carries the label.
const std::optional<schema::DMContent>* find_outcome(const schema::DMCriteriaMapping& criteria, std::string_view key) {
  const std::optional<schema::DMContent>* found = nullptr;
  for (const auto& [label, description] : criteria) {
    if (label == key) found = &description;  // the last entry of a name wins, as in a mapping
  }
  return found;
}

// The entries of a choice or score answer's "probabilities", each an object.
const Json& probability_entries(const support::ReplyReader& answer, const Json& empty) {
  // When "probabilities" is missing, the caller's static empty array stands in. A present null is
  // not an array, so it raises the TypeError with "null" in the message.
  if (!answer.contains(OpenAIKey::PROBABILITIES)) return empty;
  const Json& entries = answer.at(OpenAIKey::PROBABILITIES);
  if (!entries.is_array()) throw vorn_core::TypeError("'probabilities' must be a list, got " + entries.dump());
  return entries;
}

// A missing or null confidence gives no confidence. Any other value must be a number, booleans
// excluded.
std::optional<double> confidence_of(const support::ReplyReader& answer) {
  if (!answer.contains(OpenAIKey::CONFIDENCE)) return std::nullopt;
  const Json& confidence = answer.at(OpenAIKey::CONFIDENCE);
  if (confidence.is_null()) return std::nullopt;
  return support::reply_number(confidence, OpenAIKey::CONFIDENCE);
}

// Linear search that keeps the first position of a key but the last value given for it. For
// example, [("a",0.2), ("a",0.5)] becomes [("a",0.5)].
template <class Entries>
void put_entry(Entries& entries, typename Entries::value_type::first_type key,
               typename Entries::value_type::second_type value) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = std::move(value);  // a later entry of one value replaces the earlier one
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

}  // namespace openai_dm_detail

namespace detail = openai_dm_detail;

// ---------------------------------------------------------------------------------------
// Construction

DMInvokerTraits OpenAIDMInvoker::openai_traits() {
  // Images are the only state attachment this invoker accepts, matching the check in
  // `_format_attachment`.
  DMInvokerTraits traits;
  traits.class_name = "OpenAIDMInvoker";
  traits.supported_state_attachments = {schema::AttachmentType::IMAGE};
  traits.supports_client_config = true;
  return traits;
}

OpenAIDMInvoker::OpenAIDMInvoker(Options options)
    : BaseDMInvoker(schema::ModelId{.provider = schema::ModelProvider::OPENAI, .name = options.model_name},
                    openai_traits(),
                    BaseDMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                           .retry_config = std::move(options.retry_config),
                                           .client_config = std::move(options.client_config)}) {
  // The invoker's own client arguments go in first, so any entry of `model_kwargs` overrides them.
  // A retry configuration without a timeout sends an explicit null timeout.
  Json own = Json::object();
  own[OpenAIKey::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  own[OpenAIKey::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;
  support::ClientArguments arguments = support::merge_client_kwargs(std::move(own), options.model_kwargs);
  client_kwargs_ = std::move(arguments.kwargs);
  // A key given inside `model_kwargs` replaces `options.api_key`.
  if (arguments.api_key) options.api_key = std::move(arguments.api_key);
  if (options.api_key) api_key_.emplace(std::move(*options.api_key));
  // Bad client options fail here rather than on the first call.
  (void)detail::client_options(client_kwargs_);

  // The plain key text is used only so `client_identity` can store its digest. Invokers with
  // different keys therefore never share a client.
  const std::optional<std::string> key_text =
      api_key_ ? std::optional<std::string>(api_key_->get_secret_value()) : std::nullopt;
  clients_ = std::make_shared<client_management::PersistentClientMixin>(client_management::PersistentClientMixin::Settings{
      .client_config = client_config(),
      .client_kwargs = support::client_identity(client_kwargs_, key_text),
      .model_id_log = parsed_model_id().to_log_string(),
      .provider = model_provider(),
      .create_client = [kwargs = client_kwargs_, key = api_key_, config = client_config()] {
        return detail::make_client(kwargs, key, config);
      },
  });
  clients_->register_client();
}

OpenAIDMInvoker::~OpenAIDMInvoker() = default;

std::shared_ptr<OpenAIDMInvoker> OpenAIDMInvoker::create(Options options) {
  return BaseDMInvoker::create<OpenAIDMInvoker>(std::move(options));
}

// Delegates to the manager; the header states it fails in ephemeral mode.
std::shared_ptr<AsyncOpenAI> OpenAIDMInvoker::client() const { return clients_->client<AsyncOpenAI>(); }

boost::asio::awaitable<void> OpenAIDMInvoker::release_resources() { return detail::release(clients_); }

// ---------------------------------------------------------------------------------------
// The request

boost::asio::awaitable<schema::DMOutput> OpenAIDMInvoker::_invoke(const schema::DMInput& dm_input) {
  // Formatting fails before a client is taken, so a bad input costs no connection.
  Json body = Json::object();
  // Model, input and questions are written first. Formatting errors are therefore raised before
  // any client is used.
  body["model"] = model_name();
  body["input"] = _format_state(dm_input.state);
  body["questions"] = _format_questions(dm_input.questions);
  // Hyperparameters that are not a JSON object are ignored. The keys of an object are appended in
  // order, and a key repeating one of the three fixed fields is refused instead of silently
  // replacing it.
  if (dm_input.hyperparameters && dm_input.hyperparameters->is_object()) {
    for (const auto& [key, value] : dm_input.hyperparameters->items()) {
      if (key == "model" || key == "input" || key == "questions") {
        throw vorn_core::TypeError("decisions.create() got multiple values for keyword argument '" + key + "'");
      }
      body[key] = value;
    }
  }
  // Named before the co_await: g++ 12 destroys a closure built inside the expression twice.
  auto call = [&body](std::shared_ptr<client_management::ManagedClient> managed) -> boost::asio::awaitable<Json> {
    auto& client = client_management::client_as<AsyncOpenAI>(*managed);
    co_return co_await client.decisions.create(std::move(body));
  };
  Json response = co_await clients_->use_client(call);
  co_return _process_output(response);
}

// ---------------------------------------------------------------------------------------
// State

Json OpenAIDMInvoker::_format_state(const schema::DMContent& state) const {
  // The image list is local to one call, so placeholder numbering starts again at 1 for each
  // state.
  Json images = Json::array();
  Json parts = Json::array();
  detail::append_state_parts(state, images, parts, &OpenAIDMInvoker::_format_attachment);
  // This happens for a state that yields no parts, such as an empty sequence.
  if (parts.empty()) {
    throw RizurodezValueError("State must contain at least one input part. Provide at least one input part and retry.");
  }
  Json message = Json::object();
  message[OpenAIKey::ROLE] = InputType::USER;
  message[OpenAIKey::CONTENT] = std::move(parts);
  return Json::array({std::move(message)});
}

Json OpenAIDMInvoker::_format_attachment(const schema::Attachment& attachment) {
  // The family is the MIME type up to its first '/'. For "image/png" it is "image". Without a '/',
  // `find` returns npos and the whole type becomes the family.
  const std::string family = attachment.mime_type.substr(0, attachment.mime_type.find('/'));
  if (family != to_string(schema::AttachmentType::IMAGE)) {
    throw RizurodezValueError("OpenAIDMInvoker only supports image attachments, got '" + attachment.mime_type +
                              "'. Use image attachments only and retry.");
  }
  Json part = Json::object();
  // An OpenAI object in the attachment's provider configuration is the base of the part. The type
  // and image URL are written afterwards, so they override any keys of the same name.
  if (auto options = attachment.provider_config.find(schema::ModelProvider::OPENAI);
      options != attachment.provider_config.end() && options->second.is_object()) {
    part = options->second;
  }
  part[OpenAIKey::TYPE] = InputType::IMAGE;
  part[OpenAIKey::IMAGE_URL] = attachment.to_data_url();
  return part;
}

// ---------------------------------------------------------------------------------------
// Questions

Json OpenAIDMInvoker::_format_questions(const schema::DMQuestions& questions) const {
  Json out = Json::array();
  for (const auto& [name, question] : questions) out.push_back(_format_question(name, question));
  return out;
}

// Instructions must resolve to a plain string. The SCORE case breaks out of the switch to reach
// the score formatting after it, and any value outside the three cases lands there as well.
Json OpenAIDMInvoker::_format_question(const std::string& name, const schema::DMQuestion& question) const {
  const auto* instructions = std::get_if<std::string>(&question.instructions.resolved().value);
  if (!instructions) {
    throw RizurodezValueError(
        "Question instructions must be a string. Provide the instructions as a string and retry.");
  }
  switch (question.type) {
    case schema::DMQuestionType::NOUL:
      return _format_noul_question(name, *instructions, question);
    case schema::DMQuestionType::CHOICE:
      return _format_choice_question(name, *instructions, question);
    case schema::DMQuestionType::SCORE:
      break;
  }
  return _format_score_question(name, *instructions, question);
}

// Folds the true and false outcome descriptions into the instructions. A criteria value that is
// not a mapping counts as no criteria. Outcomes that are absent, null or empty text are skipped.
// For example, "Is it urgent?" with only a true description gives "Is it urgent?\n\nAnswer true
// if: A customer is blocked."
Json OpenAIDMInvoker::_format_noul_question(const std::string& name, const std::string& instructions,
                                            const schema::DMQuestion& question) {
  static const schema::DMCriteriaMapping no_criteria;
  const auto* criteria = question.criteria ? std::get_if<schema::DMCriteriaMapping>(&*question.criteria) : nullptr;
  if (!criteria) criteria = &no_criteria;
  std::string block;
  for (std::string_view outcome : {OpenAIKey::TRUE, OpenAIKey::FALSE}) {
    const auto* description = detail::find_outcome(*criteria, outcome);
    if (!description || detail::is_absent(*description)) continue;
    const auto* text = std::get_if<std::string>(&(*description)->resolved().value);
    if (!text) throw RizurodezValueError("Noul criteria must be strings. Provide the criteria as strings and retry.");
    if (text->empty()) continue;
    if (!block.empty()) block += "\n";
    block += "Answer " + std::string(outcome) + " if: " + *text;
  }
  std::string folded = instructions;
  // With empty instructions the block stands alone, so the text does not open with blank lines.
  if (!block.empty()) folded = instructions.empty() ? block : instructions + "\n\n" + block;
  Json out = Json::object();
  out[OpenAIKey::NAME] = name;
  out[OpenAIKey::TYPE] = OutputType::PREDICATE;
  out[OpenAIKey::INSTRUCTIONS] = std::move(folded);
  return out;
}

// Each criteria label becomes a choice value in the mapping's order. A description is attached
// only when it is present and not null. Non-mapping criteria give an empty choice list.
Json OpenAIDMInvoker::_format_choice_question(const std::string& name, const std::string& instructions,
                                              const schema::DMQuestion& question) {
  Json choices = Json::array();
  if (const auto* criteria = question.criteria ? std::get_if<schema::DMCriteriaMapping>(&*question.criteria) : nullptr) {
    for (const auto& [label, description] : *criteria) {
      Json entry = Json::object();
      entry[OpenAIKey::VALUE] = label;
      if (!detail::is_absent(description)) {
        const auto* text = std::get_if<std::string>(&description->resolved().value);
        if (!text) {
          throw RizurodezValueError(
              "Choice descriptions must be strings. Provide the descriptions as strings and retry.");
        }
        entry[OpenAIKey::DESCRIPTION] = *text;
      }
      choices.push_back(std::move(entry));
    }
  }
  Json out = Json::object();
  out[OpenAIKey::NAME] = name;
  out[OpenAIKey::TYPE] = OutputType::CHOICE;
  out[OpenAIKey::INSTRUCTIONS] = instructions;
  out[OpenAIKey::CHOICES] = std::move(choices);
  return out;
}

// Each entry of a criteria sequence becomes one level label, in order. Criteria of any other shape
// give an empty level list.
Json OpenAIDMInvoker::_format_score_question(const std::string& name, const std::string& instructions,
                                             const schema::DMQuestion& question) {
  Json levels = Json::array();
  if (const auto* criteria = question.criteria ? std::get_if<schema::DMCriteriaSequence>(&*question.criteria) : nullptr) {
    for (const auto& entry : *criteria) {
      const auto* text = std::get_if<std::string>(&entry.resolved().value);
      if (!text) throw RizurodezValueError("Score criteria must be strings. Provide the criteria as strings and retry.");
      Json level = Json::object();
      level[OpenAIKey::LABEL] = *text;
      levels.push_back(std::move(level));
    }
  }
  Json out = Json::object();
  out[OpenAIKey::NAME] = name;
  out[OpenAIKey::TYPE] = OutputType::SCORE;
  out[OpenAIKey::INSTRUCTIONS] = instructions;
  out[OpenAIKey::LEVELS] = std::move(levels);
  return out;
}

// ---------------------------------------------------------------------------------------
// Answers and usage

schema::DMAnswers OpenAIDMInvoker::_process_answers(const Json& response) const {
  // "answers" must be a list of objects, each with a string "name". Answers are keyed by that name
  // through `put_entry`, so a repeated name keeps its first position with the last answer.
  support::ReplyReader body(response, "The decisions reply");
  const Json& answers = body.at(OpenAIKey::ANSWERS);
  if (!answers.is_array()) throw vorn_core::TypeError("'answers' must be a list, got " + answers.dump());
  schema::DMAnswers out;
  for (const Json& element : answers) {
    support::ReplyReader answer(element, "A decisions answer");
    const Json& name = answer.get(OpenAIKey::NAME);
    if (!name.is_string()) throw RizurodezValueError("Answer does not contain a question name. Retry the request.");
    detail::put_entry(out, name.get<std::string>(), _process_answer(element));
  }
  return out;
}

// Dispatches on a string "type". A predicate gives a noul answer from its required "probability",
// and a refusal carries no data. A missing or non-string type falls through to the unknown-type
// error.
schema::DMAnswer OpenAIDMInvoker::_process_answer(const Json& element) {
  support::ReplyReader answer(element, "A decisions answer");
  const Json& type = answer.get(OpenAIKey::TYPE);
  const std::string type_text = type.is_string() ? type.get<std::string>() : std::string();
  if (type.is_string() && type_text == OutputType::REFUSAL) return schema::RefusalAnswer();
  if (type.is_string() && type_text == OutputType::PREDICATE) {
    return schema::NoulAnswer(support::reply_number(answer.at(OpenAIKey::PROBABILITY), OpenAIKey::PROBABILITY));
  }
  // A function-level static, so the reference `probability_entries` may return stays valid after
  // the call.
  static const Json no_entries = Json::array();
  if (type.is_string() && type_text == OutputType::CHOICE) {
    // Choice probabilities are keyed by text value. A repeated value keeps its last probability.
    std::vector<std::pair<std::string, double>> probabilities;
    for (const Json& item : detail::probability_entries(answer, no_entries)) {
      support::ReplyReader entry(item, "A probability entry");
      detail::put_entry(probabilities, support::reply_text(entry.at(OpenAIKey::VALUE), OpenAIKey::VALUE),
                        support::reply_number(entry.at(OpenAIKey::PROBABILITY), OpenAIKey::PROBABILITY));
    }
    return schema::ChoiceAnswer({.choice = support::reply_text(answer.at(OpenAIKey::CHOICE), OpenAIKey::CHOICE),
                                 .confidence = detail::confidence_of(answer),
                                 .probabilities = std::move(probabilities)});
  }
  if (type.is_string() && type_text == OutputType::SCORE) {
    // Two passes over the same entries. The first maps each integer value to its probability; the
    // second maps the value to its label converted from JSON, so every entry must also carry a
    // "label". The score itself is read as any number, not only an integer.
    const Json& entries = detail::probability_entries(answer, no_entries);
    std::vector<std::pair<std::int64_t, double>> probabilities;
    std::vector<std::pair<std::int64_t, DMValue>> legend;
    for (const Json& item : entries) {
      support::ReplyReader entry(item, "A probability entry");
      detail::put_entry(probabilities, support::reply_integer(entry.at(OpenAIKey::VALUE), OpenAIKey::VALUE),
                        support::reply_number(entry.at(OpenAIKey::PROBABILITY), OpenAIKey::PROBABILITY));
    }
    for (const Json& item : entries) {
      support::ReplyReader entry(item, "A probability entry");
      detail::put_entry(legend, support::reply_integer(entry.at(OpenAIKey::VALUE), OpenAIKey::VALUE),
                        schema::dm_value_from_json(entry.at(OpenAIKey::LABEL)));
    }
    return schema::ScoreAnswer({.score = support::reply_number(answer.at(OpenAIKey::SCORE), OpenAIKey::SCORE),
                                .confidence = detail::confidence_of(answer),
                                .legend = std::move(legend),
                                .probabilities = std::move(probabilities)});
  }
  // The message shows the type text, "None" when the type is missing or null, and the JSON form
  // otherwise.
  throw RizurodezValueError("The answer has an unknown type: " + (type.is_string() ? type_text : type.is_null() ? "None" : type.dump()) +
                            ". Retry the request.");
}

// A missing or null "usage" gives no usage. Otherwise "usage" must be an object. Token counts that
// are null or missing count as 0. Reasoning tokens are reported as thinking tokens.
std::optional<schema::TokenUsage> OpenAIDMInvoker::_process_usage(const Json& response) const {
  support::ReplyReader body(response, "The decisions reply");
  const Json& usage_value = body.get(OpenAIKey::USAGE);
  if (usage_value.is_null()) return std::nullopt;
  support::ReplyReader usage(usage_value, "The decisions usage");
  static const Json no_details = Json::object();
  // A detail block that is present and true but not an object still fails when wrapped in a
  // `ReplyReader`.
  auto details_of = [](const Json& value) -> const Json& {
    // A false block (missing, null, empty) counts as no details.
    return pystyle::truthy(value) ? value : no_details;
  };
  support::ReplyReader input_details(details_of(usage.get(OpenAIKey::INPUT_TOKENS_DETAILS)), "The input token details");
  support::ReplyReader output_details(details_of(usage.get(OpenAIKey::OUTPUT_TOKENS_DETAILS)), "The output token details");
  return schema::TokenUsage::from_token_details({
      .input_tokens = support::reply_token_count(usage.get(OpenAIKey::INPUT_TOKENS), OpenAIKey::INPUT_TOKENS),
      .output_tokens = support::reply_token_count(usage.get(OpenAIKey::OUTPUT_TOKENS), OpenAIKey::OUTPUT_TOKENS),
      .cached_tokens = support::reply_token_count(input_details.get(OpenAIKey::CACHED_TOKENS), OpenAIKey::CACHED_TOKENS),
      .cache_write_tokens =
          support::reply_token_count(input_details.get(OpenAIKey::CACHE_WRITE_TOKENS), OpenAIKey::CACHE_WRITE_TOKENS),
      .thinking_tokens = support::reply_token_count(output_details.get(OpenAIKey::REASONING_TOKENS), OpenAIKey::REASONING_TOKENS),
  });
}

}  // namespace vorn_rizurodez::dm_invoker
