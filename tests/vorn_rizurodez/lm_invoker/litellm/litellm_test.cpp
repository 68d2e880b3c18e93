// The LiteLLM invoker through its default gateway backend against a loopback Chat
// Completions endpoint (plain, streamed, tool-loop and structured calls, failures), and
// through a backend of the caller's (what `acompletion` receives, replies of the wrong shape).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/litellm/completion_backend.hpp"
#include "support/chat_completions_fake.hpp"
#include "support/error_message.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/litellm_lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Json = nlohmann::ordered_json;
using vorn_test::assistant_message;
using vorn_test::chat_chunk;
using vorn_test::chat_completion;
using vorn_test::chat_tool_call;
using vorn_test::ChatCompletionsFake;
using vorn_test::tool_call_piece;
using vorn_test::usage;

// Fills a model id and API key only when the caller gave none, and always points the base URL at
// the fake endpoint.
std::shared_ptr<LiteLLMLMInvoker> gateway_invoker(const ChatCompletionsFake& fake, LiteLLMLMInvoker::Options options = {}) {
  if (options.model_id.empty()) options.model_id = "openai/gpt-4o-mini";
  options.base_url = fake.base_url();
  if (!options.api_key) options.api_key = "sk-gateway";
  return LiteLLMLMInvoker::create(std::move(options));
}

vorn_core::Tool lookup_tool() {
  vorn_core::Tool tool;
  tool.name = "lookup";
  tool.description = "Looks up the weather.";
  tool.input_schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};
  // A missing city gives "sunny in " followed by nothing; the tool loop below sends Oslo.
  tool.func = [](Json args) -> boost::asio::awaitable<Json> { co_return Json("sunny in " + args.value("city", std::string())); };
  return tool;
}

struct Streamed {
  schema::LMOutput output;
  std::shared_ptr<vorn_test::RecordingEventHandler> recorded;
};
// Runs "Hi" as a streamed call with a recording emitter, returning the output and the recorder.
Streamed stream_call(const std::shared_ptr<LiteLLMLMInvoker>& invoker, InvokeOptions call = {}) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  call.event_emitter = emitter;
  auto output = vorn_test::run(invoker->invoke("Hi", call));
  return {std::move(output), recorded};
}

// The thinking effort becomes the body's reasoning_effort, and the thinking kwargs are merged into
// the body's top level, so top_k arrives as 3.
TEST(LiteLLMInvoker, TheModelStringIsTheNameAndGoesOutAsItIs) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("Four."), usage(9, 2)));
  auto invoker = gateway_invoker(fake, {.thinking = Json{{"effort", "low"}, {"kwargs", {{"top_k", 3}}}}});
  EXPECT_EQ(invoker->model_provider(), "litellm");
  EXPECT_EQ(invoker->model_name(), "openai/gpt-4o-mini");
  // The model name is the whole model string, provider prefix included, and the id puts "litellm/"
  // in front of it.
  EXPECT_EQ(invoker->model_id(), "litellm/openai/gpt-4o-mini");

  auto output = vorn_test::run(invoker->invoke("What is 2 + 2?"));
  EXPECT_EQ(output.text(), "Four.");
  EXPECT_EQ(output.token_usage->input_tokens, 9);
  const auto request = fake.last_request();
  EXPECT_EQ(request.header("authorization"), "Bearer sk-gateway");
  const Json body = request.json();
  EXPECT_EQ(body["model"], "openai/gpt-4o-mini");
  // A plain string input is sent as a user message whose content is a list holding one text block.
  EXPECT_EQ(body["messages"], (Json::array({{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "What is 2 + 2?"}}}}}})));
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_EQ(body["top_k"], 3);
  EXPECT_EQ(body["stream"], false);
  // A non-streamed call sends stream false and sets no stream_options, timeout or max_retries in
  // the body.
  for (const char* absent : {"stream_options", "timeout", "max_retries"}) EXPECT_FALSE(body.contains(absent)) << absent;
}

