// The xAI invoker: construction and client parameters, the request fragment, message
// formatting, and calls end to end against the loopback fake (plain, streamed, thinking,
// the tool loop, structured output, native search and code execution, image generation).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/xai_fake.hpp"
#include "support/xai_lm_invoker_test_peer.hpp"
#include "provider_clients/xai/xai_client.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/xai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/xai_operations.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using schema::Message;
using schema::NativeTool;
using vorn_test::XAIFake;
using vorn_test::xai_completion;
using vorn_test::xai_message;
using vorn_test::xai_tool_call;
using vorn_test::xai_usage;

// A function tool that answers "sunny in " followed by the city, or "?" when no city is given. The
// tool-loop test expects this exact text back in the tool message.
vorn_core::Tool xai_weather_tool() {
  return vorn_core::Tool::from_function("get_weather", "Weather of a city.",
                                        Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                        [](Json args) { return Json("sunny in " + args.value("city", std::string("?"))); });
}

// An invoker on the fake, with no retries.
std::shared_ptr<XAILMInvoker> xai_invoker(const XAIFake& fake, XAILMInvoker::Options options = {}) {
  // Defaults fill only what a test leaves unset, so a test can pick another model name or key and
  // keep the rest.
  if (options.model_name.empty()) options.model_name = "grok-test";
  if (!options.api_key) options.api_key = "xai-invoker-key";
  // Any kwargs a test passes are kept and only base_url is overwritten, so every call from these
  // invokers reaches the fake.
  Json kwargs = options.model_kwargs.value_or(Json::object());
  kwargs["base_url"] = fake.base_url();
  options.model_kwargs = kwargs;
  // Without a test's own retry config, retries are off and the timeout is 10.0.
  if (!options.retry_config) options.retry_config = vorn_test::fast_retries(0, 10.0);
  return XAILMInvoker::create(std::move(options));
}

