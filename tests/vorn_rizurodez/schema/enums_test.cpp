/*
 * Checks the lookup rules, text values and member order of the schema enumerations through
 * pystyle::enum_traits. from_value matches a member's value text exactly, from_name matches its
 * identifier, and to_string gives the value. Most enumerations use the lower-cased name as the
 * value. TruncateSide keeps its upper-case names, and ModelProvider also writes underscores as
 * hyphens.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::schema {
namespace {

using pystyle::enum_traits;

// Collects the value text of each member in the order members() yields them.
template <class E>
std::vector<std::string> values_of() {
  std::vector<std::string> values;
  for (E member : enum_traits<E>::members()) values.emplace_back(to_string(member));
  return values;
}

TEST(Enumerations, LookupByValueIsExactAndByNameFindsTheMember) {
  // "AUDIO" is the member's name, not its value "audio", so lookup by value fails while lookup by
  // name succeeds.
  EXPECT_FALSE(enum_traits<AttachmentType>::from_value("AUDIO"));
  EXPECT_EQ(enum_traits<AttachmentType>::from_name("AUDIO"), AttachmentType::AUDIO);
  EXPECT_EQ(to_string(AttachmentType::AUDIO), "audio");

  // TruncateSide values are the upper-case names themselves, so the lower-case text is rejected.
  // enum_from_value throws std::invalid_argument where from_value returns an empty result.
  EXPECT_EQ(enum_traits<TruncateSide>::from_value("RIGHT"), TruncateSide::RIGHT);
  EXPECT_FALSE(enum_traits<TruncateSide>::from_value("right"));
  EXPECT_THROW(pystyle::enum_from_value<TruncateSide>("right"), std::invalid_argument);
  EXPECT_EQ(to_string(TruncateSide::LEFT), "LEFT");
  // Lookup by name is case-sensitive as well: the member name is USER, not "user".
  EXPECT_FALSE(enum_traits<MessageRole>::from_name("user"));

  // Only the single-"l" spelling "canceling" is accepted.
  EXPECT_EQ(enum_traits<BatchStatus>::from_value("canceling"), BatchStatus::CANCELING);
  EXPECT_FALSE(enum_traits<BatchStatus>::from_value("cancelling"));
}

// Members of different enumerations that share a value give the same text, and a member compares
// equal to its value string.
TEST(Enumerations, MembersSharingAValueCompareEqualAsText) {
  EXPECT_TRUE(InputTransformerType::IDENTITY == "identity");
  EXPECT_EQ(to_string(InputTransformerType::IDENTITY), to_string(OutputTransformerType::IDENTITY));
  EXPECT_EQ(to_string(NativeToolType::WEB_SEARCH), to_string(ActivityType::WEB_SEARCH));
  EXPECT_EQ(to_string(LMOutputType::MCP_CALL), to_string(ActivityType::MCP_CALL));
}

TEST(Enumerations, IterationFollowsDeclarationOrder) {
  const std::vector<std::string> output_types = {"text",     "structured", "attachment",       "tool_call",
                                                 "thinking", "citation",   "code_exec_result", "mcp_call"};
  EXPECT_EQ(values_of<LMOutputType>(), output_types);
  EXPECT_EQ(values_of<BatchStatus>(),
            (std::vector<std::string>{"in_progress", "finished", "failed", "canceling", "expired", "unknown"}));
  EXPECT_EQ(values_of<ClientLifecycle>(), (std::vector<std::string>{"ephemeral", "persistent"}));
}

TEST(Enumerations, ValuesAreLowerCaseNamesExceptTruncateSide) {
  // The member type E is taken from the iterator of whatever members() returns, so one lambda
  // serves every enumeration. TruncateSide is left out because its values are not lower-cased.
  auto check = [](auto members) {
    using E = typename decltype(members)::iterator::value_type;
    for (E member : members) {
      std::string expected(enum_traits<E>::name(member));
      // The cast to unsigned char keeps std::tolower defined for bytes above 127.
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(to_string(member), expected) << enum_traits<E>::class_name;
    }
  };
  check(enum_traits<AttachmentType>::members());
  check(enum_traits<BatchStatus>::members());
  check(enum_traits<NativeToolType>::members());
  check(enum_traits<LMOutputType>::members());
  check(enum_traits<DMQuestionType>::members());
  check(enum_traits<InputTransformerType>::members());
  check(enum_traits<OutputTransformerType>::members());
  check(enum_traits<ValidationOutputMode>::members());
  check(enum_traits<OperationType>::members());
  check(enum_traits<ActivityType>::members());
  check(enum_traits<MessageRole>::members());
  check(enum_traits<VectorFuserType>::members());
  check(enum_traits<JinjaEnvType>::members());
  check(enum_traits<WebSearchKey>::members());
  check(enum_traits<ClientLifecycle>::members());
}

// There are 31 providers, and spot checks fix the positions of three of them, so inserting a
// member ahead of them breaks this test.
TEST(ModelProviderEnumeration, ValuesWriteUnderscoresAsHyphensInDeclarationOrder) {
  const auto values = values_of<ModelProvider>();
  ASSERT_EQ(values.size(), 31u);
  EXPECT_EQ(values[2], "vozada");
  EXPECT_EQ(values[18], "portkey");
  EXPECT_EQ(values[19], "openai-chat-completions");
  for (ModelProvider provider : enum_traits<ModelProvider>::members()) {
    std::string expected(enum_traits<ModelProvider>::name(provider));
    // For example, SEA_LION is expected to become "sea-lion": each underscore turns into a hyphen
    // and every other character is lower-cased.
    for (char& c : expected) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(to_string(provider), expected);
  }
  EXPECT_EQ(enum_traits<ModelProvider>::from_value("sea-lion"), ModelProvider::SEA_LION);
  // Lookup by value is exact, so the underscore form and a mixed-case spelling both fail.
  EXPECT_FALSE(enum_traits<ModelProvider>::from_value("sea_lion"));
  EXPECT_FALSE(enum_traits<ModelProvider>::from_value("OpenAI"));
}

}  // namespace
}  // namespace vorn_rizurodez::schema
