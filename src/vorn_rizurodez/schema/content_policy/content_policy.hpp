#pragma once
// Per-modality size constraints on input contents: one ordered list of constraints for
// text, one for images and one for audio.
//
//   ContentPolicy policy({.text = {{TextConstraint({.max_size = 4000})}},
//                         .image = {{ImageConstraint({.unit = ImageUnit::PIXELS, .max_size = 1024}),
//                                    ImageConstraint({.unit = ImageUnit::BYTES, .max_size = 5'000'000})}}});
//   EMContent fitted = policy.enforce(content);
//   auto from_config = ContentPolicy::model_validate(Json::parse(R"({"text": [{"max_size": 10}]})"));
//
// For each content the rejecting constraints (OnViolation::RAISE) of its modality judge the
// content as it came in; then the transforming ones run in list order, each on the result
// of the one before. Attachments are routed by MIME type prefix ("image", "audio", in any
// letter case); URL and uploaded attachments, other MIME types and other kinds of content
// pass unchanged.

#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/content_policy/audio_constraint.hpp"
#include "vorn_rizurodez/schema/content_policy/image_constraint.hpp"
#include "vorn_rizurodez/schema/content_policy/text_constraint.hpp"
#include "vorn_rizurodez/schema/message_content.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::schema {

class ContentPolicy {
 public:
  struct Options {
    std::optional<std::vector<TextConstraint>> text;
    std::optional<std::vector<ImageConstraint>> image;
    std::optional<std::vector<AudioConstraint>> audio;
  };

  ContentPolicy() = default;
  explicit ContentPolicy(Options options)
      : text(std::move(options.text)), image(std::move(options.image)), audio(std::move(options.audio)) {}
  // From a mapping with the optional keys "text", "image" and "audio", each a list of
  // constraint mappings; other keys are ignored. Throws ValidationError or RizurodezValueError.
  static ContentPolicy model_validate(const nlohmann::ordered_json& mapping);

  std::optional<std::vector<TextConstraint>> text;
  std::optional<std::vector<ImageConstraint>> image;
  std::optional<std::vector<AudioConstraint>> audio;

  // The content to use in place of `item`: the same text or the same attachment object when
  // nothing changed; a list of contents always comes back as a new list.
  std::string enforce(const std::string& item) const;
  AttachmentPtr enforce(const AttachmentPtr& item) const;
  EMContentItem enforce(const EMContentItem& item) const;
  EMContent enforce(const EMContent& item) const;
  // Tool calls, tool results and thinking come back unchanged.
  MessageContent enforce(const MessageContent& item) const;

  template <class Item, class Constraint>
  static Item _apply_modality(const Item& item, const std::optional<std::vector<Constraint>>& constraints) {
    if (!constraints || constraints->empty()) return item;
    for (const auto& constraint : *constraints) {
      if (constraint.on_violation() == OnViolation::RAISE) constraint.enforce(item);
    }
    Item current = item;
    for (const auto& constraint : *constraints) {
      if (constraint.on_violation() != OnViolation::RAISE) current = constraint.enforce(current);
    }
    return current;
  }
};

// A content policy as invokers take it: the record or a mapping of its fields.
using ContentPolicyArg = std::variant<ContentPolicy, nlohmann::ordered_json>;
// The policy an invoker keeps: the given record, a mapping validated into a new one; absent
// or null: no policy. Validation errors propagate.
std::optional<ContentPolicy> build_content_policy(const std::optional<ContentPolicyArg>& value);

}  // namespace vorn_rizurodez::schema