// Call options that route events to the given emitter; the stream tests pass these and then check
// that the request sent has its stream flag set.
InvokeOptions xai_streamed_to(std::shared_ptr<vorn_core::EventEmitter> emitter) {
  InvokeOptions call;
  call.event_emitter = std::move(emitter);
  return call;
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(XAIConstruction, ClientParametersAreACopyWithTimeoutChannelOptionsAndKey) {
  // In both the default case and the kwargs case below, channel_options comes out as this one
  // entry turning gRPC retries off, even where the kwargs give an empty list.
  const Json retries_off = Json::array({Json::array({"grpc.enable_retries", 0})});
  auto plain = XAILMInvoker::create({.model_name = "grok-4.6"});
  // With no retry config and no kwargs, the timeout defaults to 30.0. The model ID is the provider
  // name joined to the model name with a slash.
  EXPECT_EQ(plain->client_params(), (Json{{"timeout", 30.0}, {"channel_options", retries_off}}));
  EXPECT_EQ(plain->model_id(), "xai/grok-4.6");
  EXPECT_EQ(plain->model_provider(), "xai");

  const Json kwargs{{"timeout", 5}, {"channel_options", Json::array()}, {"api_key", "from-kwargs"}};
  // An empty api_key leaves the key from the kwargs in place, while the retry config's timeout of
  // 12.5 overrides the kwargs timeout of 5.
  auto kept = XAILMInvoker::create({.model_name = "grok-4.6", .api_key = "", .model_kwargs = kwargs,
                                    .retry_config = vorn_test::fast_retries(0, 12.5)});
  EXPECT_EQ(kept->client_params(),
            (Json{{"timeout", 12.5}, {"channel_options", retries_off}, {"api_key", "from-kwargs"}}));
  // A non-empty api_key replaces the kwargs key. With no retry config, the timeout goes back to
  // the default 30.0 rather than the kwargs value of 5.
  auto replaced = XAILMInvoker::create({.model_name = "grok-4.6", .api_key = "given", .model_kwargs = kwargs});
  EXPECT_EQ(replaced->client_params()["api_key"], "given");
  EXPECT_EQ(replaced->client_params()["timeout"], 30.0);
  // The caller's map is left as it was.
  EXPECT_EQ(kwargs, (Json{{"timeout", 5}, {"channel_options", Json::array()}, {"api_key", "from-kwargs"}}));

  // A max_retries entry in the kwargs is refused with a value error at construction.
  EXPECT_THROW(XAILMInvoker::create({.model_name = "grok-4.6", .model_kwargs = Json{{"max_retries", 2}}}),
               exceptions::RizurodezValueError);
}

TEST(XAIConstruction, ImageGenerationFollowsTheModelName) {
  // Image generation is switched on only for the image model names; a video model and a chat model
  // leave it off.
  for (const auto& [name, image] : std::vector<std::pair<std::string, bool>>{
           {"grok-imagine-image", true}, {"grok-imagine-image-pro", true}, {"grok-imagine-video", false}, {"grok-4.6", false}}) {
    SCOPED_TRACE(name);
    vorn_test::LogCapture logs;
    auto invoker = XAILMInvoker::create({.model_name = name});
    EXPECT_EQ(invoker->image_generation(), image);
    // An image model gets one native tool added on its own, with a warning that it must be passed
    // through tools. Its request fragment then asks for base64 images, while the other models
    // leave the fragment empty.
    EXPECT_EQ(invoker->native_tools().size(), image ? 1U : 0U);
    EXPECT_EQ(logs.contains(vorn_core::LogLevel::WARNING, "must be passed to the `tools` parameter"), image);
    vorn_test::XAILMInvokerTestPeer peer(*invoker);
    const Json expected = image ? Json{{"image_format", "base64"}} : Json::object();
    EXPECT_EQ(peer.builtin_config(), expected);
  }
}

TEST(XAIConstruction, FileNamespaceIsMadeOnceAndACopyMakesItsOwn) {
  auto invoker = XAILMInvoker::create({.model_name = "grok-4.6"});
  auto& files = invoker->file();
  // The namespace is made once, and each call returns the same reference, bound to its invoker.
  EXPECT_EQ(&files, &invoker->file());
  EXPECT_EQ(files.class_name(), "XAIFileOperations");
  EXPECT_EQ(&static_cast<XAIFileOperations&>(files).invoker(), invoker.get());
  // A shallow copy gets a namespace of its own bound to the copy, so its file operations are tied
  // to the copy and not to the original.
  auto copy = invoker->_shallow_copy();
  EXPECT_NE(&copy->file(), &files);
  EXPECT_EQ(&static_cast<XAIFileOperations&>(copy->file()).invoker(), copy.get());
}

// ---------------------------------------------------------------------------------------
// Request configuration

TEST(XAIConfiguration, FragmentHoldsToolsSearchCodeExecutionAndThinking) {
  // Four tools are given: one function, code execution with a timeout, a web search with
  // search_type x_search, and a plain web search. The thinking config sets effort high but also
  // passes reasoning_effort low in its kwargs.
  auto invoker = XAILMInvoker::create(
      {.model_name = "grok-4",
       .tools = {xai_weather_tool(), NativeTool::code_interpreter({{"timeout", 5}}),
                 NativeTool::web_search({{"search_type", "x_search"}, {"max_results", 3}}), NativeTool::web_search()},
       .thinking = schema::ThinkingConfig({.effort = "high", .kwargs = {{"reasoning_effort", "low"}, {"top_k", 2}}})});
  vorn_test::XAILMInvokerTestPeer peer(*invoker);
  const Json& fragment = peer.builtin_config();
  std::vector<std::string> keys;
  for (const auto& [key, value] : fragment.items()) keys.push_back(key);
  // The keys keep insertion order: tools first, then the thinking keys, then include, which comes
  // from the code interpreter.
  EXPECT_EQ(keys, (std::vector<std::string>{"tools", "reasoning_effort", "top_k", "include"}));
  EXPECT_EQ(fragment["tools"][0],
            (Json{{"type", "function"},
                  {"function", {{"name", "get_weather"}, {"description", "Weather of a city."},
                                {"parameters", xai_weather_tool().input_schema}}}}));
  EXPECT_EQ(fragment["tools"][1], (Json{{"type", "code_execution"}, {"timeout", 5}}));
  // The search_type option becomes the tool's type and is not kept as a field of its own; with no
  // options, a web search is just its type.
  EXPECT_EQ(fragment["tools"][2], (Json{{"type", "x_search"}, {"max_results", 3}}));
  EXPECT_EQ(fragment["tools"][3], (Json{{"type", "web_search"}}));
  // The explicit effort wins over the reasoning_effort kwarg, while other kwargs such as top_k
  // pass through unchanged.
  EXPECT_EQ(fragment["reasoning_effort"], "high");
  EXPECT_EQ(fragment["include"], Json::array({"code_execution_call_output"}));
  // Only function tools are counted as tool names; the native tools are not.
  EXPECT_EQ(invoker->tool_names(), (std::set<std::string>{"get_weather"}));

  // Thinking that is switched off adds nothing to the fragment, even though an effort is set.
  auto quiet = XAILMInvoker::create({.model_name = "grok-4", .thinking = schema::ThinkingConfig({.enabled = false, .effort = "high"})});
  EXPECT_EQ(vorn_test::XAILMInvokerTestPeer(*quiet).builtin_config(), Json::object());
}

TEST(XAIConfiguration, ConflictsAreRefusedAndARefusedSetterChangesNothing) {
  const Json schema{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};
  try {
    // An image model already carries its image tool, so adding a response schema is refused as a
    // clash with tools.
    XAILMInvoker::create({.model_name = "grok-imagine-image", .response_schema = schema});
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_NE(std::string(error.what()).find("not compatible with `tools`"), std::string::npos);
  }
  try {
    // The image tool is refused on a model whose name does not mark it as an image model.
    XAILMInvoker::create({.model_name = "grok-4", .tools = {NativeTool::image_generation()}});
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_NE(std::string(error.what()).find("The model 'grok-4' does not support image generation."), std::string::npos);
  }

  auto with_tools = XAILMInvoker::create({.model_name = "grok-4", .tools = {xai_weather_tool()}});
  vorn_test::XAILMInvokerTestPeer peer(*with_tools);
  const Json fragment = peer.builtin_config();
  // A refused setter must leave the schema unset and the fragment built before the call unchanged.
  EXPECT_THROW(with_tools->set_response_schema(schema), exceptions::RizurodezValueError);
  EXPECT_FALSE(with_tools->response_schema().has_value());
  EXPECT_EQ(peer.builtin_config(), fragment);

  auto with_schema = XAILMInvoker::create({.model_name = "grok-4", .response_schema = schema});
  vorn_test::XAILMInvokerTestPeer schema_peer(*with_schema);
  const Json schema_fragment = schema_peer.builtin_config();
  // A schema on its own becomes a single response_format entry of type json_schema.
  EXPECT_EQ(schema_fragment, (Json{{"response_format", {{"type", "json_schema"}, {"json_schema", {{"schema", schema}}}}}}));
  // The opposite order is refused too, and it leaves the tools, the schema, the fragment and the
  // tool names as they were.
  EXPECT_THROW(with_schema->set_tools({xai_weather_tool()}), exceptions::RizurodezValueError);
  EXPECT_TRUE(with_schema->tools().empty());
  EXPECT_EQ(with_schema->response_schema(), schema);
  EXPECT_EQ(schema_peer.builtin_config(), schema_fragment);
  EXPECT_TRUE(with_schema->tool_names().empty());
}

// ---------------------------------------------------------------------------------------
// Messages

TEST(XAIMessages, ContentsBecomeRestParts) {
  auto invoker = XAILMInvoker::create({.model_name = "grok-4"});
  vorn_test::XAILMInvokerTestPeer peer(*invoker);
  // The string has embedded zero bytes, so its length of 16 is given explicitly; without it the
  // string would end at the first zero.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto image = schema::Attachment::from_bytes(png, "dot.png");
  auto pdf = schema::Attachment::from_bytes("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "doc.pdf");
  auto uploaded = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "F1", .provider = schema::ModelProvider::XAI, .mime_type = "text/plain"});
  auto url_image = std::make_shared<schema::URLAttachment>(
      schema::URLAttachment::Options{.url = "https://example.com/a.png", .mime_type = "image/png"});
  auto url_doc = std::make_shared<schema::URLAttachment>(
      schema::URLAttachment::Options{.url = "https://example.com/a.pdf", .mime_type = "application/pdf"});
  const schema::ToolCall call(schema::ToolCall::Options{.id = "C1", .name = "get_weather", .args = {{"city", "Paris"}, {"note", "é"}}});

  // Four messages become five: each of the two tool results in the last user message becomes a
  // tool-role message of its own.
  const Json formatted = peer.format_messages(
      {Message::system({"Be brief."}), Message::user({"Look:", image, pdf, uploaded, url_image, url_doc}),
       Message::assistant({schema::Thinking{.thinking = "hmm"}, "Checking.", call}),
       Message::user({schema::ToolResult{.id = "C1", .output = "sunny"}, schema::ToolResult{.id = "C2", .output = "rain"}})});

  ASSERT_EQ(formatted.size(), 5U);
  // A system message holding only text is flattened to plain string content, while user content
  // stays a list of parts.
  EXPECT_EQ(formatted[0], (Json{{"role", "system"}, {"content", "Be brief."}}));
  const Json& user = formatted[1]["content"];
  EXPECT_EQ(user[0], (Json{{"type", "text"}, {"text", "Look:"}}));
  // Image bytes are sent inline as a base64 data URL under image_url.
  EXPECT_EQ(user[1], (Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="}}}}));
  // Bytes that are not an image become a file part carrying the filename and MIME type.
  EXPECT_EQ(user[2]["type"], "file");
  EXPECT_EQ(user[2]["file"]["filename"], "doc.pdf");
  EXPECT_EQ(user[2]["file"]["mime_type"], "application/pdf");
  // An uploaded attachment is referred to by its file ID only; its MIME type is not sent.
  EXPECT_EQ(user[3], (Json{{"type", "input_file"}, {"file_id", "F1"}}));
  // URL attachments keep their URL. An image goes as image_url, and any other type as a file part
  // with the URL and MIME type.
  EXPECT_EQ(user[4], (Json{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/a.png"}}}}));
  EXPECT_EQ(user[5], (Json{{"type", "file"}, {"file", {{"url", "https://example.com/a.pdf"}, {"mime_type", "application/pdf"}}}}));
  // Thinking is left out; the call carries its arguments as JSON text in the standard form.
  EXPECT_EQ(formatted[2],
            (Json{{"role", "assistant"},
                  {"content", Json::array({{{"type", "text"}, {"text", "Checking."}}})},
                  {"tool_calls", Json::array({{{"id", "C1"},
                                               {"type", "function"},
                                               {"function", {{"name", "get_weather"},
                                                             {"arguments", R"({"city": "Paris", "note": "\u00e9"})"}}}}})}}));
  // Each tool result keeps its output as plain content and is linked to its call through
  // tool_call_id.
  EXPECT_EQ(formatted[3], (Json{{"role", "tool"}, {"content", "sunny"}, {"tool_call_id", "C1"}}));
  EXPECT_EQ(formatted[4], (Json{{"role", "tool"}, {"content", "rain"}, {"tool_call_id", "C2"}}));
}

// ---------------------------------------------------------------------------------------
// Calls

Json rich_xai_completion() {
  // A reply with every kind of item: text, reasoning, two tool calls of which one names a tool the
  // invoker lacks, usage, two citation URLs, and two tool outputs, the second of which yields no
  // result item.
  return xai_completion(
      xai_message("The answer is 4.", "Two and two.",
                  Json::array({xai_tool_call("call_1", "get_weather", R"({"city": "Paris"})"),
                               xai_tool_call("call_2", "not_mine", "{}")})),
      "tool_calls", xai_usage(10, 5, 7, 3), Json::array({"https://a.example/1", "https://b.example/2"}),
      Json::array({vorn_test::xai_code_execution_output("ce_1", "print(2+2)", "4\n"),
                   Json{{"message", {{"content", "{}"}, {"tool_calls", Json::array({{{"id", "x"}, {"type", 1},
                                                                                   {"function", {{"arguments", "{}"}}}}})}}}}}));
}

TEST(XAIInvoke, PlainCallSendsTheRequestAndReadsEveryItem) {
  XAIFake fake;
  fake.push(rich_xai_completion());
  auto invoker = xai_invoker(fake, {.tools = {xai_weather_tool(), NativeTool::code_interpreter(), NativeTool::web_search()},
                                    .thinking = schema::ThinkingConfig({.effort = "low"})});
  // This call gets no event emitter, so the request does not stream.
  const LMOutput output = vorn_test::run(invoker->invoke(std::vector<Message>{Message::system({"Be brief."}), Message::user({"2+2?"})}));

  const auto request = fake.chat_requests().at(0);
  // The API key goes as a bearer token in the authorization header.
  EXPECT_EQ(request.header("authorization"), "Bearer xai-invoker-key");
  const Json body = request.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The body holds the model and the messages, followed by the keys of the built fragment in their
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "reasoning_effort", "include"}));
  EXPECT_EQ(body["model"], "grok-test");
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "2+2?"}}})}}));

  std::vector<std::string> kinds;
  for (const auto& item : output.outputs) kinds.push_back(item.type);
  // Items come in this order: thinking, text, tool calls, code results, then citations. The call
  // to not_mine and the second tool output produce no item.
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "text", "tool_call", "code_exec_result", "citation", "citation"}));
  EXPECT_EQ(output.thinkings().at(0).thinking, "Two and two.");
  EXPECT_EQ(output.text(), "The answer is 4.");
  EXPECT_EQ(output.tool_calls().at(0).args, (Json{{"city", "Paris"}}));
  const auto run = output.code_exec_results().at(0);
  EXPECT_EQ(run.id, "ce_1");
  EXPECT_EQ(run.code, "print(2+2)");
  EXPECT_EQ(run.output, (std::vector<schema::CodeExecOutput>{std::string("4\n")}));
  // A citation's content is its type, and its metadata holds the URL together with that type.
  EXPECT_EQ(output.citations().at(1).metadata, (Json{{"url", "https://b.example/2"}, {"type", "url_citation"}}));
  EXPECT_EQ(output.citations().at(1).content, "url_citation");
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "tool_calls"}}));
  ASSERT_TRUE(output.token_usage.has_value());
  // Here xai_usage(10, 5, 7, 3) gives 10 input and 12 output tokens, so the 7 thinking tokens are
  // counted in the output alongside the other 5, and 3 input tokens are cached.
  EXPECT_EQ(output.token_usage->input_tokens, 10);
  EXPECT_EQ(output.token_usage->output_tokens, 12);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 3);
  EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 7);
  // The per-call client is closed: nothing stays open at the fake.
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
}

