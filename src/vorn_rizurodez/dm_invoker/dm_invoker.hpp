#pragma once
// [BETA] The base of every decision-model invoker: a provider class supplies only its
// hooks (`_invoke`, `_process_answers`, and whichever format and processing hooks it
// needs); everything around them (the question check, trace attributes, hyperparameter
// merge, attachment checks, the span, the retry loop with its timeout and error
// translation, output assembly and the duration) lives here.
//
//   class AcmeDMInvoker : public BaseDMInvoker {
//    public:
//     AcmeDMInvoker(ModelId id, Options options) : BaseDMInvoker(std::move(id), traits(), std::move(options)) {}
//    protected:
//     boost::asio::awaitable<DMOutput> _invoke(const DMInput& input) override {
//       Json response = co_await client_.decide(_format_state(input.state), _format_questions(input.questions));
//       co_return _process_output(response);
//     }
//     DMAnswers _process_answers(const Json& response) const override;
//   };
//   auto invoker = BaseDMInvoker::create<AcmeDMInvoker>(id, AcmeDMInvoker::Options{});
//   DMOutput output = co_await invoker->invoke(state, questions);
//
// Each call is one client span ("decisions <model>") of the package tracer, covering all
// retry attempts. The span carries the operation, provider and model, the caller's
// validated trace attributes, and after success the provider name and BYOK flag the
// response reports and the token counts; never the state, questions, answers or
// hyperparameters.
//
// Construction never calls a virtual function: what a provider class knows of itself
// (class name, default hyperparameters, attachment capabilities) comes in as
// `DMInvokerTraits`, and `_build_config` runs in `initialize()`, which `create` calls.
// The public face is what callers use; hooks and helpers are protected, state private.
// Tests reach the rest through their friend `vorn_test::DMInvokerTestPeer`.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/dm_input.hpp"
#include "vorn_rizurodez/schema/dm_output.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"
#include "vorn_rizurodez/utils/invoker_settings.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_core {
class Logger;
class MonotonicClock;
}  // namespace vorn_core
namespace otel {
class Span;
}
namespace vorn_rizurodez::schema {
class ClientConfig;
}
namespace vorn_rizurodez::exceptions::error_extractor {
class BaseErrorExtractor;
}
namespace vorn_test {
class DMInvokerTestPeer;
}

namespace vorn_rizurodez::dm_invoker {

using Json = nlohmann::ordered_json;

// Defines metadata keys used by decision model invokers.
struct Key {
  Key() = delete;
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view PROVIDER = "provider";
};

// What a provider class knows of itself, handed to the base constructor.
struct DMInvokerTraits {
  std::string class_name = "BaseDMInvoker";
  Json default_config = Json::object();  // default hyperparameters of the class
  // Attachment types accepted inline and by URL, in the state and in question
  // instructions and criteria. Uploaded attachments are never accepted.
  std::set<schema::AttachmentType> supported_state_attachments;
  std::set<schema::AttachmentType> supported_state_url_attachments;
  std::set<schema::AttachmentType> supported_question_attachments;
  std::set<schema::AttachmentType> supported_question_url_attachments;
  // The class keeps a provider client under a client configuration; others warn that a
  // given `client_config` is not applied.
  bool supports_client_config = false;
};

// What one call takes besides the state and the questions.
struct DMInvokeOptions {
  // Replaces the invoker's default hyperparameters as a whole when given (an empty map
  // included); none uses the defaults.
  std::optional<Json> hyperparameters;
  // Text, boolean and number values go onto the span; others are dropped with a warning.
  std::optional<Json> trace_attributes;
};

// [BETA] A base class for decision model invokers used in Gen AI applications.
class BaseDMInvoker : public std::enable_shared_from_this<BaseDMInvoker> {
 public:
  struct Options {
    // None: the class default (each instance its own copy); an empty map stays empty.
    std::optional<Json> default_hyperparameters;
    // None: a 30 s timeout and no retry; a mapping is validated into a record.
    std::optional<utils::RetryConfigArg> retry_config;
    // None: ephemeral clients.
    std::optional<schema::ClientConfigArg> client_config;
  };

  virtual ~BaseDMInvoker();
  BaseDMInvoker(const BaseDMInvoker&) = delete;
  BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;

  // Builds a provider invoker and finishes it (the virtual `_build_config` runs here).
  template <class Invoker, class... Args>
  static std::shared_ptr<Invoker> create(Args&&... args) {
    auto invoker = std::make_shared<Invoker>(std::forward<Args>(args)...);
    invoker->initialize();
    return invoker;
  }
  // The last step of construction; `create` calls it.
  void initialize();

  // ---- identity ----
  std::string model_id() const;        // "provider/name", with the path where the id has one
  std::string model_provider() const;  // "openai"
  std::string model_name() const;      // "" when the id has no name
  const schema::ModelId& parsed_model_id() const { return model_id_; }
  const std::string& class_name() const { return traits_.class_name; }
  const DMInvokerTraits& traits() const { return traits_; }

