/*
 * Runs decisions through a VozAda decider that a caller-supplied factory builds once per invoker.
 * The constructor resolves the key, merges base URL, model and timeout with `model_kwargs` into
 * backend settings, and stores the decider in a shared slot. Each `_invoke` converts the questions
 * on the calling coroutine, then runs the decider on the blocking pool through `DeciderCall`,
 * which holds the slot's busy flag so calls to one decider never overlap. The decisions are
 * written into a response object beside the asked questions. `_process_answers`, `_process_answer`
 * and `_process_metadata` read that object back into answers and the level.
 */
#include "vorn_rizurodez/dm_invoker/vozada_dm_invoker.hpp"

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/dm_invoker/dm_provider_support.hpp"
#include "vorn_rizurodez/dm_invoker/schema/vozada.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::dm_invoker {

using exceptions::RizurodezValueError;
using VozAdaKey = vozada_schema::Key;
using provider_clients::vozada::Decision;
using provider_clients::vozada::DecisionSet;
using provider_clients::vozada::Question;
using schema::DMValue;
namespace support = provider_support;
namespace vozada = provider_clients::vozada;

// The decider and what keeps its calls apart: one call at a time holds it (`busy`); a call
// waiting for it wakes when it is free or when its own invocation ends, so it never waits
// for good.
struct VozAdaDMInvoker::DeciderSlot {
  // Built once by the factory in the constructor and never replaced afterwards.
  std::shared_ptr<vozada::Decider> decider;
  // Guards `busy`; it is held only to test or flip the flag, never while the decider runs.
  std::mutex mutex;
  // Notified each time `busy` is cleared; each waiter rechecks `busy` and its own stop token.
  std::condition_variable_any freed;
  bool busy = false;
};

namespace vozada_dm_detail {

using Slot = VozAdaDMInvoker::DeciderSlot;

// One decider call on the blocking pool. It owns what it needs (the slot is shared with
// the invoker), since a cancelled invocation does not wait for it.
struct DeciderCall {
  // The call holds its own reference, so the slot and decider outlive the invoker if an abandoned
  // call is still running.
  std::shared_ptr<Slot> slot;
  Json state;
  std::vector<Question> questions;
  Json options;
  std::optional<double> timeout;
  // Shared with `run_decider_call`, whose cancel hook requests the stop that this call's wait and
  // the decider observe.
  std::shared_ptr<std::stop_source> stop;

  DecisionSet operator()() {
    const std::stop_token token = stop->get_token();
    {
      std::unique_lock held(slot->mutex);
      // The wait returns false when a stop arrives first. Stop is checked again after a successful
      // wait, so a call cancelled just as the slot frees gives up instead of taking it.
      if (!slot->freed.wait(held, token, [&] { return !slot->busy; }) || token.stop_requested()) {
        throw vorn_core::TimeoutError("the decision call ended before the decider was free");
      }
      // Set under the mutex, so at most one call is between here and the release below.
      slot->busy = true;
    }
    // Clears `busy` whether `decide` returns or throws, then wakes all waiters. Only the first to
    // relock sees the slot free; the rest wait again.
    struct Release {
      Slot& slot;
      ~Release() {
        {
          std::lock_guard held(slot.mutex);
          slot.busy = false;
        }
        slot.freed.notify_all();
      }
    } release{*slot};
    // The decider gets the per-attempt time limit and the same token that ended the wait, so a
    // cancellation also reaches the running decision.
    const vozada::CallControl control{.timeout = timeout, .stop = token};
    return slot->decider->decide(state, questions, options, control);
  }
};

// Cancelling the awaiting coroutine (a time-out of the retry loop included) ends the await
// at once and asks the decider to stop. A decider that does not listen runs on, holding the
// slot, so the next call waits for it; what it returns then is logged and dropped.
boost::asio::awaitable<DecisionSet> run_decider_call(DeciderCall call, vorn_core::Logger logger) {
  // The stop source is copied out before `call` is moved into `run_blocking`, so it can still be
  // checked afterwards.
  auto stop = call.stop;
  vorn_core::Abandoning abandoning{
      .on_cancel = [stop] { stop->request_stop(); },
      .on_dropped =
          [logger = std::move(logger)](std::exception_ptr error) {
            // A null error means `decide` returned normally after the invocation had already been
            // abandoned.
            if (!error) {
              logger.debug("A decision came back after its invocation was cancelled; it was dropped.");
              return;
            }
            logger.debug("A decision call failed after its invocation was cancelled; its error was dropped: " +
                         vorn_core::message_of(error));
          }};
  DecisionSet decisions = co_await vorn_core::run_blocking(std::move(call), std::move(abandoning));
  // A decision that came back as its invocation was being cancelled belongs to no one: the
  // call ends cancelled.
  if (stop->stop_requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return decisions;
}

// A number, or a text that reads as one (white space around it allowed).
double decision_number(const Json& value, std::string_view field) {
  // Accepts any text that strtod reads fully. For example, " 0.7 " gives 0.7 and "1e-3" gives
  // 0.001, while "0.7x" or "" raise ValueError.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    const double number = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end != begin && end && *end == '\0') return number;
  }
  throw vorn_core::ValueError("could not convert the decision's '" + std::string(field) + "' to float: " + value.dump());
}

// "probs" is always written; the optional fields only when present. An absent field later makes
// `read.at` fail for the question type that needs it.
Json decision_json(const Decision& decision) {
  Json out = Json::object();
  out["probs"] = decision.probs;
  if (decision.p_true) out["p_true"] = *decision.p_true;
  if (decision.confidence) out["confidence"] = *decision.confidence;
  if (decision.value) out["value"] = *decision.value;
  return out;
}

// Upper-cases the first byte and lower-cases the rest; for example, "yES" becomes "Yes". Works
// byte by byte through `toupper` and `tolower`.
std::string capitalized(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(text[i]))
                                       : std::tolower(static_cast<unsigned char>(text[i])));
  }
  return text;
}