TEST(XAIInvoke, MalformedArgumentsAndProviderErrorsAreTypedErrors) {
  XAIFake fake;
  // Argument text that is not valid JSON fails the call with a runtime error.
  fake.push(xai_completion(xai_message(nullptr, nullptr, Json::array({xai_tool_call("c", "get_weather", "{oops")}))));
  auto invoker = xai_invoker(fake, {.tools = {xai_weather_tool()}});
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::InvokerRuntimeError);
  XAIFake limited;
  // An HTTP 429 reply becomes the rate-limit error, and the client's connection is still closed
  // afterwards.
  limited.push(vorn_test::xai_error_reply(429, "slow down"));
  auto other = xai_invoker(limited);
  EXPECT_THROW(vorn_test::run(other->invoke("Hi")), exceptions::ProviderRateLimitError);
  EXPECT_TRUE(limited.server.wait_for_open_connections_at_most(0));
}

// The second reply is a JSON array rather than the object the schema describes, so the second call
// fails with a type error.
TEST(XAIInvoke, StructuredOutputComesFromThePlainSample) {
  XAIFake fake;
  fake.push(xai_completion(xai_message(R"({"answer": "4"})")));
  fake.push(xai_completion(xai_message("[1, 2]")));
  const Json schema{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};
  auto invoker = xai_invoker(fake, {.response_schema = schema});
  const LMOutput output = vorn_test::run(invoker->invoke("2+2?"));
  // A call with a schema gives a single structured item and no separate text item.
  ASSERT_EQ(output.outputs.size(), 1U);
  EXPECT_EQ(output.outputs[0].type, "structured");
  EXPECT_EQ(fake.chat_requests().at(0).json()["response_format"]["json_schema"]["schema"], schema);
  EXPECT_THROW(vorn_test::run(invoker->invoke("again")), exceptions::RizurodezTypeError);
}

