// Calls of the Anthropic invoker end to end against the loopback fake: plain, streamed,
// thinking, the tool loop, structured output, token counting and the failures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic_fixture.hpp"
#include "support/anthropic_lm_invoker_test_peer.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "provider_clients/anthropic/async_anthropic.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using schema::Message;
using schema::NativeTool;
using vorn_test::AnthropicFake;
using vorn_test::anthropic_message;
using vorn_test::anthropic_usage;
using vorn_test::text_block;

InvokeOptions streamed_to(std::shared_ptr<vorn_core::EventEmitter> emitter) {
  InvokeOptions call;
  call.event_emitter = std::move(emitter);
  return call;
}

TEST(AnthropicInvoke, PlainCallSendsTheRequestKeyByKey) {
  AnthropicFake fake;
  fake.push(anthropic_message(Json::array({text_block("Four.")}), "end_turn", anthropic_usage(10, 30, 20, 5, 12)));
  auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {vorn_test::anthropic_weather_tool()}});
  const LMOutput output =
      vorn_test::run(invoker->invoke(std::vector<Message>{Message::system({"Be brief."}), Message::user({"2+2?"})}));

  EXPECT_EQ(output.text(), "Four.");
  EXPECT_EQ(output.finish_details.dump(), R"({"stop_reason":"end_turn"})");
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 35);
  EXPECT_EQ(output.token_usage->output_tokens, 30);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 20);
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 10);
  EXPECT_EQ(output.token_usage->input_token_details->cache_write_tokens, 5);
  EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 12);
  EXPECT_EQ(output.token_usage->output_token_details->response_tokens, 18);

  const auto request = fake.message_requests().at(0);
  const Json body = request.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "system", "tools", "max_tokens", "cache_control"}));
  EXPECT_EQ(body["model"], "claude-test");
  EXPECT_EQ(body["messages"].dump(), R"([{"role":"user","content":[{"type":"text","text":"2+2?"}]}])");
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_EQ(body["tools"][0]["name"], "weather");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["cache_control"].dump(), R"({"type":"ephemeral"})");
  EXPECT_EQ(request.header("anthropic-beta"), "files-api-2025-04-14");
  EXPECT_EQ(request.header("x-api-key"), vorn_test::kAnthropicInvokerKey);

  // Call hyperparameters replace the default configuration, not the required one.
  InvokeOptions call;
  call.hyperparameters = Json{{"temperature", 0.2}};
  vorn_test::run(invoker->invoke("Again", call));
  const Json second = fake.message_requests().at(1).json();
  EXPECT_EQ(second["max_tokens"], 2048);
  EXPECT_EQ(second["temperature"], 0.2);
  EXPECT_FALSE(second.contains("cache_control"));
}

