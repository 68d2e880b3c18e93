/*
 * Holds the transform bodies of the base class and of the empty-content filter, plus a text form
 * of a message that the filter puts into its error.
 */
#include "vorn_rizurodez/input_transformer/input_transformer.hpp"

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/input_transformer/filter_empty_input_transformer.hpp"

namespace vorn_rizurodez::input_transformer {
namespace {

// The record's plain text form: its fields as name=value, separated by blanks.
std::string text_form(const schema::Message& message) {
  std::string contents;
  // Joins the contents' reprs with ", ", so two contents give "X, Y" with no trailing separator
  // and no contents give an empty pair of brackets.
  for (const auto& content : message.contents) contents += (contents.empty() ? "" : ", ") + schema::repr(content);
  return "role=" + pystyle::repr(message.role) + " contents=[" + contents + "] metadata=" + pystyle::repr(message.metadata);
}

}  // namespace

std::vector<schema::Message> BaseInputTransformer::transform(std::vector<schema::Message>) const {
  throw exceptions::RizurodezNotImplementedError();
}

std::vector<schema::Message> FilterEmptyInputTransformer::transform(std::vector<schema::Message> messages) const {
  std::vector<schema::Message> result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    std::vector<schema::MessageContent> kept;
    for (const auto& content : message.contents) {
      const auto* text = std::get_if<std::string>(&content);
      // Contents that are not strings are always kept; a string is kept when stripping leaves
      // anything, so "  " is dropped while " hi " stays, unstripped.
      if (!text || !pystyle::strip(*text).empty()) kept.push_back(content);
    }
    // Also reached by a message with no contents at all; the throw ends the whole call, so no
    // partial list comes back.
    if (kept.empty()) {
      throw exceptions::RizurodezValueError("Message must have at least one non-empty content. Invalid message: " +
                                            text_form(message) + ". Add content to the message and retry.");
    }
    result.emplace_back(schema::Message::Options{.role = message.role, .contents = std::move(kept), .metadata = message.metadata});
  }
  return result;
}

}  // namespace vorn_rizurodez::input_transformer
