/*
 * Checks how LMSpanAttributeSetter turns trace content into span attributes. serialize_json writes
 * compact JSON and refuses output over a byte limit, and set_content_attribute writes that text
 * onto a span or logs an error instead of throwing. The format_* helpers build the canonical part
 * objects for tool calls, tool results, attachments, generic parts and code-execution results.
 * Spans and logs are captured in memory through trace_test::RecordedSpan and RecordedLog, so each
 * case reads back exactly what was written.
 */
#include <gtest/gtest.h>

#include "trace_test_support.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace observability = vorn_rizurodez::observability;
namespace schema = vorn_rizurodez::schema;
using observability::LMSpanAttributeSetter;
using observability::LMTraceContentConfig;
using Json = nlohmann::ordered_json;

namespace {

// Serializes with no size limit, so parts can be compared as plain strings.
std::string compact(const Json& value) { return LMSpanAttributeSetter::serialize_json(value); }

// The limit is compared with the UTF-8 byte length: the expected text passes at exactly its size
// and fails one byte short. NaN is written as the bare token NaN, and with no limit a string of
// 100000 x characters comes out with only its two quotes added, 100002 bytes.
TEST(SerializeJson, CompactUtf8AndTheByteLimitCountsBytes) {
  Json content = Json::array({{{"type", "text"}, {"content", "h\xc3\xa9llo"}}});
  const std::string expected = "[{\"type\":\"text\",\"content\":\"h\xc3\xa9llo\"}]";
  EXPECT_EQ(LMSpanAttributeSetter::serialize_json(content), expected);
  EXPECT_EQ(LMSpanAttributeSetter::serialize_json(content, expected.size()), expected);
  try {
    LMSpanAttributeSetter::serialize_json(content, expected.size() - 1);  // é is two bytes
    // Reaching this line means the limit let the text through.
    FAIL() << "expected the size limit to refuse the text";
  } catch (const vorn_rizurodez::exceptions::RizurodezValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or "
                 "raise the size limit, then retry.");
  }
  EXPECT_EQ(LMSpanAttributeSetter::serialize_json(Json::array({1.5, NAN, 2})), "[1.5,NaN,2]");
  EXPECT_EQ(LMSpanAttributeSetter::serialize_json(Json(std::string(100000, 'x'))).size(), 100002u);
}

// In these cases set_content_attribute does not throw; a serialization failure is logged at error
// level with the attribute key, and the span is left without that attribute.
TEST(SetContentAttribute, WritesCompactTextAndLogsInsteadOfFailing) {
  trace_test::RecordedLog log;
  LMSpanAttributeSetter setter(log.logger);
  LMTraceContentConfig config;

  trace_test::RecordedSpan written;
  setter.set_content_attribute(*written.span, "gen_ai.input.messages", config, Json::array({{{"a", 1}}}));
  EXPECT_EQ(written.text("gen_ai.input.messages"), R"([{"a":1}])");

  trace_test::RecordedSpan empty;
  // An empty array writes nothing and logs nothing, so it is skipped rather than treated as a
  // failure.
  setter.set_content_attribute(*empty.span, "gen_ai.input.messages", config, Json::array());
  EXPECT_TRUE(empty.finish().empty());
  EXPECT_TRUE(log.records().empty());

  // A limit of 0 bytes makes any content too large; this produces the first logged error, whose
  // second line carries the exception type and message.
  config.max_attribute_bytes = 0;
  trace_test::RecordedSpan too_large;
  setter.set_content_attribute(*too_large.span, "gen_ai.output.messages", config, Json::array({1}));
  EXPECT_TRUE(too_large.finish().empty());

  // With room to spare, binary data still fails because it has no JSON text form; this produces
  // the second logged error.
  config.max_attribute_bytes = 1000;
  trace_test::RecordedSpan no_json_form;
  setter.set_content_attribute(*no_json_form.span, "gen_ai.tool.definitions", config,
                               Json::array({Json::binary({1, 2})}));
  EXPECT_TRUE(no_json_form.finish().empty());

  // Only two records: the empty array above added none.
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  // rfind with a start position of 0 only matches at the beginning, so this checks that the record
  // starts with the given text.
  EXPECT_EQ(records[0].rfind("error|Failed to serialize optional LM trace content for gen_ai.output.messages.\n"
                             "RizurodezValueError: Serialized trace content exceeds",
                             0),
            0u)
      << records[0];
  EXPECT_EQ(records[1].rfind("error|Failed to serialize optional LM trace content for gen_ai.tool.definitions.", 0), 0u);
}