TEST(AnthropicInvoke, AnswerBlocksBecomeItems) {
  AnthropicFake fake;
  auto invoker = vorn_test::anthropic_invoker(fake);
  vorn_test::AnthropicLMInvokerTestPeer peer(*invoker);
  const Json citation = vorn_test::char_location_citation("two and two", 0, 11);
  Json with_secret = citation;
  with_secret["encrypted_index"] = "Eo8B";
  const LMOutput output = peer.process_standard_output(anthropic_message(Json::array({
      vorn_test::thinking_block("Add them.", "sig-1"),
      vorn_test::redacted_thinking_block("opaque"),
      text_block("It is ", Json::array({with_secret})),
      text_block("four."),
      vorn_test::server_tool_use_block("srv_web", "web_search", {{"query", "2+2"}}),
      vorn_test::web_search_result_block("srv_web", "https://example.com", "Sums"),
      vorn_test::server_tool_use_block("srv_1", "bash_code_execution", {{"command", "echo 4"}}),
      vorn_test::bash_result_block("srv_1", "4\n"),
      vorn_test::bash_result_block("srv_1", "again\n"),
      vorn_test::tool_use_block("toolu_1", "weather", {{"city", "Oslo"}}),
  })));

  std::vector<std::string> types;
  for (const auto& item : output.outputs) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "thinking", "text", "citation", "code_exec_result", "tool_call"}));
  EXPECT_EQ(output.thinkings()[0], (schema::Thinking{.thinking = "Add them.", .type = "thinking", .data = "sig-1"}));
  EXPECT_EQ(output.thinkings()[1], (schema::Thinking{.type = "redacted_thinking", .data = "opaque"}));
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"It is four."}));
  const auto chunk = output.citations().at(0);
  EXPECT_EQ(chunk.content, "two and two");
  EXPECT_EQ(chunk.metadata.dump(),
            R"({"type":"char_location","document_index":0,"document_title":"Report","start_char_index":0,"end_char_index":11,"file_id":null,"output_text":"It is "})");
  // Only the code-execution server tool is a code execution; it takes its first result.
  const auto executions = output.code_exec_results();
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_EQ(executions[0].id, "");
  EXPECT_EQ(executions[0].code, "{'command': 'echo 4'}");
  ASSERT_EQ(executions[0].output.size(), 1u);
  EXPECT_NE(std::get<std::string>(executions[0].output[0]).find("'stdout': '4\\n'"), std::string::npos);
  EXPECT_EQ(output.tool_calls().at(0).args.dump(), R"({"city":"Oslo"})");
}

TEST(AnthropicInvoke, StreamEmitsBlockEventsAndBuildsTheSameOutput) {
  AnthropicFake fake;
  const Json message = anthropic_message(
      Json::array({vorn_test::thinking_block("Sum it.", "sig-9"), text_block("Four, yes."),
                   vorn_test::server_tool_use_block("srv_web", "web_search", {{"query", "q"}}),
                   vorn_test::server_tool_use_block("srv_1", "code_execution", {{"code", "print(4)"}}),
                   vorn_test::tool_use_block("toolu_1", "weather", {{"city", "Oslo"}})}),
      "tool_use");
  fake.push(message, {.text_piece = 4, .json_piece = 6});
  auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {vorn_test::anthropic_weather_tool()}});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  const LMOutput streamed = vorn_test::run(invoker->invoke("2+2?", streamed_to(emitter)));

  EXPECT_EQ(recorded->types(),
            (std::vector<std::string>{"thinking_start", "thinking", "thinking", "thinking_end",  // "Sum it."
                                      "response_start", "response", "response", "response", "response_end",
                                      "code_start", "code", "code", "code", "code", "code_end"}));
  EXPECT_EQ(recorded->joined_values("thinking"), "Sum it.");
  EXPECT_EQ(recorded->joined_values("response"), "Four, yes.");
  EXPECT_EQ(recorded->joined_values("code"), R"j({"code":"print(4)"})j");
  // Start, contents and end of one block share an id; blocks differ.
  const auto events = recorded->events();
  EXPECT_EQ(events[0].id, events[3].id);
  EXPECT_NE(events[0].id, events[4].id);
  EXPECT_EQ(events[4].id, events[8].id);

  vorn_test::AnthropicLMInvokerTestPeer peer(*invoker);
  LMOutput plain = peer.process_standard_output(message);
  EXPECT_EQ(streamed.outputs, plain.outputs);
  EXPECT_EQ(streamed.token_usage, plain.token_usage);
  EXPECT_EQ(streamed.finish_details, plain.finish_details);
  EXPECT_TRUE(fake.message_requests().at(0).json()["stream"].get<bool>());
}

