// Every message pattern of every provider strategy: a text it matches, a text it does not, and
// the matching text placed after a line break, which it must not reach.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pystyle/regex.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

// One conformance entry per table pattern. pattern must equal the table row's text exactly, since
// lookup is by string equality. An empty matching text marks a pattern shared with another table:
// it is skipped in the lookup and only keeps the pattern in the checked list.
struct PatternCase {
  std::string pattern;
  std::string matching;
  std::string not_matching;
};

// The strategies are function statics, so the table pointers handed back stay valid after the
// function returns, and the tables are built once however often this is called.
std::vector<std::pair<std::string, const PatternTable*>> all_tables() {
  static const OpenAIExtractionStrategy openai;
  static const AnthropicExtractionStrategy anthropic;
  static const GoogleExtractionStrategy google;
  static const BedrockExtractionStrategy bedrock;
  static const ZivuRovoExtractionStrategy zivurovo;
  static const CohereExtractionStrategy cohere;
  static const TwelveLabsExtractionStrategy twelvelabs;
  static const VoyageExtractionStrategy voyage;
  // Each label is joined to the pattern in trace output, so a failure names its provider.
  return {{"openai", &openai.message_pattern_mapping()},         {"anthropic", &anthropic.message_pattern_mapping()},
          {"google", &google.message_pattern_mapping()},         {"bedrock", &bedrock.message_pattern_mapping()},
          {"zivurovo", &zivurovo.message_pattern_mapping()},     {"cohere", &cohere.message_pattern_mapping()},
          {"twelvelabs", &twelvelabs.message_pattern_mapping()}, {"voyage", &voyage.message_pattern_mapping()}};
}

// Built once and returned by reference. The order follows the tables, but the lookup does not rely
// on it.
const std::vector<PatternCase>& pattern_cases() {
  static const std::vector<PatternCase> cases{
      // OpenAI family, in table order.
      {R"((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)", "Incorrect API key provided: sk-***",
       "The API key is fine"},
      {R"((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)",
       "Request unauthorized", "Authentication succeeded"},
      {R"((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)", "Access token expired",
       "Access token refreshed"},
      {R"((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)", "This model's maximum context length is 8192 tokens.",
       "maximum context length unknown"},
      {R"((?i).*maximum\s+context\s+length.*requested.*tokens.*)", "Maximum context length exceeded: requested 9000 tokens",
       "maximum context length reached"},
      {R"((?i).*billing hard limit has been reached.*)", "Billing hard limit has been reached", "Billing limit is near"},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)",
       "You exceeded your current quota, please check your plan and billing details.",
       "Check your plan and billing details: you exceeded your current quota"},
      {R"((?i).*\benforced spend limit\b.*)", "Enforced spend limit hit", "Enforced spending limits"},
      {R"((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)", "Spend cap was reached", "Spend cap is near"},
      {R"((?i).*\binsufficient balance\b.*)", "Insufficient balance on account", "Balance insufficient"},
      {R"((?i).*\binsufficient credits\b.*)", "Insufficient credits", "Credits are insufficient"},
      {R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)", "Rate limit exceeded", "Rate limit information"},
      {R"((?i).*rate\s*limit.*not\s*set.*)", "Rate limit not set for model", "Rate limit set to 10"},
      {R"((?i).*exceeded.*(current )?quota.*)", "You exceeded the quota", "Quota was exceeded"},
      {R"((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)",
       "Account usage limit for your tier", "Account limit"},
      {R"((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)", "You are being rate-limited", "Generate limits"},
      {R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)", "Too many tokens per minute", "Tokens per day exceeded"},
      {R"((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)",
       "Your input exceeds the context window", "The context is fine"},
      {R"((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)",
       "Requested 9000 tokens, max 8192 tokens", "Requested 9000 tokens, max 8192 tokens per minute"},
      {R"((?i).*no\s+healthy\s+upstream.*)", "no healthy upstream", "upstream is healthy"},
      {R"((?i).*no endpoints found.*removed during routing.*)",
       "No endpoints found that support tools; some were removed during routing", "No endpoints found"},
      // Anthropic.
      {R"(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)",
       "prompt is too long: 210000 tokens > 200000 maximum", "prompt is too long"},
      {R"(.*credit balance is too low.*)", "Your Credit Balance is too low", "credit balance is fine"},
      // Google.
      {R"(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)", "Request exceeds the limit:100bytes",
       "payload is small"},
      {R"(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)",
       "The input token count (1200000) exceeds the maximum number of tokens allowed",
       "The input token count exceeds the maximum number of tokens allowed"},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)", "", ""},  // shared with the OpenAI table
      // Bedrock.
      {R"(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)",
       "1 schema violation found, expected maxLength: 100, actual: 250", "expected maxLength: 100"},
      {R"(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)", "prompt exceeded the limit",
       "prompt exceeded."},
      {R"(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)",
       "model 'x' is invalid", "invalid modelId"},
      // ZivuRovo.
      {".*max_tokens_exceeded", "Upstream: MAX_TOKENS_EXCEEDED", "max tokens exceeded"},
      // Cohere.
      {R"(.*(input.*too\s+long|text.*too\s+long).*)", "INPUT IS TOO LONG", "input is long"},
      {R"(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)", "prompt exceeds maximum context", "maximum tokens"},
      // TwelveLabs.
      {R"(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)", "input exceeds the maximum length", "input is short"},
      {R"(.*(text|input).*(token\s+length).*(less\s+than).*)", "text token length must be less than 77",
       "text token length is 77"},
      // Voyage.
      {R"(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)", "Request exceeds token limit", "Batch Token Limit exceeded"},
  };
  return cases;
}