// A description counts as absent when missing or when it resolves to null. Such a choice label is
// then sent bare.
bool is_absent(const std::optional<schema::DMContent>& description) {
  return !description || std::holds_alternative<std::nullptr_t>(description->resolved().value);
}

}  // namespace vozada_dm_detail

namespace detail = vozada_dm_detail;

// ---------------------------------------------------------------------------------------
// Construction

std::string VozAdaDMInvoker::vozada_key(const std::optional<std::string>& api_key) {
  // Resolved before the base constructor runs; see the delegating constructor below.
  return support::resolve_api_key(api_key, VOZADA_API_KEY_ENV_VAR);
}

namespace {
// Only the class name is set; every other trait keeps its default.
DMInvokerTraits vozada_traits() {
  DMInvokerTraits traits;
  traits.class_name = "VozAdaDMInvoker";
  return traits;
}
}  // namespace

// `std::move` is only a cast, so `options.api_key` is still readable when `vozada_key` is
// evaluated, before the delegated constructor starts.
VozAdaDMInvoker::VozAdaDMInvoker(Options options) : VozAdaDMInvoker(std::move(options), vozada_key(options.api_key)) {}

// The base URL becomes the model id's path, so invokers on different backends have distinct ids.
VozAdaDMInvoker::VozAdaDMInvoker(Options&& options, std::string api_key)
    : BaseDMInvoker(schema::ModelId{.provider = schema::ModelProvider::VOZADA,
                                    .name = options.model_name,
                                    .path = options.base_url},
                    vozada_traits(),
                    BaseDMInvoker::Options{.default_hyperparameters = std::move(options.default_hyperparameters),
                                           .retry_config = std::move(options.retry_config),
                                           .client_config = std::move(options.client_config)}) {
  if (!options.decider_factory) {
    throw RizurodezValueError("VozAdaDMInvoker needs a VozAda decider. Pass `decider_factory` and retry.");
  }
  // Absent or null `decider_kwargs` are accepted and later passed as an empty object. Anything
  // else that is not an object is rejected.
  if (options.decider_kwargs && !options.decider_kwargs->is_null() && !options.decider_kwargs->is_object()) {
    throw exceptions::RizurodezTypeError("`decider_kwargs` must be a mapping. Pass a mapping and retry.");
  }
  Json own = Json::object();
  own[VozAdaKey::BASE_URL] = options.base_url;
  own[VozAdaKey::MODEL] = options.model_name;
  // A hung backend request must not hold the decider for longer than one attempt may take.
  own[VozAdaKey::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  // Entries in `model_kwargs` win over base_url, model and timeout. An API key yielded by the
  // merge replaces the resolved one.
  support::ClientArguments arguments = support::merge_client_kwargs(std::move(own), options.model_kwargs);
  backend_kwargs_ = std::move(arguments.kwargs);
  if (arguments.api_key) api_key = std::move(*arguments.api_key);

  vozada::BackendSettings settings;
  settings.api_key = vorn_core::SecretString(std::move(api_key));
  // Each merged entry is sorted: base_url and model must be text, timeout must be null or a
  // positive number, and every other key passes through unchecked in `extra`.
  for (const auto& [key, value] : backend_kwargs_.items()) {
    if (key == VozAdaKey::BASE_URL || key == VozAdaKey::MODEL) {
      if (!value.is_string()) {
        throw exceptions::RizurodezTypeError("`model_kwargs` '" + key + "' must be a text. Pass a text and retry.");
      }
      (key == VozAdaKey::BASE_URL ? settings.base_url : settings.model) = value.get<std::string>();
    } else if (key == VozAdaKey::TIMEOUT) {
      // A null timeout leaves `settings.timeout` unset, so calls run without a per-request limit.
      if (value.is_null()) continue;
      // For example, 0, -5 or "30" are rejected, while 30 or 2.5 are accepted.
      if (!value.is_number() || value.is_boolean() || value.get<double>() <= 0) {
        throw exceptions::RizurodezValueError(
            "`model_kwargs` 'timeout' must be a positive number of seconds. Fix it and retry.");
      }
      settings.timeout = value.get<double>();
    } else {
      settings.extra[key] = value;
    }
  }
  // Kept so that every call passes the same limit in its `CallControl`.
  request_timeout_ = settings.timeout;
  decider_ = std::make_shared<DeciderSlot>();
  decider_->decider = options.decider_factory(settings, options.decider_kwargs && options.decider_kwargs->is_object()
                                                            ? *options.decider_kwargs
                                                            : Json::object());
  // The slot is already allocated; an empty decider is refused here so that no call ever runs
  // without one.
  if (!decider_->decider) throw RizurodezValueError("The `decider_factory` returned no decider. Fix it and retry.");
}

VozAdaDMInvoker::~VozAdaDMInvoker() = default;

std::shared_ptr<VozAdaDMInvoker> VozAdaDMInvoker::create(Options options) {
  return BaseDMInvoker::create<VozAdaDMInvoker>(std::move(options));
}

// ---------------------------------------------------------------------------------------
// The call

boost::asio::awaitable<schema::DMOutput> VozAdaDMInvoker::_invoke(const schema::DMInput& dm_input) {
  // Questions first, on the caller's thread: one that cannot be expressed never reaches the decider.
  std::vector<Question> questions = _format_vozada_questions(dm_input.questions);
  // Each call gets its own copies of state, questions and options and a fresh stop source. A call
  // left running after cancellation therefore refers to nothing owned by this frame.
  detail::DeciderCall call{.slot = decider_,
                           .state = _format_state(dm_input.state),
                           .questions = std::move(questions),
                           .options = dm_input.hyperparameters && dm_input.hyperparameters->is_object()
                                          ? *dm_input.hyperparameters
                                          : Json::object(),
                           .timeout = request_timeout_,
                           .stop = std::make_shared<std::stop_source>()};
  DecisionSet decisions = co_await detail::run_decider_call(std::move(call), _logger());

  // The response pairs each asked question with the decision at the same index. `_process_answers`
  // depends on that order.
  Json response = Json::object();
  Json asked = Json::array();
  // Each entry is [name, question as JSON]. `_process_answer` later reads "type" and "criteria"
  // from the second element.
  for (const auto& [name, question] : dm_input.questions) asked.push_back(Json::array({name, Json(question)}));
  response["questions"] = std::move(asked);
  Json decided = Json::array();
  for (const auto& decision : decisions.decisions) decided.push_back(detail::decision_json(decision));
  response["decisions"] = std::move(decided);
  // The level is recorded only when the decider reports one; `_process_metadata` reads it back.
  if (decisions.level) response[VozAdaKey::LEVEL] = *decisions.level;
  co_return _process_output(response);
}

// ---------------------------------------------------------------------------------------
// Questions

std::string VozAdaDMInvoker::_render_content(const DMValue& content) {
  // Text is used as it is. Any other value is rendered as its JSON text.
  if (const auto* text = std::get_if<std::string>(&content.resolved().value)) return *text;
  return support::json_text(schema::dm_value_to_json(content));
}

std::vector<Question> VozAdaDMInvoker::_format_vozada_questions(const schema::DMQuestions& questions) const {
  std::vector<Question> out;
  out.reserve(questions.size());
  for (const auto& [name, question] : questions) out.push_back(_format_vozada_question(name, question));
  return out;
}

// Instructions are rendered once and shared by all three formatters. Any type other than noul or
// choice is formatted as a score question.
Question VozAdaDMInvoker::_format_vozada_question(const std::string& name, const schema::DMQuestion& question) const {
  const std::string instructions = _render_content(question.instructions);
  switch (question.type) {
    case schema::DMQuestionType::NOUL:
      return _format_noul_question(name, instructions, question);
    case schema::DMQuestionType::CHOICE:
      return _format_choice_question(name, instructions, question);
    case schema::DMQuestionType::SCORE:
      break;
  }
  return _format_score_question(name, instructions, question);
}

Question VozAdaDMInvoker::_format_noul_question(const std::string& name, const std::string& instructions,
                                                const schema::DMQuestion& question) {
  // Mapping criteria are appended as sentences. For example, "Late?" with {"yes": "after 9", "no":
  // absent} gives "Late?\n\nYes means: after 9; No means: null". Sequence or empty criteria leave
  // the instructions alone.
  std::string text = instructions;
  const auto* criteria = question.criteria ? std::get_if<schema::DMCriteriaMapping>(&*question.criteria) : nullptr;
  if (criteria && !criteria->empty()) {
    std::string joined;
    for (const auto& [outcome, description] : *criteria) {
      if (!joined.empty()) joined += "; ";
      joined += detail::capitalized(outcome) + " means: " +
                (description ? _render_content(*description) : std::string("null"));
    }
    if (!joined.empty()) text = instructions + "\n\n" + joined;
  }
  return Question::noul(std::move(text), name);
}

Question VozAdaDMInvoker::_format_choice_question(const std::string& name, const std::string& instructions,
                                                  const schema::DMQuestion& question) {
  // Only mapping criteria qualify. A missing criteria entry or a sequence fails with the same
  // error.
  const auto* criteria = question.criteria ? std::get_if<schema::DMCriteriaMapping>(&*question.criteria) : nullptr;
  if (!criteria) {
    throw RizurodezValueError("Choice questions must have mapping criteria. Provide mapping criteria and retry.");
  }
  std::vector<std::string> options;
  std::set<std::string> distinct;
  for (const auto& [label, description] : *criteria) {
    // An option is the bare label, or "label: description".
    options.push_back(detail::is_absent(description) ? label : label + ": " + _render_content(*description));
    distinct.insert(options.back());
  }
  // Formatting can merge options. For example, a label "a: b" with no description and a label "a"
  // described as "b" both render as "a: b" and are rejected.
  if (distinct.size() != options.size()) {
    throw RizurodezValueError(
        "Choice question options must be unique after formatting. Make the options distinct and retry.");
  }
  return Question::choice(instructions, std::move(options), name);
}

Question VozAdaDMInvoker::_format_score_question(const std::string& name, const std::string& instructions,
                                                 const schema::DMQuestion& question) {
  // Each level is rendered to text in sequence order; the level's position is its score index.
  const auto* criteria = question.criteria ? std::get_if<schema::DMCriteriaSequence>(&*question.criteria) : nullptr;
  if (!criteria) {
    throw RizurodezValueError("Score questions must have sequence criteria. Provide sequence criteria and retry.");
  }
  std::vector<std::string> levels;
  for (const auto& entry : *criteria) levels.push_back(_render_content(entry));
  return Question::score(instructions, std::move(levels), name);
}

// ---------------------------------------------------------------------------------------
// Answers and metadata

void VozAdaDMInvoker::_validate_probability_count(std::size_t probability_count, std::size_t expected_count,
                                                  std::string_view question_type) {
  // Passes only on an exact match. Any surplus or shortfall of probabilities is reported with both
  // counts.
  if (probability_count == expected_count) return;
  throw RizurodezValueError("The decision service returned " + std::to_string(probability_count) +
                            " probabilities for " + std::to_string(expected_count) + " " + std::string(question_type) +
                            " criteria. Retry the request.");
}

schema::DMAnswers VozAdaDMInvoker::_process_answers(const Json& response) const {
  // Reads the response built by `_invoke`. Question i and decision i belong together, and the name
  // comes from the first element of each question pair.
  const Json& questions = response.at("questions");
  const Json& decisions = response.at("decisions");
  if (questions.size() != decisions.size()) {
    throw RizurodezValueError(
        "The decision service returned a different number of decisions than requested questions. Retry the request.");
  }
  schema::DMAnswers out;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    out.emplace_back(questions[i][0].get<std::string>(), _process_answer(questions[i][1], decisions[i]));
  }
  return out;
}

