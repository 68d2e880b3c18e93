// Construction, the built-in request fragment and message formatting of the Anthropic invoker.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic_fixture.hpp"
#include "support/run_coroutine.hpp"
#include "support/anthropic_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"
#include "vorn_rizurodez/lm_invoker/schema/anthropic.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;
using schema::Message;
using schema::NativeTool;
using vorn_test::AnthropicFake;
using vorn_test::AnthropicLMInvokerTestPeer;

// Schema titled "Answer". The schema cases expect that title to become the forced tool's name and
// description, and RefusedConfigurationChangesNothing uses it to trigger the refusal that applies
// when tools are set.
const Json kSchema = Json::parse(R"({"title": "Answer", "type": "object", "properties": {"value": {"type": "integer"}}})");

// Builds a fresh invoker from the options and returns its built-in request fragment as dumped
// text, so each case compares the exact string, key order included.
std::string fragment_of(AnthropicLMInvoker::Options options) {
  auto invoker = AnthropicLMInvoker::create(std::move(options));
  return AnthropicLMInvokerTestPeer(*invoker).builtin_config().dump();
}

TEST(AnthropicConstruction, ClientOptionsCapabilitiesAndDefaults) {
  auto invoker = AnthropicLMInvoker::create({.model_name = "claude-test"});
  // Default client options: no key, a 30 second timeout, and max_retries held at 0.
  EXPECT_EQ(invoker->client_kwargs().dump(), R"({"api_key":null,"timeout":30.0,"max_retries":0})");
  // model_id prefixes the provider to the given name: "claude-test" becomes
  // "anthropic/claude-test".
  EXPECT_EQ(invoker->model_id(), "anthropic/claude-test");
  EXPECT_EQ(invoker->class_name(), "AnthropicLMInvoker");
  EXPECT_EQ(invoker->default_config().dump(), R"({"cache_control":{"type":"ephemeral"}})");
  // Without a caller value, max_tokens 2048 is the configuration every request must carry.
  EXPECT_EQ(invoker->traits().required_config.dump(), R"({"max_tokens":2048})");
  // With no client_config, no client is kept between calls, so asking for one throws this exact
  // message.
  EXPECT_EQ(vorn_test::message_of([&] { invoker->client(); }),
            "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
            "lifecycle and retry.");

  // The model_kwargs timeout of 5.0 replaces the 30.0 default in the client options, while the
  // retry_config timeout of 10.0 stays separate and is read back through retry_config.
  auto tuned = AnthropicLMInvoker::create({.model_name = "claude-test",
                                           .api_key = "k",
                                           .model_kwargs = Json{{"timeout", 5.0}, {"base_url", "http://127.0.0.1:1"}},
                                           .retry_config = vorn_core::RetryConfig{.timeout = 10.0},
                                           .client_config = vorn_test::anthropic_one_shot_config()});
  // The defaults keep their order and take the override in place; the extra base_url key is
  // appended after them.
  EXPECT_EQ(tuned->client_kwargs().dump(),
            R"({"api_key":"k","timeout":5.0,"max_retries":0,"base_url":"http://127.0.0.1:1"})");
  EXPECT_EQ(tuned->retry_config().timeout, 10.0);
  // Unlike the default invoker above, the one given a client_config keeps a client.
  EXPECT_NE(tuned->client(), nullptr);
  // Client options the client cannot take are refused at construction.
  EXPECT_EQ(vorn_test::message_of([] { AnthropicLMInvoker::create({.model_name = "m", .model_kwargs = Json{{"max_retries", 3}}}); }),
            "Invalid client options: Anthropic client option 'max_retries' must be 0: retries belong to the invoker. Fix "
            "`model_kwargs` and retry.");
  // The image_generation native tool is refused when the invoker is built, as a value error.
  EXPECT_THROW(AnthropicLMInvoker::create({.model_name = "m", .tools = {NativeTool::image_generation()}}),
               RizurodezValueError);

  // The operation namespaces are the provider's own, made once.
  EXPECT_EQ(&invoker->batch(), &invoker->batch());
  // Each accessor hands back the Anthropic-specific operations object.
  EXPECT_EQ(invoker->batch().class_name(), "AnthropicBatchOperations");
  EXPECT_EQ(&invoker->file(), &invoker->file());
  EXPECT_EQ(invoker->file().class_name(), "AnthropicFileOperations");
  EXPECT_EQ(&invoker->skill(), &invoker->skill());
  EXPECT_EQ(invoker->skill().class_name(), "AnthropicSkillOperations");
}

// Each case builds its own invoker. The files beta appears in every fragment, even when only a
// model name is given.
TEST(AnthropicRequestFragment, HoldsWhatTheConfigurationAsksFor) {
  struct Case {
    const char* name;
    AnthropicLMInvoker::Options options;
    std::string fragment;
  };
  // weather_record is the exact tools entry the fixture's weather tool is expected to produce.
  const auto weather = vorn_test::anthropic_weather_tool();
  const std::string weather_record =
      R"({"name":"weather","description":"Weather of a city.","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}})";
  std::vector<Case> cases;
  // With nothing configured, the fragment holds only the betas list.
  cases.push_back({"nothing", {.model_name = "m"}, R"({"betas":["files-api-2025-04-14"]})"});
  cases.push_back({"tools", {.model_name = "m", .tools = {weather}},
                   R"({"tools":[)" + weather_record + R"(],"betas":["files-api-2025-04-14"]})"});
  // A response schema becomes a single tool named by the schema's title, with the title also as
  // its description. tool_choice then forces that tool, ahead of the betas.
  cases.push_back({"schema", {.model_name = "m", .response_schema = kSchema},
                   R"({"tools":[{"name":"Answer","description":"Answer","input_schema":)" + kSchema.dump() +
                       R"(}],"tool_choice":{"type":"tool","name":"Answer"},"betas":["files-api-2025-04-14"]})"});
  // With type "enabled" and no budget given, budget_tokens 1024 is filled in. The effort goes to
  // output_config, not into the thinking object.
  cases.push_back({"budgeted thinking with effort",
                   {.model_name = "m",
                    .thinking = schema::ThinkingConfig({.effort = "high", .kwargs = {{"type", "enabled"}}})},
                   R"({"thinking":{"type":"enabled","budget_tokens":1024},"output_config":{"effort":"high"},"betas":["files-api-2025-04-14"]})"});
  // Adaptive thinking keeps the caller's "display" as given and gets no budget.
  cases.push_back({"adaptive thinking keeps the caller's display",
                   {.model_name = "m",
                    .thinking = schema::ThinkingConfig({.kwargs = {{"type", "adaptive"}, {"display", "omitted"}}})},
                   R"({"thinking":{"type":"adaptive","display":"omitted"},"betas":["files-api-2025-04-14"]})"});
  // With thinking disabled, the effort is dropped as well, so the fragment equals the "nothing"
  // case.
  cases.push_back({"effort without thinking",
                   {.model_name = "m", .thinking = schema::ThinkingConfig({.enabled = false, .effort = "low"})},
                   R"({"betas":["files-api-2025-04-14"]})"});
  // When the caller sets no allowed_callers, web_search gets ["direct"].
  cases.push_back({"web search", {.model_name = "m", .tools = {NativeTool::web_search()}},
                   R"({"tools":[{"type":"web_search_20260209","name":"web_search","allowed_callers":["direct"]}],"betas":["files-api-2025-04-14"]})"});
  // A caller-given allowed_callers, even an empty array, replaces the default. Other keys such as
  // max_uses follow in the order given.
  cases.push_back({"web search with its own callers",
                   {.model_name = "m", .tools = {NativeTool::web_search({{"allowed_callers", Json::array()}, {"max_uses", 3}})}},
                   R"({"tools":[{"type":"web_search_20260209","name":"web_search","allowed_callers":[],"max_uses":3}],"betas":["files-api-2025-04-14"]})"});
  // The code interpreter keeps the caller's name "runner", and tools keep the order they were
  // given in. The code-execution beta is appended after the files beta.
  cases.push_back({"code interpreter named by the caller",
                   {.model_name = "m", .tools = {weather, NativeTool::code_interpreter({{"name", "runner"}})}},
                   R"({"tools":[)" + weather_record +
                       R"(,{"type":"code_execution_20250825","name":"runner"}],"betas":["files-api-2025-04-14","code-execution-2025-08-25"]})"});
  // A skill adds a container entry with version "latest" and a code interpreter named
  // "code_execution". It also adds two betas, skills before code-execution. The id " pptx " is
  // kept untrimmed, while an all-whitespace id is refused in the next test.
  cases.push_back({"skill adds a code interpreter",
                   {.model_name = "m", .tools = {NativeTool::skill(std::nullopt, {.skill_id = " pptx ", .type_ = "anthropic"})}},
                   R"({"container":{"skills":[{"type":"anthropic","skill_id":" pptx ","version":"latest"}]},"tools":[{"type":"code_execution_20250825","name":"code_execution"}],"betas":["files-api-2025-04-14","skills-2025-10-02","code-execution-2025-08-25"]})"});
  // The options are moved into fragment_of, so each case is used once. SCOPED_TRACE labels any
  // failure with the case name.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fragment_of(std::move(c.options)), c.fragment);
  }
}

