// Model-name catalogues: plain entries read as their names; deprecated entries read the
// same and warn once per qualified name until the warnings are reset.

#include <gtest/gtest.h>

#include <string>

#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/model.hpp"

namespace {

using vorn_core::LogLevel;
using namespace vorn_rizurodez::model;

// Fixture that clears the remembered warnings before and after each test, so a name warned about
// in one test still warns in the next.
class DeprecatedModels : public ::testing::Test {
 protected:
  void SetUp() override { Deprecated::reset_warnings(); }
  void TearDown() override { Deprecated::reset_warnings(); }
  // Collects log records while the fixture lives; tests read them back by level and, optionally,
  // by logger name.
  vorn_test::LogCapture logs;
};

// Copying a deprecated entry into a std::string reads its name and warns; the second copy of the
// same entry adds nothing, so exactly one message is expected here.
TEST_F(DeprecatedModels, FirstReadWarnsOnceWithTheReasonLaterReadsAreSilent) {
  const std::string first = AnthropicLM::CLAUDE_OPUS_4_1;
  const std::string second = AnthropicLM::CLAUDE_OPUS_4_1;
  EXPECT_EQ(first, "claude-opus-4-1");
  EXPECT_EQ(second, "claude-opus-4-1");
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "vorn_rizurodez.model.lm.anthropic_lm"),
            std::vector<std::string>{"Model constant 'AnthropicLM.CLAUDE_OPUS_4_1' (claude-opus-4-1) is deprecated. "
                                     "Retired August 01, 2026."});

  // Another entry warns on its own; the field itself is read without a warning.
  EXPECT_EQ(AnthropicLM::CLAUDE_OPUS_4.value(), "claude-opus-4-0");
  // Still one warning: calling value() returned the name without logging.
  EXPECT_EQ(logs.messages(LogLevel::WARNING).size(), 1u);
  // Converting to string_view is a read, so this second entry warns under its own qualified name;
  // the total becomes two and back() is the newest message.
  EXPECT_EQ(std::string_view(AnthropicLM::CLAUDE_OPUS_4), "claude-opus-4-0");
  EXPECT_EQ(logs.messages(LogLevel::WARNING).back(),
            "Model constant 'AnthropicLM.CLAUDE_OPUS_4' (claude-opus-4-0) is deprecated. Retired June 15, 2026.");

  // After a reset the same name warns again, but only once across two get() calls; clearing the
  // logs first makes the count start from zero.
  Deprecated::reset_warnings();
  logs.clear();
  (void)AnthropicLM::CLAUDE_OPUS_4_1.get();
  (void)AnthropicLM::CLAUDE_OPUS_4_1.get();
  EXPECT_EQ(logs.messages(LogLevel::WARNING).size(), 1u);
}

// The remembered set is keyed by qualified name, not by the model string, so two entries holding
// the same model name both warn.
TEST_F(DeprecatedModels, WarningsAreKeptPerNameNotPerModel) {
  // Two entries of one model name each warn once.
  const std::string first = GoogleEM::GEMINI_EMBEDDING_2;
  const std::string second = GoogleEM::GEMINI_EMBEDDING_2_PREVIEW;
  // Equal model strings, yet both reads above warned, one per qualified name.
  EXPECT_EQ(first, second);
  (void)GoogleEM::GEMINI_EMBEDDING_2.get();
  // The extra get() on an already-warned entry adds nothing, so the two messages are the two first
  // reads, in read order.
  const auto warnings = logs.messages(LogLevel::WARNING, "vorn_rizurodez.model.em.google_em");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Model constant 'GoogleEM.GEMINI_EMBEDDING_2' (gemini-embedding-2-preview) is deprecated. Superseded by "
            "gemini-embedding-001.");
  // Only the qualified name is checked in the second message.
  EXPECT_NE(warnings[1].find("'GoogleEM.GEMINI_EMBEDDING_2_PREVIEW'"), std::string::npos);
}