// Every row of every table must compile, must match its matching text, must refuse its other text,
// and must refuse the matching text placed after a line break, so a match never reaches a later
// line. Plain patterns such as ".*max_tokens_exceeded" must match "MAX_TOKENS_EXCEEDED", so case
// is ignored even without (?i).
TEST(MessagePatterns, MatchAnchoredOnTheFirstLineIgnoringCase) {
  // Patterns seen in some table, kept for the reverse check at the end.
  std::set<std::string> checked;
  for (const auto& [provider, table] : all_tables()) {
    for (const PatternTable::Row& row : table->rows()) {
      SCOPED_TRACE(provider + ": " + row.pattern);
      // ASSERT returns from the whole test, so one pattern that does not compile stops the checks
      // for all later rows.
      ASSERT_NE(row.compiled, nullptr) << "the pattern does not compile";
      // The last entry with this pattern and a non-empty matching text wins. For the shared quota
      // pattern this finds the OpenAI texts, so the Google placeholder with empty texts is never
      // used as a case.
      const PatternCase* found = nullptr;
      for (const PatternCase& test_case : pattern_cases()) {
        if (test_case.pattern == row.pattern && !test_case.matching.empty()) found = &test_case;
      }
      ASSERT_NE(found, nullptr) << "no conformance texts for this pattern";
      EXPECT_TRUE(row.compiled->match(found->matching)) << found->matching;
      // Not-matching texts are near misses: "Quota was exceeded" has the words of the quota
      // pattern in the wrong order.
      EXPECT_FALSE(row.compiled->match(found->not_matching)) << found->not_matching;
      // Example: "Call failed.\nRate limit exceeded" must not match the rate-limit pattern,
      // because its first line holds neither phrase.
      const std::string after_break = "Call failed.\n" + found->matching;
      EXPECT_FALSE(row.compiled->match(after_break)) << "reached past a line break";
      // Recorded even when an expectation above failed, so the reverse check only flags entries
      // whose pattern no table has.
      checked.insert(row.pattern);
    }
  }
  // Every listed pattern belongs to some table: a stale entry here means a table lost a row.
  for (const PatternCase& test_case : pattern_cases()) EXPECT_TRUE(checked.contains(test_case.pattern)) << test_case.pattern;
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::extractor_strategy
