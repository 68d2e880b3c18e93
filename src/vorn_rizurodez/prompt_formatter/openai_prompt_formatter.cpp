#include "vorn_rizurodez/prompt_formatter/openai_prompt_formatter.hpp"

namespace vorn_rizurodez::prompt_formatter {

namespace {

// Title case of an ASCII role value: first letter of each word upper, the rest lower.
std::string title_case(std::string_view text) {
  std::string out(text);
  bool word_start = true;
  for (char& c : out) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!word_start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    word_start = !letter;
  }
  return out;
}

}  // namespace

std::string OpenAIPromptFormatter::_format(const FormattedPrompt& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i) out += '\n';
    out += title_case(schema::to_string(prompt[i].first));
    out += ": ";
    out += prompt[i].second;
  }
  return out;
}

}  // namespace vorn_rizurodez::prompt_formatter
