#pragma once
// The named types through which the package declares its arguments and fields.
//
//   MessageContent content = ToolResult{.id = "call_1", .output = "ok"};
//   EMContent pair = std::vector<EMContentItem>{"a caption", image};   // one mixed content
//   DMValue state = DMValue::Mapping{{"scores", DMValue::Sequence{1, 2.5, "high"}}};
//
// A MessageContent holding an attachment holds it shared; a URLAttachment or an
// UploadedAttachment is an Attachment, so it fits wherever an Attachment does.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/message_content.hpp"
#include "vorn_rizurodez/schema/native_tool.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// One item of a mixed-modality embedding input; items do not nest.
using EMContentItem = std::variant<std::string, std::shared_ptr<Attachment>>;
// One embedding input: text, a file, or several items treated as a single content.
using EMContent = std::variant<std::string, std::shared_ptr<Attachment>, std::vector<EMContentItem>>;

// One tool given to a language model: a callable tool, a native (provider-side) tool, or a
// native tool in short form (its type as text, or a mapping with a "type" key), which
// NativeTool::from_str_or_dict turns into a NativeTool where tools are set. Give the
// short text form as std::string: a bare literal could be either text or JSON.
using LMTool = std::variant<vorn_core::Tool, NativeTool, std::string, Json>;

// The schema of a structured response, as a JSON schema.
using ResponseSchema = Json;

// One embedding vector: single-precision values, as providers compute them, held
// contiguously; arithmetic over vectors (fusion) accumulates in double.
using Vector = std::vector<float>;

// One decision value: JSON-like data that may also hold attachments, nested to any depth.
//
// A value may also stand for another, immutable one that it shares (`DMValue::shared`):
// copies of it share that value instead of copying it, so a part that many requests repeat
// (a tool's input schema, a question's fixed wording) is built once. Readers go through
// `resolved()`, which is the shared value itself, never a link.
struct DMValue {
  using Mapping = std::vector<std::pair<std::string, DMValue>>;  // keys in insertion order
  using Sequence = std::vector<DMValue>;
  // Never null; the value it points to is never a link itself.
  using Shared = std::shared_ptr<const DMValue>;
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, std::shared_ptr<Attachment>,
                             Mapping, Sequence, Shared>;

  DMValue() : value(nullptr) {}
  DMValue(std::nullptr_t) : value(nullptr) {}
  DMValue(bool flag) : value(flag) {}
  DMValue(int number) : value(std::int64_t{number}) {}
  DMValue(std::int64_t number) : value(number) {}
  DMValue(double number) : value(number) {}
  DMValue(const char* text) : value(std::string(text)) {}
  DMValue(std::string text) : value(std::move(text)) {}
  DMValue(std::shared_ptr<Attachment> attachment) : value(std::move(attachment)) {}
  // A URLAttachment or UploadedAttachment held by its own type.
  template <class Derived, class = std::enable_if_t<std::is_base_of_v<Attachment, Derived> &&
                                                    !std::is_same_v<Attachment, Derived>>>
  DMValue(std::shared_ptr<Derived> attachment) : value(std::shared_ptr<Attachment>(std::move(attachment))) {}
  DMValue(Mapping mapping) : value(std::move(mapping)) {}
  DMValue(Sequence sequence) : value(std::move(sequence)) {}

  // A value that shares `value` (made immutable here): copying it copies one pointer. A
  // value that already shares one is returned as it is.
  static DMValue shared(DMValue value) {
    if (std::holds_alternative<Shared>(value.value)) return value;
    DMValue link;
    link.value = Shared(std::make_shared<const DMValue>(std::move(value)));
    return link;
  }
  // The value itself: the shared one for a link, else this one.
  const DMValue& resolved() const {
    const auto* link = std::get_if<Shared>(&value);
    return link ? **link : *this;
  }
  bool is_shared() const { return std::holds_alternative<Shared>(value); }

  Value value;
};

// A JSON value as a decision value (objects keep their key order). JSON holds no files.
DMValue dm_value_from_json(const Json& j);
// A decision value as JSON; an attachment is written in its record form (`data` in base64).
Json dm_value_to_json(const DMValue& value);

}  // namespace vorn_rizurodez::schema
