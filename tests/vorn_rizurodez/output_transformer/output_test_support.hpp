/*
 * event makes an immutable event from a type and a value that defaults to empty, text_item makes a
 * text output item, and types_of lists an output's item types in order.
 */
#pragma once
// Small builders for output transformer tests.

#include <memory>
#include <string>

#include "vorn_core/event.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace output_test {

namespace schema = vorn_rizurodez::schema;

// The empty default suits filter tests where only the type matters.
inline std::shared_ptr<const vorn_core::Event> event(std::string type, std::string value = "") {
  return std::make_shared<const vorn_core::Event>(vorn_core::Event{.value = std::move(value), .type = std::move(type)});
}

inline schema::LMOutputItem text_item(std::string text) { return schema::LMOutputItem("text", std::move(text)); }

// The items' types in order.
inline std::vector<std::string> types_of(const schema::LMOutput& output) {
  std::vector<std::string> types;
  for (const auto& item : output.outputs) types.push_back(item.type);
  return types;
}

}  // namespace output_test
