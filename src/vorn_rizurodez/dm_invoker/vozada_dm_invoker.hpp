#pragma once
// [BETA] The decision-model invoker that runs a VozAda decider in-process, against an
// OpenAI-compatible vLLM server.
//
//   auto invoker = VozAdaDMInvoker::create({.model_name = "qwen-7b", .base_url = "http://vllm:8000/v1",
//                                           .decider_factory = make_my_decider});   // VOZADA_API_KEY
//   DMOutput output = co_await invoker->invoke(DMValue::Mapping{{"ticket", "Checkout fails"}},
//                                              {{"team", DMQuestion::choice("Team?", {{"web", std::nullopt}})}});
//   output.metadata;   // {"level": ...} when the decider reports a calibration level
//
// Questions become VozAda questions (instructions and descriptions rendered to text, noul
// outcomes folded in as "True means: ...; False means: ...", choice options as "label:
// description", score levels as texts); decisions come back by position, the choice picked
// as the largest probability (the first of equals). No usage is reported.
//
// The decider is synchronous and keeps state between calls, so its calls run on the
// library's blocking pool, one at a time per invoker; waiting calls never block the event
// loop. Each call gets the backend's request time limit (the retry configuration's timeout
// unless `model_kwargs` sets "timeout") and a stop request when its invocation is cancelled
// or times out, so a decider that honours either frees the invoker for the next call. The
// cancelled invocation itself ends at once: a decider that does not stop runs on, holding
// the invoker, so the next call waits for it, and what it returns is logged at debug level
// and dropped. A call still waiting for the decider gives up when its own invocation ends.
//
// The key goes to the decider's backend only: `backend_kwargs()` never holds it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider_clients/vozada/vozada.hpp"
#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

namespace vorn_rizurodez::dm_invoker {

inline constexpr std::string_view VOZADA_API_KEY_ENV_VAR = "VOZADA_API_KEY";

class VozAdaDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::string base_url;  // the vLLM server
    // Absent or empty: `VOZADA_API_KEY`; RizurodezValueError when neither gives one.
    std::optional<std::string> api_key;
    // Further backend arguments ("timeout" among them); "base_url", "model" and "api_key"
    // here replace the invoker's.
    std::optional<Json> model_kwargs;
    std::optional<Json> decider_kwargs;
    std::optional<Json> default_hyperparameters;
    std::optional<utils::RetryConfigArg> retry_config;
    // Validated and kept; it has no effect here (a warning says so).
    std::optional<schema::ClientConfigArg> client_config;
    // Builds the decider; required.
    provider_clients::vozada::DeciderFactory decider_factory;
  };

  explicit VozAdaDMInvoker(Options options);
  ~VozAdaDMInvoker() override;
  static std::shared_ptr<VozAdaDMInvoker> create(Options options);

  // The backend's arguments as given to the factory, without the key: "base_url", "model",
  // "timeout", then the rest of `model_kwargs`.
  const Json& backend_kwargs() const { return backend_kwargs_; }

  struct DeciderSlot;

 protected:
  boost::asio::awaitable<schema::DMOutput> _invoke(const schema::DMInput& dm_input) override;
  // The VozAda questions, one per public question, in the caller's order.
  std::vector<provider_clients::vozada::Question> _format_vozada_questions(const schema::DMQuestions& questions) const;
  provider_clients::vozada::Question _format_vozada_question(const std::string& name,
                                                             const schema::DMQuestion& question) const;
  static provider_clients::vozada::Question _format_noul_question(const std::string& name, const std::string& instructions,
                                                                  const schema::DMQuestion& question);
  static provider_clients::vozada::Question _format_choice_question(const std::string& name,
                                                                    const std::string& instructions,
                                                                    const schema::DMQuestion& question);
  static provider_clients::vozada::Question _format_score_question(const std::string& name,
                                                                   const std::string& instructions,
                                                                   const schema::DMQuestion& question);
  // Text as it is; anything else as one line of JSON.
  static std::string _render_content(const schema::DMValue& content);

  // `response`: {"questions": [[name, question], ...], "decisions": [...], "level": ...}.
  schema::DMAnswers _process_answers(const Json& response) const override;
  static schema::DMAnswer _process_answer(const Json& question, const Json& decision);
  Json _process_metadata(const Json& response) const override;
  static void _validate_probability_count(std::size_t probability_count, std::size_t expected_count,
                                          std::string_view question_type);

 private:
  static std::string vozada_key(const std::optional<std::string>& api_key);
  VozAdaDMInvoker(Options&& options, std::string api_key);

  Json backend_kwargs_ = Json::object();
  std::optional<double> request_timeout_;
  std::shared_ptr<DeciderSlot> decider_;
};

}  // namespace vorn_rizurodez::dm_invoker