// reason() text from each factory, and an entry built directly instead of taken from a catalogue.
TEST_F(DeprecatedModels, ReasonsAndUnboundEntries) {
  using std::chrono::year;
  // Retired reasons spell out the month name and pad the day to two digits.
  EXPECT_EQ(Deprecated::retired("m", year(2025) / 3 / 5).reason(), "Retired March 05, 2025.");
  EXPECT_EQ(Deprecated::retired("m", year(2024) / 12 / 31).reason(), "Retired December 31, 2024.");
  // preview and superseded build the same reason text from the same arguments.
  EXPECT_EQ(Deprecated::preview("m", "n").reason(), Deprecated::superseded("m", "n").reason());
  EXPECT_EQ(Deprecated::superseded("m", "n").reason(), "Superseded by n.");

  // Never bound: no name, every read warns, nothing is remembered.
  const Deprecated loose("loose-model", "Superseded by x.");
  // An entry that was never bound has an empty name, prints as '' in the message and warns on
  // every read, since there is no name to remember.
  EXPECT_EQ(loose.name(), "");
  (void)loose.get();
  (void)loose.get();
  EXPECT_EQ(logs.messages(LogLevel::WARNING),
            (std::vector<std::string>{"Model constant '' (loose-model) is deprecated. Superseded by x.",
                                      "Model constant '' (loose-model) is deprecated. Superseded by x."}));
}

// Plain test, no fixture: plain entries never warn, and the deprecated checks below only call
// name() and reason(), which are not reads.
TEST(ModelCatalogues, EntriesReadAsTheProvidersModelNames) {
  vorn_test::LogCapture logs;
  struct Case {
    std::string_view read;
    std::string_view expected;
  };
  // Each entry is converted to string_view while the array is built, so all reads happen here.
  const Case cases[] = {
      {OpenAILM::GPT_5_6, "gpt-5.6"},
      {GoogleLM::GEMINI_3_1_PRO, "gemini-3.1-pro-preview"},
      {SeaLionLM::QWEN_SEA_LION_V4_32B_IT, "aisingapore/Qwen-SEA-LION-v4-32B-IT"},
      {XAILM::GROK_IMAGINE_IMAGE, "grok-imagine-image"},
      {DeepSeekLM::DEEPSEEK_V4_PRO, "deepseek-v4-pro"},
      {CohereEM::EMBED_ENGLISH_V3_0, "embed-english-v3.0"},
      {TwelveLabsEM::MARENGO_3_0, "marengo3.0"},
      {VoyageEM::VOYAGE_LAW_2, "voyage-law-2"},
      {OpenAIEM::TEXT_EMBEDDING_3_SMALL, "text-embedding-3-small"},
  };
  for (const auto& entry : cases) EXPECT_EQ(entry.read, entry.expected);
  // None of the plain entries logged a warning.
  EXPECT_TRUE(logs.messages(LogLevel::WARNING).empty());

  struct DeprecatedCase {
    // Held by reference so the catalogue constant itself is inspected.
    const Deprecated& entry;
    std::string_view name;
    std::string_view reason;
  };
  const DeprecatedCase deprecated[] = {
      {XAILM::GROK_IMAGINE_IMAGE_PRO_IMAGE, "XAILM.GROK_IMAGINE_IMAGE_PRO_IMAGE", "Superseded by grok-imagine-image."},
      {XAILM::GROK_4_0709, "XAILM.GROK_4_0709", "Superseded by grok-4.5 / grok-4.6."},
      {JinaEM::JINA_EMBEDDINGS_V2_BASE_CODE, "JinaEM.JINA_EMBEDDINGS_V2_BASE_CODE",
       "Superseded by jina-embeddings-v5-text-small."},
      {JinaEM::JINA_COLBERT_V1_EN, "JinaEM.JINA_COLBERT_V1_EN", "Superseded by jina-colbert-v2."},
      {VoyageEM::VOYAGE_CODE_2, "VoyageEM.VOYAGE_CODE_2", "Superseded by voyage-code-3."},
      {OpenAIEM::TEXT_EMBEDDING_ADA_002, "OpenAIEM.TEXT_EMBEDDING_ADA_002", "Superseded by text-embedding-3-small."},
      {GoogleLM::GEMINI_3_FLASH, "GoogleLM.GEMINI_3_FLASH", "Superseded by gemini-3.5-flash."},
      {AnthropicLM::CLAUDE_SONNET_4, "AnthropicLM.CLAUDE_SONNET_4", "Retired June 15, 2026."},
  };
  for (const auto& entry : deprecated) {
    EXPECT_EQ(entry.entry.name(), entry.name);
    // Streaming the name labels which row failed.
    EXPECT_EQ(entry.entry.reason(), entry.reason) << entry.name;
  }
}

}  // namespace
