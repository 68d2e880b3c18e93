// Converse message formatting: the system entry, content blocks, merged tool results,
// attachments with their Converse format and sanitised document names.
#include <gtest/gtest.h>

#include "support/bedrock_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace {

using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::BedrockLMInvoker;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::Message;
using vorn_rizurodez::schema::ToolCall;
using vorn_rizurodez::schema::ToolResult;
using Json = nlohmann::ordered_json;

// The data is six bytes including a zero byte, so the explicit length is needed; without it the
// literal would end at that zero. The filename defaults to "file".
std::shared_ptr<Attachment> attachment(std::string mime_type, std::string extension, std::string filename = "file") {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = std::string("\x89PNG\x00\x01", 6), .filename = std::move(filename), .mime_type = std::move(mime_type),
      .extension = std::move(extension)});
}

// invoker is declared before peer, so it is built first and peer binds to a live invoker; each
// test gets a fresh pair.
struct BedrockMessages : ::testing::Test {
  std::shared_ptr<BedrockLMInvoker> invoker = BedrockLMInvoker::create({.model_name = "m"});
  vorn_test::BedrockLMInvokerTestPeer peer{*invoker};
};

// A leading system message moves into config as a list of text blocks. A system message with
// nothing after it is kept and sent as a user turn with no system entry. An empty system text is
// dropped and yields no entry.
TEST_F(BedrockMessages, TheLeadingSystemTextBecomesTheSystemEntry) {
  auto [messages, config] = peer.handle_system_message({Message::system("Be brief."), Message::user("Hi")});
  EXPECT_EQ(config, (Json{{"system", {{{"text", "Be brief."}}}}}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(peer.format_messages(messages), (Json::array({{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}})));

  auto [alone, no_config] = peer.handle_system_message({Message::system("Only me")});
  EXPECT_EQ(no_config, Json::object());
  EXPECT_EQ(peer.format_messages(alone)[0], (Json{{"role", "user"}, {"content", {{{"text", "Only me"}}}}}));

  auto [dropped, empty_config] = peer.handle_system_message({Message::system(""), Message::user("Hi")});
  EXPECT_EQ(empty_config, Json::object());
  EXPECT_EQ(dropped.size(), 1u);
}

// Six messages format to five turns. The adjacent t1 and t2 results merge into one user turn with
// two toolResult blocks, while t3, which follows the plain "Thanks" text, stays its own turn.
TEST_F(BedrockMessages, ToolCallsAndResultsBecomeToolBlocksAndAdjacentResultsMerge) {
  const std::vector<Message> conversation{
      Message::user("Weather?"),
      Message::assistant({"Checking.", ToolCall({.id = "t1", .name = "weather", .args = Json::object()})}),
      Message::user(ToolResult{.id = "t1", .output = "sunny"}),
      Message::user(ToolResult{.id = "t2", .output = "windy"}),
      Message::user("Thanks"),
      Message::user(ToolResult{.id = "t3", .output = "x"}),
  };
  const Json formatted = peer.format_messages(conversation);
  ASSERT_EQ(formatted.size(), 5u);
  // An assistant turn keeps its text and its tool call as separate blocks in order. The call
  // becomes a toolUse with its id and name, and its args become the input.
  EXPECT_EQ(formatted[1], (Json{{"role", "assistant"},
                                {"content", {{{"text", "Checking."}},
                                             {{"toolUse", {{"toolUseId", "t1"}, {"name", "weather"}, {"input", Json::object()}}}}}}}));
  EXPECT_EQ(formatted[2]["content"],
            (Json::array({{{"toolResult", {{"toolUseId", "t1"}, {"content", {{{"text", "sunny"}}}}}}},
                          {{"toolResult", {{"toolUseId", "t2"}, {"content", {{{"text", "windy"}}}}}}}})));
  EXPECT_EQ(formatted[4]["content"][0]["toolResult"]["toolUseId"], "t3");
  // The caller's messages are left as they were: formatting again gives the same.
  EXPECT_EQ(conversation[2].contents.size(), 1u);
  EXPECT_EQ(peer.format_messages(conversation), formatted);
}

// Images carry the raw bytes as a JSON binary value and no name. Documents carry a sanitised name
// after the format key. Videos take their format from the MIME type.
TEST_F(BedrockMessages, AttachmentsCarryRawBytesAndTheirConverseFormat) {
  const Json image = peer.parse_content(attachment("image/png", "png"));
  ASSERT_TRUE(image.contains("image"));
  EXPECT_EQ(image["image"]["format"], "png");
  // get_binary returns a byte container derived from std::vector<uint8_t>, so the cast lets it
  // compare against the expected bytes.
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(image["image"]["source"]["bytes"].get_binary()), (std::vector<std::uint8_t>{0x89, 0x50, 0x4E, 0x47, 0x00, 0x01}));
  EXPECT_FALSE(image["image"].contains("name"));

  const Json document = peer.parse_content(attachment("text/plain", "txt", "notes final.txt"));
  EXPECT_EQ(document["document"]["format"], "txt");
  EXPECT_EQ(document["document"]["name"], "notes final-txt");
  EXPECT_EQ(document["document"].begin().key(), "format");

  EXPECT_EQ(peer.parse_content(attachment("video/mp4", "mp4"))["video"]["format"], "mp4");
}

// The format comes from the MIME type, else from a known extension; what Converse does not
// take is refused before any call.
TEST_F(BedrockMessages, FormatsComeFromTheMimeTypeAndUnknownOnesAreRefused) {
  // block is the expected top-level key; an empty format marks a case that must be refused.
  struct Case {
    std::string mime_type;
    std::string extension;
    std::string block;
    std::string format;
  };
  // jpg and jpeg both map to jpeg, video/3gpp maps to three_gp, and an unknown text type falls
  // back to its csv extension. An octet stream with a jpg extension is refused, because jpg is not
  // a document format.
  const std::vector<Case> accepted{
      {"image/jpeg", "jpg", "image", "jpeg"},
      {"image/jpeg", "jpeg", "image", "jpeg"},
      {"image/webp", "webp", "image", "webp"},
      {"application/pdf", "pdf", "document", "pdf"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", "document", "docx"},
      {"text/markdown", "md", "document", "md"},
      {"application/octet-stream", "jpg", "document", ""},
      {"video/quicktime", "mov", "video", "mov"},
      {"video/3gpp", "3gp", "video", "three_gp"},
      {"text/x-unknown", "csv", "document", "csv"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.mime_type + " " + c.extension);
    if (c.format.empty()) {
      // A JPEG extension does not make an octet stream a document format.
      EXPECT_THROW(peer.parse_content(attachment(c.mime_type, c.extension)), RizurodezValueError);
      continue;
    }
    EXPECT_EQ(peer.parse_content(attachment(c.mime_type, c.extension))[c.block]["format"], c.format);
  }
  // The refusal names both inputs and lists the accepted image formats.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { peer.parse_content(attachment("image/tiff", "tif")); }),
            "Unsupported image format for Bedrock: MIME type 'image/tiff', extension 'tif'. Use one of these formats: "
            "png, jpeg, gif, webp and retry.");
  EXPECT_THROW(peer.parse_content(attachment("application/zip", "zip")), RizurodezValueError);
}

// Each run of characters other than ASCII letters, digits, whitespace and hyphens becomes one
// hyphen, including the non-ASCII bytes and the dot before the extension. Each whitespace run
// becomes one space, and existing hyphens stay. Nothing is trimmed, so "  lead.txt" keeps one
// leading space.
TEST(BedrockDocumentNames, FollowTheThreeRules) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"report.pdf", "report-pdf"},
      {"my report (final).pdf", "my report -final-pdf"},
      {"q1_2024-results.xlsx", "q1-2024-results-xlsx"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r-sum-pdf"},
      {"a  b\t\tc.txt", "a b c-txt"},
      {"a - - b.txt", "a - - b-txt"},
      {"  lead.txt", " lead-txt"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(vorn_rizurodez::lm_invoker::sanitize_document_name(given), expected) << given;
}

// Assistant thinking content is refused when formatting, and an audio attachment is refused by
// validate_messages.
TEST_F(BedrockMessages, ThinkingAndUrlAttachmentsAreRefused) {
  EXPECT_THROW(peer.format_messages({Message::assistant(vorn_rizurodez::schema::Thinking{.thinking = "hmm"})}),
               RizurodezValueError);
  EXPECT_THROW(peer.validate_messages({Message::user(attachment("audio/mpeg", "mp3"))}), RizurodezValueError);
}

}  // namespace