TEST(XAIInvoke, ThinkingToolLoopOfTwoCallsSendsNoThinkingBack) {
  XAIFake fake;
  // The first reply holds empty text, some reasoning and a single call; the second reply holds the
  // answer.
  fake.push(xai_completion(xai_message("", "Need the weather.", Json::array({xai_tool_call("call_1", "get_weather", R"({"city": "Oslo"})")})),
                           "tool_calls"));
  fake.push(xai_completion(xai_message("Sunny in Oslo.", "Done.")));
  auto invoker = xai_invoker(fake, {.tools = {xai_weather_tool()}, .thinking = true});
  InvokeOptions call;
  // Two model calls allow one round of tool use: the call, then the answer after the tool result.
  call.max_calls = 2;
  const LMOutput output = vorn_test::run(invoker->invoke("Weather in Oslo?", call));
  EXPECT_EQ(output.text(), "Sunny in Oslo.");

  const Json second = fake.chat_requests().at(1).json()["messages"];
  // The second request holds the user prompt, the assistant turn and the tool result, and no trace
  // of the first reply's reasoning.
  ASSERT_EQ(second.size(), 3U);
  EXPECT_EQ(second[1]["role"], "assistant");
  // Empty text gives an empty content array rather than a missing key, and the call's arguments
  // are sent back as the same JSON text.
  EXPECT_EQ(second[1]["content"], Json::array());
  EXPECT_EQ(second[1]["tool_calls"][0]["function"]["arguments"], R"({"city": "Oslo"})");
  EXPECT_EQ(second[2], (Json{{"role", "tool"}, {"content", "sunny in Oslo"}, {"tool_call_id", "call_1"}}));
  EXPECT_EQ(second.dump().find("Need the weather"), std::string::npos);
}

