/*
 * Rewrites only text items whose output holds a string. Every other item, and any item whose
 * braced stretch fails to decode, is returned alone as it came.
 */
#include "vorn_rizurodez/output_transformer/json_output_transformer.hpp"

#include "pystyle/json.hpp"

namespace vorn_rizurodez::output_transformer {

std::vector<schema::LMOutputItem> JSONOutputTransformer::transform_output_item(schema::LMOutputItem output_item) {
  std::vector<schema::LMOutputItem> items;
  const auto* text = output_item.type == schema::LMOutputType::TEXT ? std::get_if<std::string>(&output_item.output) : nullptr;
  if (!text) {
    items.push_back(std::move(output_item));
    return items;
  }
  const auto start_idx = text->find('{');
  const auto end_idx = text->rfind('}');
  // No brace at all, or a last '}' that comes before the first '{', leaves the item unchanged.
  if (start_idx == std::string::npos || end_idx == std::string::npos || end_idx < start_idx) {
    items.push_back(std::move(output_item));
    return items;
  }
  try {
    // The length is end - start + 1: in "ab {x} c", start 3 and end 5 give "{x}".
    auto parsed_data = pystyle::loads(std::string_view(*text).substr(start_idx, end_idx - start_idx + 1));
    items.emplace_back(std::string(to_string(schema::LMOutputType::STRUCTURED)), std::move(parsed_data));
  } catch (const pystyle::JsonDecodeError&) {
    logger()->warning("Failed to parse JSON string from LM output. Fallback to original output.");
    items.push_back(std::move(output_item));
  }
  return items;
}

}  // namespace vorn_rizurodez::output_transformer
