#pragma once
// The thinking (reasoning) a language model produced. It is an output item and a message
// content at once, so thinking a model returned can be handed back in a later request.
//
//   Thinking block{.id = "rs_1", .thinking = "First, ..."};
//   Thinking redacted{.type = "redacted_thinking", .data = "opaque"};
//
// Providers fill what they have; every field is plain text and defaults to empty.

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

struct Thinking {
  std::string id;        // the ID of the thinking output
  std::string thinking;  // the thinking text
  std::string type;      // the provider's type of the thinking output
  std::string data;      // additional data of the thinking output (a signature, say)

  bool operator==(const Thinking&) const = default;
  // Thinking(id='', thinking='...', type='', data='')
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const Thinking& thinking);
inline std::string repr(const Thinking& thinking) { return thinking.to_string(); }

void to_json(Json& j, const Thinking& thinking);
// Every field optional; unknown keys are ignored.
void from_json(const Json& j, Thinking& thinking);

}  // namespace vorn_rizurodez::schema