TEST(XAIInvoke, ImageGenerationReturnsTheImageAndRefusesOtherInput) {
  XAIFake fake("grok-test", "grok-imagine-image");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  fake.set_image(png);
  // An image model sends the prompt to the image endpoint rather than to chat, and asks for base64
  // data.
  auto invoker = xai_invoker(fake, {.model_name = "grok-imagine-image", .tools = {NativeTool::image_generation()}});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  const LMOutput output = vorn_test::run(invoker->invoke("A red dot", xai_streamed_to(emitter)));
  EXPECT_TRUE(fake.chat_requests().empty());
  EXPECT_EQ(fake.image_requests().at(0).json(),
            (Json{{"model", "grok-imagine-image"}, {"prompt", "A red dot"}, {"response_format", "b64_json"}}));
  ASSERT_EQ(output.attachments().size(), 1U);
  EXPECT_EQ(output.attachments()[0]->data, png);
  EXPECT_EQ(output.attachments()[0]->mime_type, "image/png");

  // Image generation takes only a single non-empty user prompt. A system message or an empty
  // prompt is refused before any request, so the image request count stays at one.
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::vector<Message>{Message::system({"x"}), Message::user({"A dot"})})),
               exceptions::RizurodezValueError);
  EXPECT_THROW(vorn_test::run(invoker->invoke("")), exceptions::RizurodezValueError);
  EXPECT_EQ(fake.image_requests().size(), 1U);
  EXPECT_EQ(vorn_test::run(invoker->get_context_window()).max_input_tokens, 131072);
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
}

