// The message-pattern stage: its table and its matching.
#include "pystyle/regex.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

std::shared_ptr<const pystyle::Regex> compile(const std::string& pattern) {
  try {
    return std::make_shared<const pystyle::Regex>(pattern, pystyle::IGNORECASE);
  } catch (const pystyle::RegexError&) {
    // Kept in the table: matching stops at it, as the stage's guarded block would.
    return nullptr;
  }
}

}  // namespace

PatternTable::PatternTable(std::initializer_list<std::pair<std::string, ErrorFactory>> rows) {
  for (const auto& [pattern, factory] : rows) set(pattern, factory);
}

const ErrorFactory* PatternTable::find(const Json& pattern) const noexcept {
  if (!pattern.is_string()) return nullptr;
  const auto& text = pattern.get_ref<const std::string&>();
  for (const Row& row : rows_) {
    if (row.pattern == text) return row.factory ? &row.factory : nullptr;
  }
  return nullptr;
}

void PatternTable::set(std::string pattern, ErrorFactory factory) {
  for (Row& row : rows_) {
    if (row.pattern == pattern) {
      row.factory = std::move(factory);
      return;
    }
  }
  auto compiled = compile(pattern);
  rows_.push_back(Row{std::move(pattern), std::move(factory), std::move(compiled)});
}

std::optional<std::string> BaseExtractionStrategy::match_message_pattern(const RaisedError& error) const {
  const std::string message = extract_message(error);
  for (const PatternTable::Row& row : message_pattern_mapping().rows()) {
    // An invalid pattern ends the stage: later patterns are not tried.
    if (!row.compiled) return std::nullopt;
    if (row.compiled->match(std::string_view(message))) return row.pattern;
  }
  return std::nullopt;
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
