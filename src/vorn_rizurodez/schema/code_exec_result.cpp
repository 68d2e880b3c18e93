/*
 * Renders a code execution result as text, with its outputs shown as a Python-style list in order.
 */
#include "vorn_rizurodez/schema/code_exec_result.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::schema {

std::string CodeExecResult::to_string() const {
  std::string shown = "[";
  for (std::size_t index = 0; index < output.size(); ++index) {
    if (index) shown += ", ";
    // Texts are quoted by pystyle::repr, attachments use their own to_string, and a null
    // attachment pointer prints as None.
    if (const auto* text = std::get_if<std::string>(&output[index])) {
      shown += pystyle::repr(*text);
    } else {
      const auto& attachment = std::get<std::shared_ptr<Attachment>>(output[index]);
      shown += attachment ? attachment->to_string() : std::string("None");
    }
  }
  shown += ']';
  return pystyle::ReprBuilder("CodeExecResult").field("id", id).field("code", code).raw_field("output", shown).str();
}

}  // namespace vorn_rizurodez::schema