TEST(AnthropicInvoke, QuietBlocksOfAStream) {
  AnthropicFake fake;
  // A redacted thinking, an empty text and a client tool call: the text gets its start but
  // no end, the others emit nothing, and all but the empty text reach the output.
  fake.push(anthropic_message(Json::array({vorn_test::redacted_thinking_block("opaque"), text_block(""),
                                           vorn_test::tool_use_block("toolu_1", "weather", {{"city", "Oslo"}})}),
                              "tool_use"),
            {.json_piece = 3});
  auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {vorn_test::anthropic_weather_tool()}});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  const LMOutput output = vorn_test::run(invoker->invoke("Hi", streamed_to(emitter)));
  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"response_start"}));
  std::vector<std::string> types;
  for (const auto& item : output.outputs) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "tool_call"}));
  EXPECT_EQ(output.thinkings()[0].data, "opaque");
  EXPECT_EQ(output.tool_calls()[0].args.dump(), R"({"city":"Oslo"})");
}

TEST(AnthropicInvoke, PersistentClientIsKeptAndRebuiltAfterRelease) {
  AnthropicFake fake;
  auto invoker = vorn_test::anthropic_invoker(fake);
  const auto first = invoker->client();
  ASSERT_NE(first, nullptr);
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_EQ(invoker->client(), first);
  // The transport is the caller's (the fixture's configuration): the client is dropped, not closed.
  vorn_test::run(invoker->release_resources());
  EXPECT_EQ(invoker->client(), nullptr);
  vorn_test::run(invoker->invoke("Hi again"));
  EXPECT_NE(invoker->client(), first);
  EXPECT_FALSE(invoker->client()->is_closed());
}

TEST(AnthropicInvoke, ShallowCopySharesTheClient) {
  AnthropicFake fake;
  auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {vorn_test::anthropic_weather_tool()}});
  auto copy = std::dynamic_pointer_cast<AnthropicLMInvoker>(invoker->_shallow_copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->client(), invoker->client());
  EXPECT_NE(&copy->batch(), &invoker->batch());
  copy->clear_tools();
  vorn_test::run(copy->invoke("Hi"));
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_FALSE(fake.message_requests()[0].json().contains("tools"));
  EXPECT_TRUE(fake.message_requests()[1].json().contains("tools"));
}

TEST(AnthropicInvoke, BrokenStreamsAreTypedErrors) {
  struct Case {
    const char* name;
    vorn_test::AnthropicStreamOptions options;
    std::string error_class;
  };
  for (const Case& c : {Case{"cut before message_stop", {.message_stop = false}, "APIConnectionError"},
                        Case{"error event", {.error_after_block = 1}, "ProviderOverloadedError"}}) {
    SCOPED_TRACE(c.name);
    AnthropicFake fake;
    fake.push(anthropic_message(Json::array({text_block("Partial answer")})), c.options);
    auto invoker = vorn_test::anthropic_invoker(fake);
    auto [emitter, recorded] = vorn_test::recording_emitter();
    try {
      vorn_test::run(invoker->invoke("Hi", streamed_to(emitter)));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::BaseInvokerError& error) {
      EXPECT_EQ(error.class_name(), c.error_class);
      EXPECT_TRUE(error.is_retryable());
    }
  }
}

TEST(AnthropicInvoke, ConnectionLostMidStreamIsRetryable) {
  AnthropicFake fake;
  std::vector<std::string> transcript =
      vorn_test::anthropic_stream_transcript(anthropic_message(Json::array({text_block("A longer answer to cut")})));
  fake.push(vorn_test::FakeReply::sse(transcript).reset_after_bytes(600));
  auto invoker = vorn_test::anthropic_invoker(fake);
  auto [emitter, recorded] = vorn_test::recording_emitter();
  try {
    vorn_test::run(invoker->invoke("Hi", streamed_to(emitter)));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    EXPECT_TRUE(error.is_retryable()) << error.class_name();
  }
}

