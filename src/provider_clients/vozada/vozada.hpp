#pragma once
// The VozAda decider the VozAda decision invoker runs in-process: the application supplies
// it (VozAda itself renders the questions, reads labels, marginalises permutations and
// calibrates, talking to an OpenAI-compatible vLLM server), through a factory that gets
// the backend settings and the decider's own arguments.
//
//   class MyDecider : public vozada::Decider {
//     vozada::DecisionSet decide(const Json& state, const std::vector<vozada::Question>& questions,
//                                const Json& options, const vozada::CallControl& control) override {
//       ... ask the server at settings.base_url, waiting at most control.timeout ...
//       ... return early once control.stop.stop_requested() ...
//     }
//   };
//   vozada::DeciderFactory factory = [](const vozada::BackendSettings& settings, const Json& decider_kwargs) {
//     return std::make_shared<MyDecider>(settings, decider_kwargs);
//   };
//
// `decide` is synchronous and runs on the library's blocking pool, one call at a time per
// invoker: a decider keeps state between calls (its batch prior) and is never entered twice
// at once. It returns one decision per question, in question order, and may raise.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/secret.hpp"

namespace provider_clients::vozada {

using Json = nlohmann::ordered_json;

// One question as VozAda takes it: its text, and the option texts of a choice question or
// the level texts of a score question, in order.
struct Question {
  enum class Kind { noul, choice, score };
  Kind kind = Kind::noul;
  std::string text;
  std::vector<std::string> options;  // choice
  std::vector<std::string> levels;   // score
  std::string name;

  static Question noul(std::string text, std::string name) {
    return Question{.kind = Kind::noul, .text = std::move(text), .name = std::move(name)};
  }
  static Question choice(std::string text, std::vector<std::string> options, std::string name) {
    return Question{.kind = Kind::choice, .text = std::move(text), .options = std::move(options), .name = std::move(name)};
  }
  static Question score(std::string text, std::vector<std::string> levels, std::string name) {
    return Question{.kind = Kind::score, .text = std::move(text), .levels = std::move(levels), .name = std::move(name)};
  }
};

// One decision. Values are numbers, or texts that read as numbers; a field the question
// kind needs must be present.
struct Decision {
  Json probs = Json::array();  // one entry per option or level, in their order
  std::optional<Json> p_true;      // noul
  std::optional<Json> confidence;  // choice, score
  std::optional<Json> value;       // score
};

struct DecisionSet {
  std::vector<Decision> decisions;  // one per question, in question order
  std::optional<Json> level;        // the calibration level, when the decider reports one
};

// Where the decider's backend finds the model, and how long one request may take.
struct BackendSettings {
  std::string base_url;
  std::string model;
  vorn_core::SecretString api_key;
  // A backend request's own time limit (seconds), when set.
  std::optional<double> timeout;
  // Further backend arguments (the invoker's `model_kwargs` less the entries above).
  Json extra = Json::object();
};

// What one `decide` call is given besides its input: the request time limit (the backend's)
// and a stop request, made when the invocation that waits for the call is cancelled (a
// time-out of the retry loop included). A decider that honours either returns the lock of
// its invoker promptly.
struct CallControl {
  std::optional<double> timeout;
  std::stop_token stop;
};

class Decider {
 public:
  virtual ~Decider() = default;
  virtual DecisionSet decide(const Json& state, const std::vector<Question>& questions, const Json& options,
                             const CallControl& control) = 0;
};

using DeciderFactory = std::function<std::shared_ptr<Decider>(const BackendSettings& settings, const Json& decider_kwargs)>;

}  // namespace provider_clients::vozada
