#pragma once
// The base of every embedding-model invoker: a provider class supplies the provider call
// (`_invoke`) and whichever formatting and parsing hooks its interface needs; everything
// around it (validation, content policy, the flattening and fusion of mixed-modality
// contents, truncation, one client span around the retry loop, error translation) lives
// here.
//
//   class MyEMInvoker : public BaseEMInvoker {
//    public:
//     MyEMInvoker(ModelId id, Options options) : BaseEMInvoker(std::move(id), traits(), std::move(options)) {}
//    protected:
//     boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
//                                                         const Json& hyperparameters) override;
//   };
//   auto invoker = BaseEMInvoker::create<MyEMInvoker>(
//       id, BaseEMInvoker::Options{.vector_fuser = VectorFuserType::AVERAGE});
//   Vector one = co_await invoker->invoke(std::string("a caption"));
//   std::vector<Vector> many = co_await invoker->invoke(std::vector<EMContent>{
//       std::string("text"), image, std::vector<EMContentItem>{std::string("caption"), image}});
//
// One content gives one vector, a list one vector per content in order. A mixed-modality
// content (a list of items) is one content: with a vector fuser its items are embedded one
// by one and their vectors fused; without one the provider must embed it whole
// (`EMInvokerTraits::mix_modalities`).
//
// Vectors travel by move from the provider's reply to the caller; the provider must return
// exactly one vector per content it was sent, and a reply of any other length fails the
// call with ProviderInternalError instead of pairing contents with the wrong vectors.
//
// Construction never calls a virtual function: what a provider class knows of itself comes
// in as `EMInvokerTraits`, which the class may still adjust per instance in its own
// constructor (`mutable_traits`). Hooks are protected, state private; tests reach both
// through their friend `vorn_test::EMInvokerTestPeer`.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"
#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_core {
class Logger;
}
namespace otel {
class Span;
}
namespace vorn_rizurodez::em_invoker::vector_fuser {
class BaseVectorFuser;
}
namespace vorn_test {
class EMInvokerTestPeer;
}

namespace vorn_rizurodez::em_invoker {

using Json = nlohmann::ordered_json;
using schema::EMContent;
using schema::EMContentItem;
using schema::Vector;

// What a provider class knows of itself, handed to the base constructor.
struct EMInvokerTraits {
  std::string class_name = "BaseEMInvoker";
  // Attachment kinds the provider embeds; empty: text only.
  std::set<schema::AttachmentType> supported_attachments;
  // The provider embeds a mixed-modality content whole, as one item.
  bool mix_modalities = false;
  // The class keeps a provider client under a client configuration; others warn that a
  // given `client_config` is ignored.
  bool supports_client_config = false;
};

// Which vectors of the provider's reply belong to each input content: one position, or
// the positions of a mixed-modality content's items, to be fused in that order.
using FusionBlueprintEntry = std::variant<std::size_t, std::vector<std::size_t>>;
using FusionBlueprint = std::vector<FusionBlueprintEntry>;

// One content in the provider's request form: the content itself (the base formatting
// hands contents on as they are) or what the provider's formatting made of it.
using EMFormattedItem = std::variant<EMContent, Json>;
using EMFormattedContent = std::vector<EMFormattedItem>;

// A vector fuser as callers give it: a fuser, a type, a type's value, or a mapping with
// "type" and the fuser's arguments ({"type": "average", "weights": [0.7, 0.3]}).
using VectorFuserArg =
    std::variant<std::shared_ptr<const vector_fuser::BaseVectorFuser>, schema::VectorFuserType, std::string, Json>;

class BaseEMInvoker : public std::enable_shared_from_this<BaseEMInvoker> {
 public:
  struct Options {
    // Used, copied, by calls that give no hyperparameters of their own; a mapping
    // (RizurodezTypeError otherwise).
    std::optional<Json> default_hyperparameters;
    // Absent: a 30 s time limit and no retry. The invoker keeps a copy with its own error
    // translator appended.
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    // Absent: texts reach the provider as given.
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    // Absent: mixed-modality contents need a provider that embeds them whole.
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  virtual ~BaseEMInvoker();
  BaseEMInvoker(const BaseEMInvoker&) = delete;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = delete;

  // Builds a provider invoker, owned by a shared_ptr so that calls can keep it alive.
  template <class Invoker, class... Args>
  static std::shared_ptr<Invoker> create(Args&&... args) {
    return std::make_shared<Invoker>(std::forward<Args>(args)...);
  }

  // ---- identity ----
  std::string model_id() const;        // "provider/model-name"
  std::string model_provider() const;  // the provider's value
  std::string model_name() const;
  const schema::ModelId& parsed_model_id() const { return model_id_; }
  const std::string& class_name() const { return traits_.class_name; }
  const EMInvokerTraits& traits() const { return traits_; }

  // ---- configuration, fixed at construction ----
  const Json& default_hyperparameters() const { return default_hyperparameters_; }
  const vorn_core::RetryConfig& retry_config() const { return retry_config_; }
  const std::optional<schema::TruncationConfig>& truncation_config() const { return truncation_config_; }
  const std::shared_ptr<const vector_fuser::BaseVectorFuser>& vector_fuser() const { return vector_fuser_; }
  const std::shared_ptr<const schema::ClientConfig>& client_config() const { return client_config_; }
  const std::optional<schema::ContentPolicy>& content_policy() const { return content_policy_; }