TEST(AnthropicInvoke, ProviderFailuresTranslate) {
  AnthropicFake fake;
  fake.push(vorn_test::anthropic_error_reply(429, "rate_limit_error", "slow down").with_header("retry-after", "7"));
  auto invoker = vorn_test::anthropic_invoker(fake);
  try {
    vorn_test::run(invoker->invoke("Hi"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderRateLimitError");
    EXPECT_EQ(error.recovery()["retry_after_seconds"], 7);
  }
  fake.push(vorn_test::anthropic_error_reply(529, "overloaded_error", "Overloaded").with_header("retry-after", "3"));
  try {
    vorn_test::run(invoker->invoke("Hi"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderOverloadedError");
    EXPECT_TRUE(error.is_retryable());
  }

  struct Garbled {
    const char* name;
    Json message;
    std::string error_class;
  };
  for (const Garbled& g : {Garbled{"unknown block", anthropic_message(Json::array({{{"type", "hologram"}}})), "InvokerRuntimeError"},
                           Garbled{"text without text", anthropic_message(Json::array({{{"type", "text"}}})), ""},
                           Garbled{"no usage", Json{{"content", Json::array()}, {"stop_reason", "end_turn"}}, ""}}) {
    SCOPED_TRACE(g.name);
    AnthropicFake garbled;
    garbled.push(g.message);
    auto on_garbled = vorn_test::anthropic_invoker(garbled);
    try {
      vorn_test::run(on_garbled->invoke("Hi"));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::BaseInvokerError& error) {
      if (!g.error_class.empty()) {
        EXPECT_EQ(error.class_name(), g.error_class);
      }
    }
  }
}

TEST(AnthropicInvoke, StopReasonsReachTheFinishDetails) {
  for (const char* reason : {"max_tokens", "refusal"}) {
    SCOPED_TRACE(reason);
    AnthropicFake fake;
    fake.push(anthropic_message(Json::array({text_block("Cut")}), reason));
    auto invoker = vorn_test::anthropic_invoker(fake);
    auto [emitter, recorded] = vorn_test::recording_emitter();
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi")).finish_details["stop_reason"], reason);
    EXPECT_EQ(vorn_test::run(invoker->invoke("Hi", streamed_to(emitter))).finish_details["stop_reason"], reason);
  }
}

TEST(AnthropicInvoke, InconsistentUsageKeepsTheAnswer) {
  AnthropicFake fake;
  fake.push(anthropic_message(Json::array({text_block("Fine.")}), "end_turn", anthropic_usage(10, 5, std::nullopt, std::nullopt, 9)));
  auto invoker = vorn_test::anthropic_invoker(fake);
  vorn_test::LogCapture logs;
  const LMOutput output = vorn_test::run(invoker->invoke("Hi"));
  EXPECT_EQ(output.text(), "Fine.");
  EXPECT_FALSE(output.token_usage.has_value());
  EXPECT_EQ(output.metadata["vorn.usage.status"], "invalid");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "Invalid token usage from 'anthropic/claude-test'"));
}

TEST(AnthropicInvoke, ToolLoopSendsResultsBack) {
  AnthropicFake fake;
  fake.push(anthropic_message(Json::array({text_block("Checking."),
                                           vorn_test::tool_use_block("toolu_1", "weather", {{"city", "Oslo"}})}),
                              "tool_use"));
  fake.push(anthropic_message(Json::array({text_block("Sunny in Oslo.")})));
  auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {vorn_test::anthropic_weather_tool()}});
  InvokeOptions call;
  call.max_calls = 3;
  const LMOutput output = vorn_test::run(invoker->invoke("Weather in Oslo?", call));
  EXPECT_EQ(output.text(), "Sunny in Oslo.");
  ASSERT_EQ(fake.message_requests().size(), 2u);
  const Json messages = fake.message_requests()[1].json()["messages"];
  EXPECT_EQ(messages.dump(), Json::parse(R"([
    {"role": "user", "content": [{"type": "text", "text": "Weather in Oslo?"}]},
    {"role": "assistant", "content": [{"type": "text", "text": "Checking."},
                                      {"type": "tool_use", "id": "toolu_1", "name": "weather", "input": {"city": "Oslo"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "sunny in Oslo"}]}
  ])").dump());
}

// Thinking with its signature goes back to the provider in the next call of the tool loop.
TEST(AnthropicInvoke, ThinkingCallWithToolsKeepsTheSignature) {
  AnthropicFake fake;
  fake.push(anthropic_message(Json::array({vorn_test::thinking_block("Need the weather.", "sig-77"),
                                           vorn_test::redacted_thinking_block("opaque=="),
                                           vorn_test::tool_use_block("toolu_1", "weather", {{"city", "Oslo"}})}),
                              "tool_use", anthropic_usage(10, 20, std::nullopt, std::nullopt, 8)));
  fake.push(anthropic_message(Json::array({vorn_test::thinking_block("Done.", "sig-78"), text_block("Sunny.")})));
  auto invoker = vorn_test::anthropic_invoker(
      fake, {.tools = {vorn_test::anthropic_weather_tool()},
             .thinking = schema::ThinkingConfig({.effort = "medium", .kwargs = {{"type", "enabled"}, {"budget_tokens", 2000}}})});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call = streamed_to(emitter);
  call.max_calls = 2;
  const LMOutput output = vorn_test::run(invoker->invoke("Weather in Oslo?", call));
  EXPECT_EQ(output.text(), "Sunny.");
  EXPECT_EQ(output.thinkings().at(0), (schema::Thinking{.thinking = "Done.", .type = "thinking", .data = "sig-78"}));
  EXPECT_EQ(fake.model_lookups(), 0u);
  ASSERT_EQ(fake.message_requests().size(), 2u);
  const Json first = fake.message_requests()[0].json();
  EXPECT_EQ(first["thinking"].dump(), R"({"type":"enabled","budget_tokens":2000})");
  EXPECT_EQ(first["output_config"].dump(), R"({"effort":"medium"})");
  const Json assistant = fake.message_requests()[1].json()["messages"][1];
  EXPECT_EQ(assistant.dump(), Json::parse(R"({"role": "assistant", "content": [
      {"type": "thinking", "thinking": "Need the weather.", "signature": "sig-77"},
      {"type": "redacted_thinking", "data": "opaque=="},
      {"type": "tool_use", "id": "toolu_1", "name": "weather", "input": {"city": "Oslo"}}]})").dump());
}

