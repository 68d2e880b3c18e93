#pragma once
// Drops text contents that are empty or whitespace only, and refuses a message that is
// left with nothing.
//
//   FilterEmptyInputTransformer().transform({Message::user({"", "  ", "hi"})});   // [user: "hi"]
//   FilterEmptyInputTransformer().transform({Message::user("\n")});              // RizurodezValueError
//
// Kept texts stay as they were, blanks included; contents that are not text always stay.

#include "vorn_rizurodez/input_transformer/input_transformer.hpp"

namespace vorn_rizurodez::input_transformer {

class FilterEmptyInputTransformer : public BaseInputTransformer {
 public:
  FilterEmptyInputTransformer() : BaseInputTransformer("FilterEmptyInputTransformer") {}
  std::vector<schema::Message> transform(std::vector<schema::Message> messages) const override;
};

}  // namespace vorn_rizurodez::input_transformer