// Building the config more than once must not add a second code interpreter for the same skill.
TEST(AnthropicRequestFragment, SkillsGainOneCodeInterpreterOnce) {
  auto invoker = AnthropicLMInvoker::create(
      {.model_name = "m", .tools = {NativeTool::skill(std::nullopt, {.skill_id = "s1", .type_ = "custom", .version = "3"})}});
  AnthropicLMInvokerTestPeer peer(*invoker);
  peer.build_config();
  // A second build is the step that would duplicate the interpreter if the addition were not
  // guarded.
  peer.build_config();
  // Two native tools: the skill, then the code interpreter added for it.
  ASSERT_EQ(invoker->native_tools().size(), 2u);
  EXPECT_EQ(invoker->native_tools()[1].type, schema::NativeToolType::CODE_INTERPRETER);
  // Only the interpreter appears under tools; the skill itself lives under container.
  EXPECT_EQ(peer.builtin_config()["tools"].size(), 1u);
  // An explicit version "3" takes the place of the "latest" default.
  EXPECT_EQ(peer.builtin_config()["container"]["skills"][0]["version"], "3");
}

// A refused configuration leaves the invoker exactly as it was: fragment and native tools.
TEST(AnthropicRequestFragment, RefusedConfigurationChangesNothing) {
  // Web search alone gives a valid baseline fragment. Every refusal below must leave it unchanged.
  auto invoker = AnthropicLMInvoker::create({.model_name = "m", .tools = {NativeTool::web_search()}});
  AnthropicLMInvokerTestPeer peer(*invoker);
  const std::string before = peer.builtin_config().dump();

  // The response schema is refused because tools are already set.
  EXPECT_EQ(vorn_test::message_of([&] { invoker->set_response_schema(kSchema); }),
            "The `response_schema` parameter is not compatible with `tools` or `thinking`. Remove `response_schema`, or "
            "remove `tools` and `thinking`, then retry.");
  EXPECT_EQ(peer.builtin_config().dump(), before);
  // Clears the schema so that the set_tools cases below fail only on the skill checks.
  invoker->clear_response_schema();

  struct Case {
    NativeTool skill;
    std::string message;
  };
  // Shared tail of every invalid-skill-type message.
  const std::string types = "Must be one of: ['anthropic', 'custom']. Use 'anthropic' for Anthropic-published skills or "
                            "'custom' for your own deployed skills.";
  // Three bad skills: a type with the wrong case, a skill parsed from the bare string "skill" that
  // has no type (reported as None), and an id of only spaces.
  std::vector<Case> cases{
      {NativeTool::skill(std::nullopt, {.skill_id = "s", .type_ = "Custom"}), "Invalid skill type 'Custom'. " + types},
      {NativeTool::from_str_or_dict("skill"), "Invalid skill type None. " + types},
      {NativeTool::skill(std::nullopt, {.skill_id = "   ", .type_ = "anthropic"}),
       "Skill id must be a non-empty value for skill tools. Provide a skill id and retry."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    // web_search is valid, so each refusal comes from the skill. Both the fragment and the native
    // tools must stay as they were.
    EXPECT_EQ(vorn_test::message_of([&] { invoker->set_tools({NativeTool::web_search(), c.skill}); }), c.message);
    EXPECT_EQ(peer.builtin_config().dump(), before);
    // Checks that no code interpreter was added for the refused skill.
    EXPECT_FALSE(peer.has_native_tool(schema::NativeToolType::CODE_INTERPRETER));
  }

  const std::string budget_message =
      "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
      "and retry.";
  // A budget of 1023, one under the minimum, is refused when the invoker is built with enabled
  // thinking.
  EXPECT_EQ(vorn_test::message_of([] {
              AnthropicLMInvoker::create(
                  {.model_name = "m",
                   .thinking = schema::ThinkingConfig({.kwargs = {{"type", "enabled"}, {"budget_tokens", 1023}}})});
            }),
            budget_message);
  // 1024 passes; a budget under adaptive thinking is sent as given.
  EXPECT_NO_THROW(AnthropicLMInvoker::create(
      {.model_name = "m", .thinking = schema::ThinkingConfig({.kwargs = {{"type", "enabled"}, {"budget_tokens", 1024}}})}));
  // Under adaptive thinking the budget of 500 is passed through unchecked, and display defaults to
  // "summarized" when not given.
  EXPECT_EQ(fragment_of({.model_name = "m",
                         .thinking = schema::ThinkingConfig({.kwargs = {{"type", "adaptive"}, {"budget_tokens", 500}}})}),
            R"({"thinking":{"type":"adaptive","budget_tokens":500,"display":"summarized"},"betas":["files-api-2025-04-14"]})");
}

TEST(AnthropicMessages, SystemTextAndContentBlocks) {
  auto invoker = AnthropicLMInvoker::create({.model_name = "m"});
  AnthropicLMInvokerTestPeer peer(*invoker);

  // Returns the remaining messages plus a JSON object that holds the leading system text under
  // "system".
  auto [rest, system] = peer.handle_system_message({Message::system({"Be brief."}), Message::user({"Hi"})});
  EXPECT_EQ(system.dump(), R"({"system":"Be brief."})");
  EXPECT_EQ(peer.format_messages(rest).dump(), R"([{"role":"user","content":[{"type":"text","text":"Hi"}]}])");

  // A system message with nothing after it is sent as a user turn instead, and the system object
  // stays empty.
  auto [alone, no_system] = peer.handle_system_message({Message::system({"Only me"})});
  EXPECT_EQ(no_system.dump(), "{}");
  EXPECT_EQ(peer.format_messages(alone).dump(), R"([{"role":"user","content":[{"type":"text","text":"Only me"}]}])");
  // An empty system text produces no "system" key.
  EXPECT_EQ(peer.handle_system_message({Message::system({""}), Message::user({"Hi"})}).second.dump(), "{}");

  // The length of 16 is passed explicitly because the bytes contain NULs that would end a C string
  // early. No MIME type is given, yet the expected block is an image with media_type image/png.
  auto png = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // An uploaded file marked audio/mpeg is still expected as a document block that refers to it by
  // file_id.
  auto uploaded = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "file_9", .provider = schema::ModelProvider::ANTHROPIC, .mime_type = "audio/mpeg"});
  auto url = std::make_shared<schema::URLAttachment>(
      schema::URLAttachment::Options{.url = "https://example.com/report.pdf", .mime_type = "application/pdf"});
  // One conversation covering each content kind: text, three attachment sources, both thinking
  // kinds, tool use and tool result.
  const Json formatted = peer.format_messages({
      Message::user({"Look", png, uploaded, url}),
      Message::assistant({schema::Thinking{.thinking = "hmm", .type = "thinking", .data = "sig"},
                          schema::Thinking{.type = "redacted_thinking", .data = "opaque"},
                          schema::Thinking{.id = "rs_1", .thinking = "from elsewhere"}, "Calling",
                          schema::ToolCall({.id = "toolu_1", .name = "weather", .args = Json::object()})}),
      Message::user({schema::ToolResult{.id = "toolu_1", .output = "sunny"}}),
  });
  // The thinking entry that carries only an id and text (rs_1) produces no block. The signed
  // thinking takes its signature from data, the redacted one keeps only data, and the tool result
  // becomes a tool_result block in a user turn.
  const Json expected = Json::parse(R"([
    {"role": "user", "content": [
      {"type": "text", "text": "Look"},
      {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgoAAAANSUhEUg=="}},
      {"type": "document", "source": {"type": "file", "file_id": "file_9"}},
      {"type": "document", "source": {"type": "url", "url": "https://example.com/report.pdf"}}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "hmm", "signature": "sig"},
      {"type": "redacted_thinking", "data": "opaque"},
      {"type": "text", "text": "Calling"},
      {"type": "tool_use", "id": "toolu_1", "name": "weather", "input": {}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "sunny"}]}
  ])");
  EXPECT_EQ(formatted, expected);
}

TEST(AnthropicMessages, SystemMessageOutOfPlaceAndBadMimeTypesAreRefused) {
  AnthropicFake fake;
  auto invoker = vorn_test::anthropic_invoker(fake);
  // A system message after a user message is refused with this exact text.
  EXPECT_EQ(vorn_test::message_of([&] {
              vorn_test::run(invoker->invoke(std::vector<Message>{Message::user({"Hi"}), Message::system({"Late"})}));
            }),
            "A system message is only supported as the first message. Move the system message to the start of the "
            "conversation and retry.");
  // The refusal comes before any request reaches the fake server.
  EXPECT_TRUE(fake.message_requests().empty());

  AnthropicLMInvokerTestPeer peer(*invoker);
  // An uploaded attachment with no MIME type cannot be formatted and is a value error.
  auto no_mime = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "file_1", .provider = schema::ModelProvider::ANTHROPIC});
  EXPECT_THROW(peer.format_messages({Message::user({no_mime})}), RizurodezValueError);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