TEST(AnthropicInvoke, StructuredOutputComesFromTheForcedTool) {
  AnthropicFake fake;
  fake.push(anthropic_message(Json::array({vorn_test::tool_use_block("toolu_1", "Answer", {{"value", 4}})}), "tool_use"));
  const Json schema = Json::parse(R"({"title": "Answer", "type": "object", "properties": {"value": {"type": "integer"}}})");
  auto invoker = vorn_test::anthropic_invoker(fake, {.response_schema = schema});
  auto [emitter, recorded] = vorn_test::recording_emitter();
  // A response schema turns streaming off.
  const LMOutput output = vorn_test::run(invoker->invoke("2+2?", streamed_to(emitter)));
  ASSERT_TRUE(output.structured_output().has_value());
  EXPECT_EQ(std::get<Json>(*output.structured_output()).dump(), R"({"value":4})");
  EXPECT_TRUE(output.tool_calls().empty());
  const Json body = fake.message_requests().at(0).json();
  EXPECT_EQ(body["tool_choice"].dump(), R"({"type":"tool","name":"Answer"})");
  EXPECT_FALSE(body.contains("stream"));
}

// The thinking mode is asked of the provider once, before the first request, never from
// the constructor; a failed lookup warns and falls back to budgeted thinking.
TEST(AnthropicInvoke, ThinkingModeIsLookedUpLazilyOnce) {
  struct Case {
    const char* name;
    std::optional<bool> adaptive;
    int status;
    std::string thinking;
    bool warns;
  };
  for (const Case& c : {Case{"adaptive", true, 200, R"({"type":"adaptive","display":"summarized"})", false},
                        Case{"not adaptive", false, 200, R"({"type":"enabled","budget_tokens":1024})", false},
                        Case{"no capabilities", std::nullopt, 200, R"({"type":"enabled","budget_tokens":1024})", true},
                        Case{"lookup fails", false, 404, R"({"type":"enabled","budget_tokens":1024})", true}}) {
    SCOPED_TRACE(c.name);
    AnthropicFake fake;
    fake.set_model(c.adaptive, c.status);
    fake.push(anthropic_message(Json::array({vorn_test::thinking_block("Hm.", "sig"), text_block("4")})));
    vorn_test::LogCapture logs;
    auto invoker = vorn_test::anthropic_invoker(fake, {.thinking = true});
    EXPECT_EQ(fake.model_lookups(), 0u);
    vorn_test::run(invoker->invoke("2+2?"));
    vorn_test::run(invoker->invoke("3+3?"));
    invoker->set_tools({vorn_test::anthropic_weather_tool()});
    vorn_test::run(invoker->invoke("4+4?"));
    EXPECT_EQ(fake.model_lookups(), 1u);
    for (const auto& request : fake.message_requests()) EXPECT_EQ(request.json()["thinking"].dump(), c.thinking);
    EXPECT_EQ(logs.contains(vorn_core::LogLevel::WARNING, "Failed to check model adaptive thinking support: "), c.warns);
  }

  // Calls that start together wait for the one lookup.
  {
    AnthropicFake fake;
    fake.set_model(true);
    auto invoker = vorn_test::anthropic_invoker(fake, {.thinking = true});
    std::vector<boost::asio::awaitable<LMOutput>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(invoker->invoke("Hi"));
    const auto outputs = vorn_test::run(vorn_core::parallel_gather(std::move(calls)));
    EXPECT_EQ(outputs.size(), 3u);
    EXPECT_EQ(fake.model_lookups(), 1u);
    for (const auto& request : fake.message_requests()) EXPECT_EQ(request.json()["thinking"]["type"], "adaptive");
  }

  // A budget the looked-up mode refuses fails the call before anything is sent.
  AnthropicFake fake;
  fake.set_model(false);
  auto invoker = vorn_test::anthropic_invoker(fake, {.thinking = schema::ThinkingConfig({.kwargs = {{"budget_tokens", 800}}})});
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::RizurodezValueError);
  EXPECT_TRUE(fake.message_requests().empty());
}