  // ---- configuration ----
  const Json& default_config() const { return default_config_; }
  // Replaces the default hyperparameters of later calls.
  void set_default_config(Json default_config) { default_config_ = std::move(default_config); }
  // The invoker's own copy, the invoker's error translator appended.
  const vorn_core::RetryConfig& retry_config() const { return retry_config_; }
  const std::shared_ptr<const schema::ClientConfig>& client_config() const { return client_config_; }

  // ---- calls ----
  // One decision call: the questions must not be empty; the input is prepared and checked
  // once, then the provider is asked under the retry configuration inside one span. Keeps
  // the invoker alive (`weak_from_this`) until the awaitable completes.
  boost::asio::awaitable<schema::DMOutput> invoke(schema::DMContent state, schema::DMQuestions questions);
  boost::asio::awaitable<schema::DMOutput> invoke(schema::DMContent state, schema::DMQuestions questions,
                                                  DMInvokeOptions options);

  // Releases what the invoker holds; the base holds nothing. A provider that keeps a
  // client releases it here and keeps itself alive until the release completes.
  virtual boost::asio::awaitable<void> release_resources();

 protected:
  BaseDMInvoker(schema::ModelId model_id, DMInvokerTraits traits, Options options);

  // ---- provider hooks ----
  // Fixed request options into `mutable_builtin_config()`; runs once, after construction.
  virtual void _build_config();
  // One provider attempt: format the input, send one request, hand the response to
  // `_process_output`. Every provider overrides it; the base body raises the
  // not-implemented error.
  virtual boost::asio::awaitable<schema::DMOutput> _invoke(const schema::DMInput& dm_input) = 0;
  // The provider name recorded on spans.
  virtual std::string _get_otel_provider_name() const;

  // The provider's forms of the state and the questions; the base writes the public
  // records' JSON, and `_format_questions` calls `_format_question` once per name.
  virtual Json _format_state(const schema::DMContent& state) const;
  virtual Json _format_questions(const schema::DMQuestions& questions) const;
  virtual Json _format_question(const std::string& name, const schema::DMQuestion& question) const;

  // The response as a DMOutput: answers, usage and metadata from the three hooks, in that
  // order. Any failure of a hook or of the record becomes InvokerRuntimeError ("The
  // decision model returned output that could not be parsed. Retry the request."), the
  // failure as its cause; a cancellation passes untouched.
  schema::DMOutput _process_output(const Json& response) const;
  // Every provider overrides it; the base body raises the not-implemented error.
  virtual schema::DMAnswers _process_answers(const Json& response) const = 0;
  // None unless overridden.
  virtual std::optional<schema::TokenUsage> _process_usage(const Json& response) const;
  // A new empty map unless overridden.
  virtual Json _process_metadata(const Json& response) const;

  // ---- input preparation and checks ----
  // Merges the hyperparameters over the builtin configuration (with one warning naming the
  // builtin keys they overwrite), builds the DMInput and checks every attachment of the
  // state, then of each question in order.
  schema::DMInput _prepare_dm_input(schema::DMContent state, schema::DMQuestions questions,
                                    const std::optional<Json>& hyperparameters,
                                    const utils::TraceAttributes& trace_attributes) const;
  // Walks mappings and sequences (not texts) and checks each attachment found.
  void _validate_content(const schema::DMValue& content, bool is_question = false) const;
  // RizurodezValueError when the class does not take this attachment at this place.
  void _validate_attachment(const schema::Attachment& content, bool is_question) const;

  // ---- tracing ----
  // Starts the span of one call: "decisions <model name>" (or "decisions"), kind client,
  // the caller's attributes, then operation, provider and model.
  std::shared_ptr<otel::Span> _build_invoke_span(const utils::TraceAttributes& trace_attributes) const;
  void _set_response_span_attributes(otel::Span& span, const schema::DMOutput& output) const;

  // One logger per invoker, named after its class, made on first use.
  const vorn_core::Logger& _logger() const;

  const Json& builtin_config() const { return builtin_config_; }
  Json& mutable_builtin_config() { return builtin_config_; }

 private:
  friend class ::vorn_test::DMInvokerTestPeer;

  // `keep_alive` owns this invoker (null when no shared_ptr does) until the call ends.
  boost::asio::awaitable<schema::DMOutput> _invoke_call(std::shared_ptr<BaseDMInvoker> keep_alive,
                                                        schema::DMContent state, schema::DMQuestions questions,
                                                        DMInvokeOptions options);

  schema::ModelId model_id_;
  DMInvokerTraits traits_;
  Json default_config_ = Json::object();
  vorn_core::RetryConfig retry_config_;
  std::shared_ptr<const schema::ClientConfig> client_config_;
  std::shared_ptr<const exceptions::error_extractor::BaseErrorExtractor> error_extractor_;
  Json builtin_config_ = Json::object();
  mutable std::shared_ptr<vorn_core::Logger> logger_;
  // The clock the duration of a call is measured on; tests put a fake one here.
  const vorn_core::MonotonicClock* clock_;
  bool initialized_ = false;
};

}  // namespace vorn_rizurodez::dm_invoker