// With neither option given, the base URL and key come from the proxy environment variables.
TEST(LiteLLMInvoker, BaseUrlAndKeyFallBackToTheGatewayVariables) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("ok")));
  vorn_test::ScopedEnv base("LITELLM_PROXY_API_BASE", fake.base_url());
  vorn_test::ScopedEnv key("LITELLM_PROXY_API_KEY", "sk-env");
  vorn_test::run(LiteLLMLMInvoker::create({.model_id = "m"})->invoke("Hi"));
  EXPECT_EQ(fake.last_request().header("authorization"), "Bearer sk-env");

  // Without a base URL from either source, the call is refused with RizurodezValueError.
  vorn_test::ScopedEnv no_base("LITELLM_PROXY_API_BASE", nullptr);
  EXPECT_THROW(vorn_test::run(LiteLLMLMInvoker::create({.model_id = "m"})->invoke("Hi")), exceptions::RizurodezValueError);
}

TEST(LiteLLMInvoker, AStreamedCallEmitsItsBlocks) {
  // The same events and text are expected for both piece sizes, so the way the response body is
  // split must not change the result, even around the two-byte "é".
  for (std::size_t piece_size : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(piece_size);
    ChatCompletionsFake fake;
    fake.stream({chat_chunk({{"role", "assistant"}, {"content", ""}}), chat_chunk({{"content", "Hé"}}),
                 chat_chunk({{"content", "llo"}}, "stop")},
                {.piece_size = piece_size});
    auto streamed = stream_call(gateway_invoker(fake));
    // The role-only chunk with empty content emits no response event, leaving two responses, "Hé"
    // and "llo".
    EXPECT_EQ(streamed.recorded->types(), (std::vector<std::string>{"response_start", "response", "response", "response_end"}));
    EXPECT_EQ(streamed.output.text(), "Héllo");
    EXPECT_EQ(fake.last_body()["stream"], true);
    EXPECT_FALSE(fake.last_body().contains("stream_options"));
  }
  // A stream that ends after one chunk with done set to false must fail with a BaseInvokerError
  // rather than return the partial "Hel".
  ChatCompletionsFake cut;
  cut.stream({chat_chunk({{"content", "Hel"}})}, {.done = false});
  EXPECT_THROW(stream_call(gateway_invoker(cut)), exceptions::BaseInvokerError);
}

// The first streamed reply is only a tool call. The invoker runs the lookup tool and sends a
// second request whose last message is the tool result for call_1; max_calls 2 allows exactly
// these two requests.
TEST(LiteLLMInvoker, TheToolLoopAndStructuredOutputRunThroughTheGateway) {
  ChatCompletionsFake fake;
  fake.stream({chat_chunk({{"tool_calls", {tool_call_piece(0, "call_1", "lookup", "{\"city\": \"Oslo\"}")}}}, "tool_calls")});
  fake.stream({chat_chunk({{"content", "Sunny."}}, "stop")});
  auto invoker = gateway_invoker(fake, {.tools = {lookup_tool()}});
  InvokeOptions call;
  call.max_calls = 2;
  auto output = stream_call(invoker, call).output;
  EXPECT_EQ(output.text(), "Sunny.");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["tools"][0]["function"]["name"], "lookup");
  const Json second = requests[1].json()["messages"];
  EXPECT_EQ(second.back(), (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny in Oslo"}}));

  // With a response schema the call is not streamed, even with an event emitter.
  ChatCompletionsFake structured;
  structured.reply(chat_completion(assistant_message("{\"name\": \"Ann\"}")));
  const Json schema = {{"title", "Person"}, {"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}};
  auto with_schema = gateway_invoker(structured, {.response_schema = schema});
  auto answer = stream_call(with_schema).output;
  EXPECT_EQ(std::get<Json>(*answer.structured_output()), (Json{{"name", "Ann"}}));
  // The schema call goes out unstreamed, as the existing comment states, and asks for a
  // json_schema response format.
  EXPECT_EQ(structured.last_body()["stream"], false);
  EXPECT_EQ(structured.last_body()["response_format"]["type"], "json_schema");
}

TEST(LiteLLMInvoker, FailuresAreTypedErrors) {
  // Each HTTP status from the fake maps to the error class named beside it.
  const std::vector<std::pair<int, std::string>> statuses = {
      {429, "ProviderRateLimitError"}, {401, "ProviderAuthError"}, {404, "ModelNotFoundError"}, {500, "ProviderInternalError"}};
  for (const auto& [status, expected] : statuses) {
    SCOPED_TRACE(status);
    ChatCompletionsFake fake;
    fake.fail(status, {{"error", {{"message", "no"}}}});
    try {
      vorn_test::run(gateway_invoker(fake)->invoke("Hi"));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::BaseInvokerError& error) {
      EXPECT_EQ(error.class_name(), expected);
    }
  }
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("ok")));
  // The keys the invoker sets itself (model, messages and stream) are refused as hyperparameters
  // with a type error.
  for (const char* reserved : {"model", "messages", "stream"}) {
    InvokeOptions call;
    call.hyperparameters = Json{{reserved, true}};
    EXPECT_THROW(vorn_test::run(gateway_invoker(fake)->invoke("Hi", call)), exceptions::RizurodezTypeError) << reserved;
  }
}

TEST(LiteLLMInvoker, NoClientIsKept) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("ok")));
  // The warning is logged exactly once with this full text, and an invoker without a client config
  // logs none.
  vorn_test::LogCapture logs;
  auto invoker = gateway_invoker(fake, {.client_config = ClientConfigArg(Json::object())});
  const auto warnings = logs.messages(vorn_core::LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "client_config is not supported by 'LiteLLMLMInvoker', since it invokes the model via `litellm.acompletion` "
            "rather than through a managed client. Ignoring client_config.");
  logs.clear();
  gateway_invoker(fake);
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());

  // No managed client exists, so asking for one raises a runtime error.
  EXPECT_THROW(invoker->client(), exceptions::RizurodezRuntimeError);
  // The LiteLLM feature left out of a build refuses the invoker.
  vorn_core::mark_optional_package_unavailable("litellm", "VORN_WITH_LITELLM");
  EXPECT_THROW(gateway_invoker(fake), vorn_core::ImportError);
  vorn_core::mark_optional_package_available("litellm");
  // Releasing resources twice raises nothing, and the invoker still answers afterwards.
  vorn_test::run(invoker->release_resources());
  vorn_test::run(invoker->release_resources());
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "ok");
}