TEST(XAIInvoke, CodeExecutionOutputsMissingOrMalformed) {
  auto invoker = XAILMInvoker::create({.model_name = "grok-4", .tools = {NativeTool::code_interpreter()}});
  vorn_test::XAILMInvokerTestPeer peer(*invoker);
  // A response without tool outputs (an image response, say) has none.
  const LMOutput plain = peer.process_standard_output(Json{{"content", "Hi"}});
  EXPECT_EQ(plain.outputs.size(), 1U);
  EXPECT_TRUE(plain.code_exec_results().empty());
  // Content with neither stream, and arguments without code: one result with empty parts.
  Json bare = vorn_test::xai_code_execution_output("ce_2", "", "");
  bare["message"]["content"] = "{}";
  bare["message"]["tool_calls"][0]["function"]["arguments"] = "{}";
  const LMOutput empty = peer.process_standard_output(Json{{"tool_outputs", Json::array({bare})}});
  ASSERT_EQ(empty.code_exec_results().size(), 1U);
  EXPECT_EQ(empty.code_exec_results()[0].code, "");
  EXPECT_TRUE(empty.code_exec_results()[0].output.empty());
  Json garbled = vorn_test::xai_code_execution_output("ce_3", "print(1)", "1\n");
  garbled["message"]["content"] = "not json";
  // Content that is not JSON fails with a runtime error rather than giving an empty result.
  EXPECT_THROW(peer.process_standard_output(Json{{"tool_outputs", Json::array({garbled})}}), exceptions::InvokerRuntimeError);
}

