/*
 * Checks HistoryFormatter.format_history, which returns a new list of turns from a message
 * history. Each text content of a user or assistant turn is wrapped in that role's prefix and
 * suffix. Attachments and tool calls pass through, and system turns are copied unchanged with
 * their metadata. Other formatted turns get empty metadata, and the input history is left as it
 * was. The last test checks reading the formatter from a JSON configuration map.
 */
#include "vorn_rizurodez/schema/formatter.hpp"

#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

// Each call returns a new shared attachment, so a test can compare pointers to show that the same
// object was passed through.
std::shared_ptr<Attachment> attachment() {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = "%PDF", .filename = "a.pdf", .mime_type = "application/pdf", .extension = "pdf"});
}

// Each role gets distinct markers so the tests can tell which role's prefix and suffix were
// applied.
const HistoryFormatter kTagged{.prefix_user_message = "[U]",
                               .suffix_user_message = "[/U]",
                               .prefix_assistant_message = "[A]",
                               .suffix_assistant_message = "[/A]"};

TEST(HistoryFormatter, WrapsEachTextOfATurnAndPassesOtherContents) {
  auto file = attachment();
  const std::vector<Message> history = {Message::user(std::vector<MessageContent>{"T1", file, "T2"})};

  // Each text in the turn is wrapped separately; the attachment between the texts keeps its place
  // and its pointer.
  auto formatted = kTagged.format_history(history);

  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0].role, MessageRole::USER);
  ASSERT_EQ(formatted[0].contents.size(), 3u);
  EXPECT_EQ(std::get<std::string>(formatted[0].contents[0]), "[U]T1[/U]");
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(formatted[0].contents[1]), file);
  EXPECT_EQ(std::get<std::string>(formatted[0].contents[2]), "[U]T2[/U]");
}

// The system turn equals the original including its metadata. The assistant turn with no contents
// stays empty rather than gaining bare markers.
TEST(HistoryFormatter, EachRoleUsesItsOwnTextsAndSystemTurnsStayInPlace) {
  ToolCall call({.id = "c1", .name = "lookup"});
  const std::vector<Message> history = {
      Message::user("question"),
      Message::system("rules", Json{{"keep", true}}),
      Message::assistant(std::vector<MessageContent>{"answer", call}),
      Message::assistant(std::vector<MessageContent>{}),
  };

  auto formatted = kTagged.format_history(history);

  ASSERT_EQ(formatted.size(), 4u);
  EXPECT_EQ(std::get<std::string>(formatted[0].contents[0]), "[U]question[/U]");
  EXPECT_EQ(formatted[1], history[1]);
  EXPECT_EQ(formatted[1].metadata, (Json{{"keep", true}}));
  EXPECT_EQ(formatted[2].role, MessageRole::ASSISTANT);
  EXPECT_EQ(std::get<std::string>(formatted[2].contents[0]), "[A]answer[/A]");
  EXPECT_EQ(std::get<ToolCall>(formatted[2].contents[1]), call);
  EXPECT_EQ(formatted[3].role, MessageRole::ASSISTANT);
  EXPECT_TRUE(formatted[3].contents.empty());
}

// The default formatter has empty affixes, so contents come back equal while metadata is still
// cleared. The comparison with the copy taken before the call shows the input was not changed.
TEST(HistoryFormatter, FormattedTurnsDropMetadataAndLeaveTheInputAlone) {
  const std::vector<Message> history = {Message::user("hi", Json{{"turn", 1}}),
                                        Message::assistant("hello", Json{{"turn", 2}})};
  const auto before = history;

  auto plain = HistoryFormatter{}.format_history(history);

  EXPECT_EQ(history, before);
  ASSERT_EQ(plain.size(), 2u);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].contents, history[i].contents);
    EXPECT_EQ(plain[i].metadata, Json::object());
  }
  EXPECT_TRUE(kTagged.format_history({}).empty());
}

// Keys the formatter does not know are ignored, fields that are absent keep their defaults, and
// the JSON form converts back to an equal formatter. A field that is not text raises
// ValidationError.
TEST(HistoryFormatter, ReadsItsFieldsFromAConfigurationMap) {
  auto formatter = Json{{"prefix_user_message", "U:"}, {"suffix_assistant_message", "!"}, {"unrelated", 1}}
                       .get<HistoryFormatter>();
  EXPECT_EQ(formatter, (HistoryFormatter{.prefix_user_message = "U:", .suffix_assistant_message = "!"}));
  EXPECT_EQ(Json(formatter).get<HistoryFormatter>(), formatter);
  const Json not_text = {{"prefix_user_message", 3}};
  EXPECT_THROW((void)not_text.get<HistoryFormatter>(), ValidationError);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