// A tool call with no args gets an empty arguments object, and its data field does not appear in
// the part. A tool result puts output under response with the type tool_call_response.
TEST(CanonicalParts, ToolCallAndToolResult) {
  EXPECT_EQ(compact(LMSpanAttributeSetter::format_tool_call(schema::ToolCall({.id = "c1", .name = "f", .data = "sig"}))),
            R"({"type":"tool_call","id":"c1","name":"f","arguments":{}})");
  EXPECT_EQ(compact(LMSpanAttributeSetter::format_tool_call(
                schema::ToolCall({.id = "c2", .name = "g", .args = {{"q", {{"n", {1, 2}}}}}}))),
            R"({"type":"tool_call","id":"c2","name":"g","arguments":{"q":{"n":[1,2]}}})");
  EXPECT_EQ(compact(LMSpanAttributeSetter::format_tool_result({.id = "c1", .output = "14 degrees"})),
            R"({"type":"tool_call_response","id":"c1","response":"14 degrees"})");
}

// Modality comes from the MIME type prefix: image, audio and video keep their names even with no
// subtype or with parameters, while other types, upper-case spellings and an empty type fall back
// to document. An empty or absent MIME type is left out of the part. Uploaded attachments become
// file parts with file_id, and URL attachments become uri parts.
TEST(CanonicalParts, AttachmentsByKindAndModality) {
  // Every byte attachment holds the same data, so all blob cases expect the same content string.
  auto bytes = [](std::string mime) {
    return std::make_shared<schema::Attachment>(schema::Attachment::Options{.data = "hi!?", .mime_type = std::move(mime)});
  };
  struct Case {
    std::shared_ptr<schema::Attachment> attachment;
    std::string expected;
  };
  // Built with a URL and then cleared, so the part is made from a URL attachment whose url holds
  // no value; it gets an empty uri.
  auto no_url = std::make_shared<schema::URLAttachment>(schema::URLAttachment::Options{.url = "https://e.com/a"});
  no_url->url = std::nullopt;
  const Case cases[] = {
      {bytes("image/png"), R"({"type":"blob","modality":"image","mime_type":"image/png","content":"aGkhPw=="})"},
      {bytes("application/pdf"), R"({"type":"blob","modality":"document","mime_type":"application/pdf","content":"aGkhPw=="})"},
      {bytes("IMAGE/PNG"), R"({"type":"blob","modality":"document","mime_type":"IMAGE/PNG","content":"aGkhPw=="})"},
      {bytes("audio"), R"({"type":"blob","modality":"audio","mime_type":"audio","content":"aGkhPw=="})"},
      {bytes("video/mp4; codecs=avc1"), R"({"type":"blob","modality":"video","mime_type":"video/mp4; codecs=avc1","content":"aGkhPw=="})"},
      {bytes(""), R"({"type":"blob","modality":"document","content":"aGkhPw=="})"},
      {std::make_shared<schema::UploadedAttachment>(schema::UploadedAttachment::Options{.id = "file-1"}),
       R"({"type":"file","modality":"document","file_id":"file-1"})"},
      {std::make_shared<schema::URLAttachment>(
           schema::URLAttachment::Options{.url = "https://e.com/a.jpg", .mime_type = "image/jpeg"}),
       R"({"type":"uri","modality":"image","mime_type":"image/jpeg","uri":"https://e.com/a.jpg"})"},
      {no_url, R"({"type":"uri","modality":"document","uri":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(LMSpanAttributeSetter::format_attachment(*c.attachment)), c.expected);
}

// An existing type key is overwritten where it stands, so type stays first; without one, type is
// appended after the existing keys, as the ordered_json output shows.
TEST(CanonicalParts, GenericPartKeepsAnExistingTypeInPlace) {
  EXPECT_EQ(compact(LMSpanAttributeSetter::format_generic_part("citation", Json{{"type", "url"}, {"url", "u"}})),
            R"({"type":"citation","url":"u"})");
  EXPECT_EQ(compact(LMSpanAttributeSetter::format_generic_part("mcp_call", Json{{"id", "m"}, {"output", nullptr}})),
            R"({"id":"m","output":null,"type":"mcp_call"})");
}

// Text output entries are kept as they are, while the attachment entry is replaced by the marker
// string <attachment>.
TEST(CanonicalParts, CodeExecResultHidesAttachments) {
  schema::CodeExecResult result{
      .id = "e1", .code = "print(1)", .output = {std::string("1\n"), std::make_shared<schema::Attachment>(schema::Attachment::Options{})}};
  EXPECT_EQ(compact(LMSpanAttributeSetter::format_code_exec_result(result)),
            R"j({"type":"code_exec_result","id":"e1","code":"print(1)","output":["1\n","<attachment>"]})j");
}

}  // namespace
