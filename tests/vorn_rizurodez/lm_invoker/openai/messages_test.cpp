// The conversation in the Responses request shape: instructions, message items, top-level
// function-call, function-call-output and reasoning items, and attachment parts.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "invoker_fixture.hpp"
#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Peer = vorn_test::OpenAILMInvokerTestPeer;
using schema::Attachment;
using schema::Message;
using schema::Thinking;
using schema::ToolCall;
using schema::ToolResult;

// Builds an inline attachment whose data is always "abc", which appears in the expected parts as
// the base64 text "YWJj". The OpenAI options are attached only when they are not null, so a
// default call carries no provider options.
std::shared_ptr<Attachment> inline_file(std::string mime_type, std::string filename, Json openai_options = nullptr) {
  auto attachment = std::make_shared<Attachment>(
      Attachment::Options{.data = "abc", .filename = std::move(filename), .mime_type = std::move(mime_type)});
  if (!openai_options.is_null()) attachment->with_kwargs(schema::ModelProvider::OPENAI, openai_options);
  return attachment;
}

// The URL counterpart of inline_file: options are attached the same way, and the attachment is
// returned through the base Attachment pointer, so both helpers feed the same case tables.
std::shared_ptr<Attachment> by_url(std::string url, std::string mime_type, Json openai_options = nullptr) {
  auto attachment = std::make_shared<schema::URLAttachment>(
      schema::URLAttachment::Options{.url = std::move(url), .mime_type = std::move(mime_type)});
  if (!openai_options.is_null()) attachment->with_kwargs(schema::ModelProvider::OPENAI, openai_options);
  return attachment;
}

// The invoker has only a model name and never contacts a server. These tests only format messages
// through the test peer.
class OpenAIMessages : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAILMInvoker> invoker = OpenAILMInvoker::create({.model_name = "gpt-5"});

  // Compares the formatted request as compact JSON text, so key order and spacing in the expected
  // strings matter as much as the values.
  std::string formatted(const std::vector<Message>& messages) { return Peer(*invoker).format_messages(messages).dump(); }
};

TEST_F(OpenAIMessages, SystemTextBecomesInstructions) {
  struct Case {
    std::vector<Message> messages;
    std::string config;
    std::string input;
  };
  // Each case pairs the messages with the dumped configuration taken from the system text and the
  // formatted messages left to send. "{}" means no instructions were taken.
  const std::vector<Case> cases{
      {{Message::system("Be brief."), Message::user("Hi")},
       R"({"instructions":"Be brief."})",
       R"([{"role":"user","content":[{"type":"input_text","text":"Hi"}]}])"},
      // A lone system message speaks as the user.
      {{Message::system("Be brief.")}, "{}", R"([{"role":"user","content":[{"type":"input_text","text":"Be brief."}]}])"},
      // An empty system text is dropped and sends nothing.
      {{Message::system(""), Message::user("Hi")}, "{}", R"([{"role":"user","content":[{"type":"input_text","text":"Hi"}]}])"},
      // A system message further down stays where it is.
      {{Message::user("Hi"), Message::system("Later.")},
       "{}",
       R"([{"role":"user","content":[{"type":"input_text","text":"Hi"}]},{"role":"system","content":[{"type":"input_text","text":"Later."}]}])"},
  };
  for (const auto& [messages, config, input] : cases) {
    // Splits a leading system message off into the request configuration; the remaining messages
    // are then formatted on their own.
    auto [to_send, system_config] = Peer(*invoker).handle_system_message(messages);
    EXPECT_EQ(system_config.dump(), config);
    EXPECT_EQ(formatted(to_send), input);
  }
}

TEST_F(OpenAIMessages, ToolCallsResultsAndThinkingStandAsItemsUnlessMixedWithText) {
  ToolCall call({.id = "call_1", .name = "weather", .args = Json{{"city", "Zürich"}, {"days", 2}}});
  // Empty arguments must come out as "{}", as the third case shows.
  ToolCall bare({.id = "call_2", .name = "now", .args = Json::object()});
  struct Case {
    std::vector<Message> messages;
    std::string input;
  };
  // The thinking's type "x" and data "sig" appear nowhere in the expected reasoning item: only its
  // id and the thinking as a summary text are sent.
  const std::vector<Case> cases{
      {{Message::assistant({Thinking{.id = "rs_1", .thinking = "Look it up.", .type = "x", .data = "sig"}, call})},
       R"([{"type":"reasoning","id":"rs_1","summary":[{"text":"Look it up.","type":"summary_text"}]},)"
       R"({"type":"function_call","call_id":"call_1","name":"weather","arguments":"{\"city\": \"Z\\u00fcrich\", \"days\": 2}"}])"},
      {{Message::user({ToolResult{.id = "call_1", .output = "sunny"}, ToolResult{.id = "call_2", .output = "noon"}})},
       R"([{"type":"function_call_output","call_id":"call_1","output":"sunny"},)"
       R"({"type":"function_call_output","call_id":"call_2","output":"noon"}])"},
      // Text around items becomes message items in place: a message's content takes no
      // function call.
      {{Message::assistant({"Checking.", bare, "Done?"})},
       R"([{"role":"assistant","content":[{"type":"output_text","text":"Checking."}]},)"
       R"({"type":"function_call","call_id":"call_2","name":"now","arguments":"{}"},)"
       R"({"role":"assistant","content":[{"type":"output_text","text":"Done?"}]}])"},
      // Thinkings with one id are not merged; an empty id is sent as it is.
      {{Message::assistant({Thinking{.thinking = "a"}, Thinking{.thinking = "b"}})},
       R"([{"type":"reasoning","id":"","summary":[{"text":"a","type":"summary_text"}]},)"
       R"({"type":"reasoning","id":"","summary":[{"text":"b","type":"summary_text"}]}])"},
  };
  for (const auto& [messages, input] : cases) EXPECT_EQ(formatted(messages), input);
}