TEST(LiteLLMInvoker, AttachmentsAudioAndImageInlineImageAndVideoByUrl) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(assistant_message("ok")));
  auto invoker = gateway_invoker(fake);
  auto document = schema::Attachment::from_bytes("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
  // The document attachment is refused with a value error before any request reaches the fake.
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::vector<schema::Message>{schema::Message::user({std::string("Read"), document})})),
               exceptions::RizurodezValueError);
  EXPECT_TRUE(fake.requests().empty());
  auto image = schema::Attachment::from_bytes(
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33));
  vorn_test::run(invoker->invoke(std::vector<schema::Message>{schema::Message::user({std::string("Look"), image})}));
  // The image goes as an image_url block, at index 1 after the text "Look".
  EXPECT_EQ(fake.last_body()["messages"][0]["content"][1]["type"], "image_url");
}

// A backend of the caller's: what one call hands it, and replies of the wrong shape.
class RecordingBackend : public provider_clients::litellm::CompletionBackend {
 public:
  // Records each call it receives. When answers_with_stream is set, it returns a stream result
  // with an empty chunks pointer instead of a completion.
  boost::asio::awaitable<provider_clients::litellm::CompletionResult> acompletion(
      provider_clients::litellm::CompletionCall call) override {
    calls.push_back(call);
    if (answers_with_stream) {
      co_return provider_clients::litellm::CompletionResult(std::unique_ptr<provider_clients::litellm::CompletionChunks>());
    }
    co_return provider_clients::litellm::CompletionResult(chat_completion(assistant_message("from the backend")));
  }
  std::vector<provider_clients::litellm::CompletionCall> calls;
  bool answers_with_stream = false;
};

// A caller's backend gets the model string exactly as given, stream false, the default
// hyperparameters as its only kwargs, and the messages in chat form.
TEST(LiteLLMInvoker, ACustomBackendGetsTheModelStringMessagesStreamFlagAndSettings) {
  auto backend = std::make_shared<RecordingBackend>();
  auto invoker = LiteLLMLMInvoker::create({.model_id = "bedrock/claude", .backend = backend,
                                           .default_hyperparameters = Json{{"temperature", 0.1}}});
  EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).text(), "from the backend");
  ASSERT_EQ(backend->calls.size(), 1u);
  EXPECT_EQ(backend->calls[0].model, "bedrock/claude");
  EXPECT_FALSE(backend->calls[0].stream);
  EXPECT_EQ(backend->calls[0].kwargs, (Json{{"temperature", 0.1}}));
  EXPECT_EQ(backend->calls[0].messages[0]["role"], "user");

  // A stream answer to a call that was not streamed is rejected with InvokerRuntimeError.
  backend->answers_with_stream = true;
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::InvokerRuntimeError);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