  // ---- calls ----
  // Each keeps the invoker alive from the call until its awaitable completes. Without
  // `hyperparameters` the call uses a copy of the defaults; with them, those alone.
  // `trace_attributes`: text, boolean and number entries go onto the call's span, others
  // are dropped with a warning.
  boost::asio::awaitable<Vector> invoke(EMContent content, std::optional<Json> hyperparameters = std::nullopt,
                                        std::optional<Json> trace_attributes = std::nullopt);
  boost::asio::awaitable<std::vector<Vector>> invoke(std::vector<EMContent> contents,
                                                     std::optional<Json> hyperparameters = std::nullopt,
                                                     std::optional<Json> trace_attributes = std::nullopt);

  // Releases what the invoker holds; the base holds nothing. May be awaited any number of times.
  virtual boost::asio::awaitable<void> release_resources();

 protected:
  BaseEMInvoker(schema::ModelId model_id, EMInvokerTraits traits, Options options);

  // Capabilities a provider decides per instance (by model, say), set in its constructor.
  EMInvokerTraits& mutable_traits() { return traits_; }

  // ---- provider hooks ----
  // One provider call, once per attempt, inside the span and the retry loop: one vector per
  // element of `content`, in order.
  virtual boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                              const Json& hyperparameters) = 0;
  // Runs once per call before the contents are looked at; the base returns its argument.
  virtual Json _format_hyperparameters(Json hyperparameters, bool is_list_input);
  // The provider's request form of the contents still to embed (texts, attachments, and
  // mixed-modality contents only for a provider that embeds them whole and no fuser); the
  // base hands them on unchanged.
  virtual EMFormattedContent _format_content(std::vector<EMContent> content);
  // The parsers that `_parse_content` dispatches to; each refuses unless overridden.
  virtual Json _parse_text(const std::string& content);
  virtual Json _parse_attachment(const schema::AttachmentPtr& content);
  virtual Json _parse_url_attachment(const schema::AttachmentPtr& content);
  // The provider name recorded on spans.
  virtual std::string _get_otel_provider_name() const;

  // ---- helpers for providers ----
  // A URL attachment to `_parse_url_attachment`, another attachment to `_parse_attachment`,
  // a text to `_parse_text`.
  Json _parse_content(const EMContentItem& content);
  const vorn_core::Logger& _logger() const { return *logger_; }

 private:
  friend class ::vorn_test::EMInvokerTestPeer;

  static std::optional<schema::TruncationConfig> _build_truncation_config(
      const std::optional<std::variant<schema::TruncationConfig, Json>>& value);
  static std::shared_ptr<const vector_fuser::BaseVectorFuser> _build_vector_fuser(
      const std::optional<VectorFuserArg>& value);

  // ---- the pipeline ----
  boost::asio::awaitable<Vector> _invoke_one(std::shared_ptr<BaseEMInvoker> keep_alive, EMContent content,
                                             std::optional<Json> hyperparameters, std::optional<Json> trace_attributes);
  // `keep_alive` owns this invoker (null when no shared_ptr does) until the coroutine ends.
  boost::asio::awaitable<std::vector<Vector>> _invoke_call(std::shared_ptr<BaseEMInvoker> keep_alive,
                                                           std::vector<EMContent> contents, bool is_list_input,
                                                           std::optional<Json> hyperparameters,
                                                           std::optional<Json> trace_attributes);
  void _validate_content(const std::vector<EMContent>& content) const;
  // One attachment, top-level or inside a mixed content: its kind must be supported.
  void _validate_content_type(const schema::AttachmentPtr& content) const;
  std::vector<EMContent> _enforce_content_policy(std::vector<EMContent> content) const;
  std::pair<std::vector<EMContent>, FusionBlueprint> _prepare_vector_fusion(std::vector<EMContent> content) const;
  std::vector<EMContent> _truncate_input(std::vector<EMContent> content) const;
  std::string _truncate_string(std::string text) const;
  // One client span around the retry loop; the reply's length is checked against `content`.
  boost::asio::awaitable<std::vector<Vector>> _invoke_with_span(const EMFormattedContent& content,
                                                                const Json& hyperparameters,
                                                                const utils::TraceAttributes& trace_attributes);
  std::shared_ptr<otel::Span> _build_invoke_span(const utils::TraceAttributes& trace_attributes) const;
  boost::asio::awaitable<std::vector<Vector>> _fuse_vectors(std::vector<Vector> vectors,
                                                            const FusionBlueprint& blueprint) const;

  Json default_hyperparameters_ = Json::object();
  vorn_core::RetryConfig retry_config_;
  std::optional<schema::TruncationConfig> truncation_config_;
  std::shared_ptr<const vector_fuser::BaseVectorFuser> vector_fuser_;
  std::optional<schema::ContentPolicy> content_policy_;
  schema::ModelId model_id_;
  EMInvokerTraits traits_;
  std::shared_ptr<vorn_core::Logger> logger_;
  std::shared_ptr<const schema::ClientConfig> client_config_;
  exceptions::InvokerErrorTranslator translator_;
};

}  // namespace vorn_rizurodez::em_invoker