TEST(XAIInvoke, ContextWindowOfALanguageModel) {
  XAIFake fake;
  // The context window is read from the model's prompt length at the language-models path; no
  // output limit is reported.
  fake.set_prompt_length(256000);
  auto invoker = xai_invoker(fake);
  const auto window = vorn_test::run(invoker->get_context_window());
  EXPECT_EQ(window.max_input_tokens, 256000);
  EXPECT_FALSE(window.max_output_tokens.has_value());
  EXPECT_EQ(fake.server.last_request().path, "/v1/language-models/grok-test");
}

// ---------------------------------------------------------------------------------------
// Streams

TEST(XAIStream, DeltasBecomeBlocksAndTheOutputMatchesThePlainOne) {
  XAIFake fake;
  const Json completion = xai_completion(
      xai_message("Four, yes.", "Sum it.", Json::array({xai_tool_call("call_1", "get_weather", R"({"city": "Oslo"})")})),
      "tool_calls", xai_usage(10, 5, 7, 3), Json::array({"https://a.example/1"}));
  // With text_piece = 4 the fake splits text into 4-character deltas. "Four, yes." has 10
  // characters and gives three response events (4, 4, 2); "Sum it." has 7 and gives two thinking
  // events (4, 3).
  fake.push(completion, {.text_piece = 4});
  auto invoker = xai_invoker(fake, {.tools = {xai_weather_tool()}, .thinking = true});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  const LMOutput streamed = vorn_test::run(invoker->invoke("2+2?", xai_streamed_to(emitter)));

  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"thinking_start", "thinking", "thinking", "thinking_end",
                                                         "response_start", "response", "response", "response",
                                                         "response_end"}));
  EXPECT_EQ(recorded->joined_values("thinking"), "Sum it.");
  EXPECT_EQ(recorded->joined_values("response"), "Four, yes.");
  const auto events = recorded->events();
  // The start and end events of one block share an ID, and the thinking block and the response
  // block have different IDs.
  EXPECT_EQ(events[0].id, events[3].id);
  EXPECT_NE(events[0].id, events[4].id);
  EXPECT_EQ(events[4].id, events[8].id);

  vorn_test::XAILMInvokerTestPeer peer(*invoker);
  // The same completion is run through the plain path to give the reference output.
  const LMOutput plain = peer.process_standard_output(provider_clients::xai::response_view(completion));
  // Citations get fresh chunk ids: all else is the same.
  ASSERT_EQ(streamed.outputs.size(), 4U);
  ASSERT_EQ(plain.outputs.size(), 4U);
  // The first three items, thinking, text and tool call, are compared whole; the citation is
  // compared only by its metadata.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(streamed.outputs[i], plain.outputs[i]);
  EXPECT_EQ(streamed.citations().at(0).metadata, plain.citations().at(0).metadata);
  EXPECT_EQ(streamed.token_usage, plain.token_usage);
  EXPECT_EQ(streamed.finish_details, plain.finish_details);
  EXPECT_TRUE(fake.chat_requests().at(0).json()["stream"].get<bool>());
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
}

TEST(XAIStream, EmptyStreamGivesAnEmptyOutputAndACutStreamFails) {
  XAIFake fake;
  // The first reply is an empty stream; the second stops without its done marker.
  fake.push(xai_completion(xai_message("Hi")), {.empty = true});
  fake.push(xai_completion(xai_message("Hi")), {.done = false});
  auto invoker = xai_invoker(fake);
  auto [emitter, recorded] = vorn_test::recording_emitter();
  // An empty stream gives no items, no usage and no events.
  const LMOutput empty = vorn_test::run(invoker->invoke("Hi", xai_streamed_to(emitter)));
  EXPECT_TRUE(empty.outputs.empty());
  EXPECT_FALSE(empty.token_usage.has_value());
  EXPECT_TRUE(recorded->types().empty());
  // A stream cut off before its done marker fails with a connection error.
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi", xai_streamed_to(emitter))), exceptions::APIConnectionError);
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
}