TEST_F(OpenAIMessages, AttachmentPartsFollowTheirKind) {
  auto uploaded = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "file-1", .filename = "notes.pdf", .mime_type = "application/pdf"});
  // The expected part for this upload is only its type and file_id, so its "detail" option does
  // not reach the request.
  uploaded->with_kwargs(schema::ModelProvider::OPENAI, {{"detail", "high"}});
  struct Case {
    std::shared_ptr<Attachment> attachment;
    std::string part;
  };
  // A URL image with no options gets "detail":"auto". An octet-stream URL becomes an input_file
  // with file_url. Inline PDF and plain text both become input_file parts with a data URL and the
  // filename.
  const std::vector<Case> cases{
      {inline_file("image/png", "a.png", {{"detail", "high"}}),
       R"({"detail":"high","type":"input_image","image_url":"data:image/png;base64,YWJj"})"},
      // The fixed keys win and keep the option's place.
      {inline_file("image/png", "a.png", {{"type", "other"}, {"x", 1}}),
       R"({"type":"input_image","x":1,"image_url":"data:image/png;base64,YWJj"})"},
      {inline_file("application/pdf", "a.pdf"),
       R"({"type":"input_file","file_data":"data:application/pdf;base64,YWJj","filename":"a.pdf"})"},
      {inline_file("text/plain", "a.txt"),
       R"({"type":"input_file","file_data":"data:text/plain;base64,YWJj","filename":"a.txt"})"},
      {uploaded, R"({"type":"input_file","file_id":"file-1"})"},
      {by_url("https://example.com/cat.jpg", "image/jpeg"),
       R"({"detail":"auto","type":"input_image","image_url":"https://example.com/cat.jpg"})"},
      {by_url("https://example.com/cat.jpg", "image/jpeg", {{"detail", "low"}}),
       R"({"detail":"low","type":"input_image","image_url":"https://example.com/cat.jpg"})"},
      {by_url("https://example.com/blob", "application/octet-stream"),
       R"({"type":"input_file","file_url":"https://example.com/blob"})"},
  };
  for (const auto& [attachment, part] : cases) {
    // Every attachment follows a "See:" text part in one user message, so only the attachment's
    // own part differs between cases.
    EXPECT_EQ(formatted({Message::user({"See:", attachment})}),
              R"([{"role":"user","content":[{"type":"input_text","text":"See:"},)" + part + "]}]");
  }
}

TEST_F(OpenAIMessages, EmptyInlineAttachmentIsRefused) {
  auto empty = std::make_shared<Attachment>(Attachment::Options{.data = "", .filename = "a.png", .mime_type = "image/png"});
  // Empty inline data is refused while formatting, before any request is built.
  EXPECT_THROW(Peer(*invoker).format_messages({Message::user({"x", empty})}), exceptions::RizurodezValueError);
}

TEST(OpenAIMessagesOnTheWire, RequestCarriesModelInputStreamAndInstructions) {
  vorn_test::ResponsesServer server;
  auto invoker = server.invoker({.model_name = "gpt-wire"});
  // Uses the message-list overload: the system text must leave the input and come back as
  // instructions after "stream".
  auto output = vorn_test::run(invoker->invoke(std::vector<Message>{Message::system("Be brief."), Message::user("Hi")}));
  EXPECT_FALSE(output.outputs.empty());

  auto request = server.server.last_request();
  EXPECT_EQ(request.path, "/v1/responses");
  // The recorded header is looked up by its lower-case name.
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + vorn_test::kTestKey);
  EXPECT_EQ(request.json().dump(),
            R"({"model":"gpt-wire","input":[{"role":"user","content":[{"type":"input_text","text":"Hi"}]}],)"
            R"("stream":false,"instructions":"Be brief."})");
}

TEST(OpenAIMessagesOnTheWire, AudioAndVideoAreRefusedBeforeAnyRequest) {
  vorn_test::ResponsesServer server;
  auto invoker = server.invoker();
  for (const char* mime_type : {"audio/wav", "video/mp4"}) {
    // Each media type is tried both inline and by URL, and both are refused with the package's
    // value error.
    auto attachment = inline_file(mime_type, "clip");
    EXPECT_THROW(vorn_test::run(invoker->invoke(std::vector<Message>{Message::user({"Listen", attachment})})),
                 exceptions::RizurodezValueError);
    auto linked = by_url("https://example.com/clip", mime_type);
    EXPECT_THROW(vorn_test::run(invoker->invoke(std::vector<Message>{Message::user({"Listen", linked})})),
                 exceptions::RizurodezValueError);
  }
  // No request reached the server, so the refusal happens before anything is sent.
  EXPECT_TRUE(server.server.requests().empty());
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
