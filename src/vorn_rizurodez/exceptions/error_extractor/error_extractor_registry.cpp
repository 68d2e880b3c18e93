/*
 * Keeps the process-wide table that maps a provider's string key to the extractor class used to
 * translate its raw errors, and seeds it on first use with the listed provider rows. Reads take a
 * shared lock and changes take an exclusive one, so lookups may overlap while set and erase run
 * alone. get_error_extractor falls back to CommonErrorExtractor's class when the table has no row,
 * and the caller calls the returned class to make an extractor. Rows keep insertion order, and
 * get_all_provider_extractors follows that order.
 */
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"

#include <algorithm>

#include "vorn_rizurodez/exceptions/error_extractor/common_extractor.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/jina_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/openrouter_strategy.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {
namespace {

// The providers' rows, in the registry's order. Each class is made by
// make_provider_extractor from the provider's strategy classes; providers without a row get
// CommonErrorExtractor.
std::vector<ExtractorMap::Entry> default_entries() {
  std::vector<ExtractorMap::Entry> entries;
  // Keys each row by the enum's to_string text, which is the text that get, set and erase compare
  // against, so the enum and string spellings reach the same row.
  auto add = [&entries](ModelProvider provider, std::vector<StrategyClass> strategies) {
    entries.emplace_back(std::string(to_string(provider)), make_provider_extractor(std::move(strategies)));
  };
  using namespace extractor_strategy;
  // Builds a fresh vector for each row, because add takes its list by value and moves it into
  // make_provider_extractor.
  const auto openai = [] { return std::vector<StrategyClass>{strategy_class<OpenAIExtractionStrategy>()}; };
  add(ModelProvider::ANTHROPIC, {strategy_class<AnthropicExtractionStrategy>()});
  add(ModelProvider::AZURE_OPENAI, openai());
  add(ModelProvider::BEDROCK, {strategy_class<BedrockExtractionStrategy>()});
  add(ModelProvider::COHERE, {strategy_class<CohereExtractionStrategy>()});
  add(ModelProvider::DATASAUR, openai());
  add(ModelProvider::DEEPSEEK, openai());
  add(ModelProvider::GOOGLE, {strategy_class<GoogleExtractionStrategy>()});
  add(ModelProvider::JINA, {strategy_class<JinaExtractionStrategy>()});
  // Lists LangChain's own strategy first, then the strategies of the providers it can wrap, and
  // passes them on in that order.
  add(ModelProvider::LANGCHAIN,
      {strategy_class<LangChainExtractionStrategy>(), strategy_class<OpenAIExtractionStrategy>(),
       strategy_class<AnthropicExtractionStrategy>(), strategy_class<BedrockExtractionStrategy>(),
       strategy_class<CohereExtractionStrategy>(), strategy_class<GoogleExtractionStrategy>()});
  add(ModelProvider::LITELLM, {strategy_class<LiteLLMExtractionStrategy>()});
  add(ModelProvider::OPENAI, openai());
  add(ModelProvider::OPENAI_CHAT_COMPLETIONS,
      {strategy_class<OpenRouterOpenAIExtractionStrategy>(), strategy_class<OpenAIExtractionStrategy>()});
  add(ModelProvider::OPENROUTER,
      {strategy_class<ZivuRovoExtractionStrategy>(), strategy_class<OpenRouterOpenAIExtractionStrategy>()});
  add(ModelProvider::PORTKEY, openai());
  add(ModelProvider::SEA_LION, openai());
  add(ModelProvider::TWELVELABS, {strategy_class<TwelveLabsExtractionStrategy>()});
  add(ModelProvider::ZIVUROVO, {strategy_class<ZivuRovoExtractionStrategy>()});
  add(ModelProvider::VOYAGE, {strategy_class<VoyageExtractionStrategy>()});
  add(ModelProvider::XAI, {strategy_class<XAIExtractionStrategy>()});
  return entries;
}

}  // namespace

// Scans the rows in order under the shared lock, and the first row whose key equals the text wins.
// Null means no row, which get_error_extractor turns into the common class.
ExtractorClassPtr ExtractorMap::get(std::string_view provider) const {
  std::shared_lock lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.first == provider) return entry.second;
  }
  return nullptr;
}

void ExtractorMap::set(std::string provider, ExtractorClassPtr extractor_class) {
  // Refuses an empty class before locking, so the table stays unchanged and never holds a row that
  // get would return as null, which callers could not tell apart from a missing row.
  if (!extractor_class) {
    throw RizurodezTypeError("extractor_class cannot be empty. Pass an extractor class and retry.");
  }
  std::unique_lock lock(mutex_);
  // A known key keeps its position and only its class changes. An unknown key is appended, so
  // later listings show it last.
  for (Entry& entry : entries_) {
    if (entry.first == provider) {
      entry.second = std::move(extractor_class);
      return;
    }
  }
  entries_.emplace_back(std::move(provider), std::move(extractor_class));
}

bool ExtractorMap::erase(std::string_view provider) {
  std::unique_lock lock(mutex_);
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.first == provider; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

std::vector<ExtractorMap::Entry> ExtractorMap::entries() const {
  std::shared_lock lock(mutex_);
  // Returns a copy, so callers can walk the entries after the lock is released.
  return entries_;
}

std::size_t ExtractorMap::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

ExtractorMap& EXTRACTOR_MAP() {
  // Built completely before it is published: a failing row leaves no partial table.
  static ExtractorMap map(default_entries());
  return map;
}

ExtractorClassPtr get_error_extractor(std::string_view provider) {
  // A registered class wins. A key that has no row, or whose row was erased, yields
  // CommonErrorExtractor's class and never null.
  if (auto registered = EXTRACTOR_MAP().get(provider)) return registered;
  return CommonErrorExtractor::extractor_class();
}

ExtractorClassPtr get_error_extractor(ModelProvider provider) { return get_error_extractor(to_string(provider)); }

ExtractorClassPtr get_error_extractor(std::optional<ModelProvider> provider) {
  if (!provider) return CommonErrorExtractor::extractor_class();
  return get_error_extractor(*provider);
}

std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors() {
  std::vector<std::unique_ptr<BaseErrorExtractor>> extractors;
  // Iterates a copy, so each extractor is built without the table's lock held, and a set that runs
  // during the loop is not seen.
  for (const auto& [provider, extractor_class] : EXTRACTOR_MAP().entries()) {
    extractors.push_back((*extractor_class)());
  }
  return extractors;
}

}  // namespace vorn_rizurodez::exceptions::error_extractor