schema::DMAnswer VozAdaDMInvoker::_process_answer(const Json& question, const Json& decision) {
  support::ReplyReader read(decision, "A decision");
  // "probs" is parsed for every type, so a malformed list fails even for a noul answer, which does
  // not use it.
  const Json& probs_value = read.at("probs");
  if (!probs_value.is_array()) throw vorn_core::TypeError("the decision's 'probs' must be a list, got " + probs_value.dump());
  std::vector<double> probs;
  for (const Json& entry : probs_value) probs.push_back(detail::decision_number(entry, "probs"));

  const std::string type = question.at("type").get<std::string>();
  if (type == to_string(schema::DMQuestionType::NOUL)) {
    // A noul answer is built from "p_true" alone.
    return schema::NoulAnswer(detail::decision_number(read.at("p_true"), "p_true"));
  }
  const Json& criteria = question.at("criteria");
  if (type == to_string(schema::DMQuestionType::CHOICE)) {
    std::vector<std::string> labels;
    // Labels are taken in the order `criteria.items()` yields them, and probability i is paired
    // with label i.
    for (const auto& [label, description] : criteria.items()) labels.push_back(label);
    _validate_probability_count(probs.size(), labels.size(), "choice");
    std::size_t selected = 0;
    // Argmax with the lowest index winning ties. For example, [0.4, 0.4, 0.2] selects label 0.
    for (std::size_t i = 1; i < probs.size(); ++i) {
      if (probs[i] > probs[selected]) selected = i;  // the lowest index wins among equals
    }
    std::vector<std::pair<std::string, double>> probabilities;
    for (std::size_t i = 0; i < labels.size(); ++i) probabilities.emplace_back(labels[i], probs[i]);
    // With no labels, and therefore no probabilities, the choice is the empty string.
    return schema::ChoiceAnswer({.choice = labels.empty() ? std::string() : labels[selected],
                                 .confidence = detail::decision_number(read.at("confidence"), "confidence"),
                                 .probabilities = std::move(probabilities)});
  }
  // Levels are keyed by position. For example, three criteria give legend and probability keys 0,
  // 1 and 2; the score itself comes from "value".
  _validate_probability_count(probs.size(), criteria.size(), "score");
  std::vector<std::pair<std::int64_t, DMValue>> legend;
  std::vector<std::pair<std::int64_t, double>> probabilities;
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    legend.emplace_back(static_cast<std::int64_t>(i), schema::dm_value_from_json(criteria[i]));
    probabilities.emplace_back(static_cast<std::int64_t>(i), probs[i]);
  }
  return schema::ScoreAnswer({.score = detail::decision_number(read.at("value"), "value"),
                              .confidence = detail::decision_number(read.at("confidence"), "confidence"),
                              .legend = std::move(legend),
                              .probabilities = std::move(probabilities)});
}

Json VozAdaDMInvoker::_process_metadata(const Json& response) const {
  Json metadata = Json::object();
  auto level = response.find(VozAdaKey::LEVEL);
  // A missing or null level leaves the metadata an empty object.
  if (level != response.end() && !level->is_null()) metadata[VozAdaKey::LEVEL] = *level;
  return metadata;
}

}  // namespace vorn_rizurodez::dm_invoker