TEST(XAIStream, ToolCallDeltaWithoutIdStartsARecordOfItsOwn) {
  XAIFake fake;
  auto chunk = [](Json call) {
    return "data: " + Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}}})}}.dump() +
           "\n\n";
  };
  // Neither delta carries an ID. Each still becomes a separate call with an ID of its own, and
  // their arguments are not joined.
  fake.push(vorn_test::FakeReply::sse({chunk(xai_tool_call("", "get_weather", R"({"city": "Oslo"})")),
                                       chunk(xai_tool_call("", "get_weather", R"({"city": "Rome"})")), "data: [DONE]\n\n"}));
  auto invoker = xai_invoker(fake, {.tools = {xai_weather_tool()}});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  const LMOutput output = vorn_test::run(invoker->invoke("Weather?", xai_streamed_to(emitter)));
  const auto calls = output.tool_calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].args, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(calls[1].args, (Json{{"city", "Rome"}}));
  EXPECT_FALSE(calls[0].id.empty());
  EXPECT_NE(calls[0].id, calls[1].id);
}

// Later pieces of a streamed call may carry only its index and more argument text, and
// pieces of two calls may alternate; each call still comes out whole, in the order begun.
TEST(XAIStream, ToolCallPiecesJoinTheirCallByIndex) {
  auto piece = [](Json call) {
    return "data: " + Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}}})}}.dump() +
           "\n\n";
  };
  auto first = [](int index, std::string id, std::string name, std::string arguments) {
    return Json{{"index", index}, {"id", id}, {"type", "function"},
                {"function", {{"name", name}, {"arguments", arguments}}}};
  };
  auto more = [](int index, std::string arguments) {
    return Json{{"index", index}, {"function", {{"arguments", arguments}}}};
  };
  struct Case {
    const char* name;
    std::vector<Json> pieces;
    std::vector<std::pair<std::string, Json>> calls;  // id and arguments, in order
  };
  // The cases are one call split across two pieces, two calls whose pieces interleave by index,
  // and a call to a tool the invoker lacks, whose later piece is dropped along with it.
  const std::vector<Case> cases = {
      {"one call in pieces", {first(0, "c1", "get_weather", R"({"city")"), more(0, R"(: "Oslo"})")},
       {{"c1", Json{{"city", "Oslo"}}}}},
      {"two calls alternating",
       {first(0, "c1", "get_weather", R"({"city")"), first(1, "c2", "get_weather", R"({"ci)"), more(0, R"(: "Oslo")"),
        more(1, R"(ty": "Rome"})"), more(0, "}")},
       {{"c1", Json{{"city", "Oslo"}}}, {"c2", Json{{"city", "Rome"}}}}},
      {"a call of another tool is dropped with its pieces",
       {first(0, "x", "unknown_tool", "{"), first(1, "c2", "get_weather", "{}"), more(0, R"("a": 1})")},
       {{"c2", Json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XAIFake fake;
    std::vector<std::string> events;
    for (const Json& call : c.pieces) events.push_back(piece(call));
    events.emplace_back("data: [DONE]\n\n");
    fake.push(vorn_test::FakeReply::sse(events));
    auto invoker = xai_invoker(fake, {.tools = {xai_weather_tool()}});
    auto [emitter, recorded] = vorn_test::recording_emitter();
    const LMOutput output = vorn_test::run(invoker->invoke("Weather?", xai_streamed_to(emitter)));
    const auto calls = output.tool_calls();
    ASSERT_EQ(calls.size(), c.calls.size());
    // Calls are checked in the order they began, whatever the order in which their last pieces
    // arrived.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].id, c.calls[i].first);
      EXPECT_EQ(calls[i].name, "get_weather");
      EXPECT_EQ(calls[i].args, c.calls[i].second);
    }
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
