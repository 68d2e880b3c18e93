/*
 * Parses a content policy from JSON and applies it to each kind of message content.
 * `model_validate` reads the three optional constraint lists from a JSON object, validating every
 * entry with its constraint class. The `enforce` overloads narrow the content step by step. A
 * message content becomes text or an attachment, and a list is enforced member by member. An
 * attachment is routed by MIME type to the image or audio list, which `_apply_modality` then runs.
 * `build_content_policy` turns an invoker's argument into an optional policy.
 */
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

namespace {

// Function-local static: the logger is created on first use and shared by every later call.
const vorn_core::Logger& module_logger() {
  static const auto logger =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.schema.content_policy.content_policy");
  return *logger;
}

// A missing or null key gives nullopt, so the policy field stays unset, while "[]" gives an empty
// list. Any entry that fails `Constraint::model_validate` aborts the whole read with that error.
template <class Constraint>
std::optional<std::vector<Constraint>> read_list(const nlohmann::ordered_json& mapping, const char* key) {
  auto found = mapping.find(key);
  if (found == mapping.end() || found->is_null()) return std::nullopt;
  if (!found->is_array()) throw ValidationError("ContentPolicy", key, "Input should be a valid list");
  std::vector<Constraint> constraints;
  constraints.reserve(found->size());
  for (const auto& entry : *found) constraints.push_back(Constraint::model_validate(entry));
  return constraints;
}

}  // namespace

ContentPolicy ContentPolicy::model_validate(const nlohmann::ordered_json& mapping) {
  // A JSON array, string or number is rejected before any key lookup. The empty field name marks
  // the error as belonging to the record itself.
  if (!mapping.is_object()) throw ValidationError("ContentPolicy", "", "Input should be a valid dictionary");
  return ContentPolicy({.text = read_list<TextConstraint>(mapping, "text"),
                        .image = read_list<ImageConstraint>(mapping, "image"),
                        .audio = read_list<AudioConstraint>(mapping, "audio")});
}

std::string ContentPolicy::enforce(const std::string& item) const { return _apply_modality(item, text); }

AttachmentPtr ContentPolicy::enforce(const AttachmentPtr& item) const {
  // A null attachment pointer passes through unchanged.
  if (!item) return item;
  // These hold no data of their own: the provider or the remote address has the file.
  const char* skipped_kind = dynamic_cast<const URLAttachment*>(item.get())        ? "URLAttachment"
                             : dynamic_cast<const UploadedAttachment*>(item.get()) ? "UploadedAttachment"
                                                                                   : nullptr;
  if (skipped_kind != nullptr) {
    module_logger().debug("Skipping constraint enforcement for " + std::string(skipped_kind) + " " +
                          pystyle::repr(item->filename) + ".");
    return item;
  }
  // MIME types are case-insensitive; "IMAGE/PNG" is as much an image as "image/png".
  const std::string mime_type = pystyle::lower(item->mime_type);
  // The match is on the lowered prefix, so "image/png" and "IMAGE/JPEG" both go to the image list.
  // A type such as "video/mp4" matches neither prefix and is returned as is.
  if (mime_type.starts_with(to_string(AttachmentType::IMAGE))) return _apply_modality(item, image);
  if (mime_type.starts_with(to_string(AttachmentType::AUDIO))) return _apply_modality(item, audio);
  return item;
}

EMContentItem ContentPolicy::enforce(const EMContentItem& item) const {
  // Each alternative of the variant goes to the `enforce` overload for its type, chosen at compile
  // time.
  return std::visit([this](const auto& value) -> EMContentItem { return enforce(value); }, item);
}

EMContent ContentPolicy::enforce(const EMContent& item) const {
  return std::visit(
      [this](const auto& value) -> EMContent {
        using T = std::decay_t<decltype(value)>;
        // A list is rebuilt member by member, so it always comes back as a new vector, even when
        // no member changed. An empty list gives an empty list.
        if constexpr (std::is_same_v<T, std::vector<EMContentItem>>) {
          std::vector<EMContentItem> members;
          members.reserve(value.size());
          for (const auto& member : value) members.push_back(enforce(member));
          return members;
        } else {
          return enforce(value);
        }
      },
      item);
}

MessageContent ContentPolicy::enforce(const MessageContent& item) const {
  // Only text and attachments are subject to constraints; every other alternative is returned as
  // it came.
  if (const auto* text_item = std::get_if<std::string>(&item)) return enforce(*text_item);
  if (const auto* attachment = std::get_if<AttachmentPtr>(&item)) return enforce(*attachment);
  return item;
}

std::optional<ContentPolicy> build_content_policy(const std::optional<ContentPolicyArg>& value) {
  if (!value) return std::nullopt;
  // A ready policy is returned as a copy; otherwise the variant must hold JSON.
  if (auto* policy = std::get_if<ContentPolicy>(&*value)) return *policy;
  const auto& mapping = std::get<nlohmann::ordered_json>(*value);
  // A JSON null is treated like an absent argument, so a null in a config yields no policy rather
  // than a validation error.
  if (mapping.is_null()) return std::nullopt;
  return ContentPolicy::model_validate(mapping);
}

}  // namespace vorn_rizurodez::schema