TEST(AnthropicInvoke, CountsTokensAndReadsTheContextWindow) {
  AnthropicFake fake;
  fake.set_token_count(321);
  fake.set_model(false, 200, Json{{"max_input_tokens", nullptr}, {"max_tokens", 64000}});
  auto invoker = vorn_test::anthropic_invoker(fake, {.tools = {vorn_test::anthropic_weather_tool()}});
  EXPECT_EQ(vorn_test::run(invoker->count_input_tokens(std::vector<Message>{Message::system({"Sys"}), Message::user({"Hi"})})), 321);
  const Json body = fake.requests_to("/v1/messages/count_tokens").at(0).json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "system", "tools"}));

  const schema::ContextWindow window = vorn_test::run(invoker->get_context_window());
  EXPECT_FALSE(window.max_input_tokens.has_value());
  EXPECT_EQ(window.max_output_tokens, 64000);
  vorn_test::run(invoker->get_context_window());
  EXPECT_EQ(fake.model_lookups(), 2u);
}

TEST(AnthropicInvoke, EphemeralClientsAreClosedAfterEveryCall) {
  AnthropicFake fake;
  fake.push(anthropic_message(Json::array({text_block("One")})));
  auto invoker = vorn_test::anthropic_invoker(fake, {}, /*ephemeral=*/true);
  auto [emitter, recorded] = vorn_test::recording_emitter();
  vorn_test::run(invoker->invoke("Hi"));
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
  vorn_test::run(invoker->invoke("Hi", streamed_to(emitter)));
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
  fake.push(vorn_test::anthropic_error_reply(500, "api_error", "boom"));
  EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::BaseInvokerError);
  EXPECT_TRUE(fake.server.wait_for_open_connections_at_most(0));
  EXPECT_EQ(fake.server.accepted_connections(), 3u);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
