// A finished Responses result becoming one LMOutput: item order, citations, thinking,
// tool and MCP calls, code results, generated images, structured output, usage and finish
// details, output hooks, embedded failures and replies that do not fit their records.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_support.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::RawProviderError;
using schema::LMOutput;
using vorn_test::ReplyStateInvoker;
using vorn_test::response_fixture;

std::vector<std::string> item_types(const LMOutput& output) {
  std::vector<std::string> types;
  for (const auto& item : output.outputs) types.push_back(item.type);
  return types;
}

// Builds a processor over the given invoker and output hooks, with no streaming hooks, and runs
// the non-streamed path on an already parsed response; most tests pass no hooks and so see the
// bare output.
LMOutput process(const BaseLMInvoker& invoker, const Json& response, const std::vector<OutputHooks>& hooks = {}) {
  const std::vector<StreamingHooks> no_streaming_hooks;
  OpenAIOutputProcessor processor(invoker, hooks, no_streaming_hooks);
  return processor._process_standard_output(response);
}

// The same fixture is read twice: once with thinking on, which turns the reasoning item into
// thinking items, and once without, at the end.
TEST(OpenAIReply, ThinkingTextsThenCitationsPerPartWithUsageAndFinishDetails) {
  const auto invoker = ReplyStateInvoker::make({.thinking = true});
  const Json response = response_fixture("web_search.json");

  const LMOutput output = process(*invoker, response);

  // The reasoning item first (its empty middle summary part skipped), the web search call
  // adds nothing, then the message: both texts, then the citations part by part.
  EXPECT_EQ(item_types(output), (std::vector<std::string>{"thinking", "thinking", "text", "text", "citation",
                                                          "citation", "citation", "citation"}));
  // Both thinkings come from one reasoning item, so they share its id; their texts are summary
  // parts 0 and 2, so the skipped part leaves no gap item.
  const auto thinkings = output.thinkings();
  ASSERT_EQ(thinkings.size(), 2u);
  EXPECT_EQ(thinkings[0].id, "rs_0a1b2c3d4e5f");
  EXPECT_EQ(thinkings[1].id, "rs_0a1b2c3d4e5f");
  EXPECT_EQ(thinkings[0].thinking, response["output"][0]["summary"][0]["text"]);
  EXPECT_EQ(thinkings[1].thinking, response["output"][0]["summary"][2]["text"]);
  // The thinking record's own type is expected to be empty, while the output item's tag listed
  // above is "thinking".
  EXPECT_EQ(thinkings[0].type, "");
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"The bridge opened in 1937 [1].",
                                                      "It is 2,737 m long — étonnant! [2]"}));

  // Identical annotations stay two citations; each carries its kind and the whole map.
  const auto citations = output.citations();
  // Citations follow the message's content parts in order: the two annotations of part 0, then the
  // two of part 1.
  const Json& parts = response["output"][2]["content"];
  ASSERT_EQ(citations.size(), 4u);
  // A citation's content holds the annotation's kind, and its metadata holds the whole annotation
  // map.
  EXPECT_EQ(citations[0].content, "url_citation");
  EXPECT_EQ(citations[0].metadata, parts[0]["annotations"][0]);
  EXPECT_EQ(citations[1].metadata, parts[0]["annotations"][1]);
  EXPECT_EQ(citations[2].metadata, parts[1]["annotations"][0]);
  EXPECT_EQ(citations[3].content, "file_citation");
  EXPECT_EQ(citations[3].metadata, parts[1]["annotations"][1]);

  // The counts add up: 1000 cached + 100 written + 100 uncached = 1200 input, and 128 thinking +
  // 172 response = 300 output.
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 1200);
  EXPECT_EQ(output.token_usage->output_tokens, 300);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 1000);
  EXPECT_EQ(output.token_usage->input_token_details->cache_write_tokens, 100);
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 100);
  EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 128);
  EXPECT_EQ(output.token_usage->output_token_details->response_tokens, 172);
  // Even a completed reply gets an incomplete_details map with a null reason, so readers of
  // finish_details always find both keys.
  EXPECT_EQ(output.finish_details.dump(), R"({"status":"completed","incomplete_details":{"reason":null}})");
  // The standard path sets no duration and no metadata of its own.
  EXPECT_FALSE(output.duration.has_value());
  EXPECT_TRUE(output.metadata.empty());

  // Without thinking the reasoning item adds nothing.
  const auto plain = ReplyStateInvoker::make();
  EXPECT_EQ(item_types(process(*plain, response)).front(), "text");
}

TEST(OpenAIReply, OutputHooksSeeEveryItemAfterItsOwnItems) {
  const auto invoker = ReplyStateInvoker::make({.thinking = true});
  std::vector<std::string> seen;
  // The first hook records the item type and how many outputs exist when it runs; the second adds
  // one text per item, so later counts include the texts it added for earlier items.
  const std::vector<OutputHooks> hooks = {
      [&](const Json& item, LMOutput& output) {
        seen.push_back(item["type"].get<std::string>() + "@" + std::to_string(output.outputs.size()));
      },
      [](const Json& item, LMOutput& output) { output.add_text("after " + item["type"].get<std::string>()); },
  };

  // Trace of the counts: the reasoning gives 2 thinkings (@2), and the hook adds a text (3); the
  // search call adds nothing (@3), and the hook adds one (4); the message adds 2 texts and 4
  // citations (@10).
  const LMOutput output = process(*invoker, response_fixture("web_search.json"), hooks);

  // Each hook call sees the items of its own item, and what the second hook added for the
  // items before; usage is set only after the last item.
  EXPECT_EQ(seen, (std::vector<std::string>{"reasoning@2", "web_search_call@3", "message@10"}));
  // texts() skips thinkings and citations, so the hook texts are the first two texts and the last
  // one.
  const auto texts = output.texts();
  EXPECT_EQ(texts[0], "after reasoning");
  EXPECT_EQ(texts[1], "after web_search_call");
  EXPECT_EQ(texts.back(), "after message");
  // The last output item is the hook's text, so each hook call runs after the items of its own
  // source item have been added.
  EXPECT_EQ(output.outputs.back().type, "text");
}

TEST(OpenAIReply, FunctionCallsNeedToolsAndUseTheCallId) {
  const Json response = response_fixture("function_calls.json");

  // Only with a tool on the invoker do function call items become tool calls; the call id field is
  // required, as the malformed cases below show.
  const auto with_tools = ReplyStateInvoker::make({.tools = {vorn_test::weather_tool()}});
  const auto calls = process(*with_tools, response).tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_Wx1");
  EXPECT_EQ(calls[0].name, "get_weather");
  EXPECT_EQ(calls[0].args, (Json{{"city", "Oslo"}, {"unit", "celsius"}}));
  EXPECT_EQ(calls[1].id, "call_Wx2");
  // The second call's arguments decode to an empty map, not to null.
  EXPECT_EQ(calls[1].args, Json::object());

  const auto without_tools = ReplyStateInvoker::make();
  // With no tools on the invoker, this response yields no output items at all.
  EXPECT_TRUE(process(*without_tools, response).outputs.empty());
}

TEST(OpenAIReply, McpCallsCodeResultsAndGeneratedImages) {
  const auto invoker = ReplyStateInvoker::make();

  const LMOutput mcp = process(*invoker, response_fixture("mcp.json"));
  EXPECT_EQ(item_types(mcp), (std::vector<std::string>{"mcp_call", "mcp_call", "text"}));
  const auto mcp_calls = mcp.mcp_calls();
  // The first MCP call compares equal field by field; the second one has an empty args map and no
  // output.
  EXPECT_EQ(mcp_calls[0], (schema::MCPCall{.id = "mcp_0a1b2c3d4ea1",
                                           .server_name = "docs",
                                           .tool_name = "search",
                                           .args = {{"query", "retry policy"}},
                                           .output = "3 results"}));
  EXPECT_EQ(mcp_calls[1].args, Json::object());
  EXPECT_EQ(mcp_calls[1].output, std::nullopt);

  const Json code_response = response_fixture("code_interpreter.json");
  const LMOutput code = process(*invoker, code_response);
  EXPECT_EQ(item_types(code), (std::vector<std::string>{"code_exec_result", "text"}));
  // A code result keeps its outputs in order, mixing text logs with attachments; the middle entry
  // here is a PNG image.
  const auto result = code.code_exec_results().at(0);
  EXPECT_EQ(result.id, "ci_0a1b2c3d4e80");
  EXPECT_EQ(result.code, "import math\nprint(math.pi)\nplot()");
  ASSERT_EQ(result.output.size(), 3u);
  EXPECT_EQ(std::get<std::string>(result.output[0]), "3.141592653589793\n");
  const auto& chart = std::get<std::shared_ptr<schema::Attachment>>(result.output[1]);
  EXPECT_EQ(chart->mime_type, "image/png");
  EXPECT_EQ(std::get<std::string>(result.output[2]), "done\n");

  const Json image_response = response_fixture("image_generation.json");
  const LMOutput image = process(*invoker, image_response);
  EXPECT_EQ(item_types(image), (std::vector<std::string>{"attachment", "text"}));
  const auto attachment = image.attachments().at(0);
  EXPECT_EQ(attachment->mime_type, "image/png");
  // A generated image's attachment data is the base64-decoded "result" field of its item.
  EXPECT_EQ(attachment->data, pystyle::b64decode(image_response["output"][0]["result"].get<std::string>()));
}

TEST(OpenAIReply, RefusalsStayTextAndOtherTextBecomesStructuredWithASchema) {
  const Json response = response_fixture("refusal.json");

  const auto plain = ReplyStateInvoker::make();
  // Without a schema both parts stay text, including the second, whose JSON has a trailing comma.
  EXPECT_EQ(process(*plain, response).texts(),
            (std::vector<std::string>{"I can't help with that.", "{\"answer\": \"4\", \"sure\": true,}"}));

  const Json schema = {{"title", "Answer"},
                       {"type", "object"},
                       {"properties", {{"answer", {{"type", "string"}}}, {"sure", {{"type", "boolean"}}}}}};
  const auto structured = ReplyStateInvoker::make({.response_schema = schema});
  // With a schema, the refusal stays text, while the other text, trailing comma and all, parses
  // into the map {answer: "4", sure: true}.
  const LMOutput output = process(*structured, response);
  EXPECT_EQ(item_types(output), (std::vector<std::string>{"text", "structured"}));
  EXPECT_EQ(output.text(), "I can't help with that.");
  EXPECT_EQ(std::get<Json>(output.structured_outputs().at(0)), (Json{{"answer", "4"}, {"sure", true}}));

  // Text that holds no map, and an empty text part.
  struct Case {
    std::string text;
    bool type_error;
  };
  // A JSON array and text that is no JSON both raise RizurodezTypeError, while an empty text part
  // produces no item at all.
  for (const Case& c : {Case{"[1, 2]", true}, Case{"no json here", true}, Case{"", false}}) {
    Json reply = response;
    // Replaces every part of the first item with one output_text part whose annotations are null.
    reply["output"][0]["content"] = Json::array({{{"type", "output_text"}, {"text", c.text}, {"annotations", nullptr}}});
    if (c.type_error) {
      EXPECT_THROW(process(*structured, reply), exceptions::RizurodezTypeError) << c.text;
    } else {
      EXPECT_TRUE(process(*structured, reply).outputs.empty());
    }
  }
}

TEST(OpenAIReply, IncompleteAndEmptyResultsStillCarryFinishDetailsAndUsage) {
  const auto invoker = ReplyStateInvoker::make();
  const LMOutput incomplete = process(*invoker, response_fixture("incomplete.json"));
  EXPECT_TRUE(incomplete.outputs.empty());
  EXPECT_EQ(incomplete.finish_details.dump(),
            R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})");
  // Usage is read even when the reply has no items: the thinking-token count still comes through.
  EXPECT_EQ(incomplete.token_usage->output_token_details->thinking_tokens, 256);

  Json empty = response_fixture("function_calls.json");
  // Emptying the output list leaves usage (80 input tokens) and the status in place.
  empty["output"] = Json::array();
  const LMOutput nothing = process(*invoker, empty);
  EXPECT_TRUE(nothing.outputs.empty());
  EXPECT_EQ(nothing.token_usage->input_tokens, 80);
  EXPECT_EQ(nothing.finish_details["status"], "completed");
}

// Parts the interface allows to be null: a code-interpreter call with no code or outputs
// yet, an image generation that produced no image, a result without usage.
TEST(OpenAIReply, NullPartsTheInterfaceAllowsAreNotFailures) {
  const auto invoker = ReplyStateInvoker::make();
  Json response = response_fixture("code_interpreter.json");
  response["output"][0]["code"] = nullptr;
  response["output"][0]["outputs"] = nullptr;
  response["usage"] = nullptr;
  const LMOutput code = process(*invoker, response);
  // A null code becomes an empty string and null outputs become an empty list, rather than
  // raising.
  EXPECT_EQ(code.code_exec_results().at(0), (schema::CodeExecResult{.id = "ci_0a1b2c3d4e80", .code = "", .output = {}}));
  // A null usage gives no token_usage at all, not zero counts.
  EXPECT_FALSE(code.token_usage.has_value());

  Json image = response_fixture("image_generation.json");
  // A failed image generation with a null result adds no attachment, so only the message's text
  // remains.
  image["output"][0]["status"] = "failed";
  image["output"][0]["result"] = nullptr;
  EXPECT_EQ(item_types(process(*invoker, image)), (std::vector<std::string>{"text"}));
}

TEST(OpenAIReply, MalformedRepliesFail) {
  const auto invoker = ReplyStateInvoker::make({.tools = {vorn_test::weather_tool()}});
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(Json&)> spoil;
    std::function<void(const std::exception_ptr&)> check;
  };
  // Takes a null pointer only to name the type E. The returned checker rethrows the captured
  // error, accepts E, and reports any other std::exception as a test failure.
  const auto is = []<class E>(E*) {
    return [](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const E&) {
      } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
      }
    };
  };
  // Members that do not decode (arguments, images) are in output_garbled_test.cpp.
  const Case cases[] = {
      {"a function call without its call id", "function_calls.json",
       [](Json& r) { r["output"][0].erase("call_id"); }, is((schema::ValidationError*)nullptr)},
      {"a function call whose arguments are no text", "function_calls.json",
       [](Json& r) { r["output"][0]["arguments"] = Json{{"city", "Oslo"}}; }, is((schema::ValidationError*)nullptr)},
      {"no output list", "mcp.json", [](Json& r) { r.erase("output"); }, is((schema::ValidationError*)nullptr)},
      {"a message without content", "mcp.json", [](Json& r) { r["output"][3]["content"] = nullptr; },
       is((schema::ValidationError*)nullptr)},
      {"cached tokens beyond the input", "mcp.json",
       [](Json& r) { r["usage"]["input_tokens_details"]["cached_tokens"] = 301; },
       is((exceptions::RizurodezValueError*)nullptr)},
      {"reasoning tokens beyond the output", "mcp.json",
       [](Json& r) { r["usage"]["output_tokens_details"]["reasoning_tokens"] = 51; },
       is((exceptions::RizurodezValueError*)nullptr)},
      {"a token count that is text", "mcp.json", [](Json& r) { r["usage"]["input_tokens"] = "300"; },
       is((schema::ValidationError*)nullptr)},
  };
  // Each case spoils a fresh copy of its fixture, and the error is captured as an exception_ptr so
  // that check can test its exact type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json response = response_fixture(c.fixture);
    c.spoil(response);
    std::exception_ptr error;
    try {
      process(*invoker, response);
    } catch (...) {
      error = std::current_exception();
    }
    // Fails the case when nothing was raised, before check looks at the type.
    ASSERT_TRUE(error) << "no error";
    c.check(error);
  }

  // A hook that raises ends the pass: no later item is processed.
  int calls = 0;
  // The hook counts its calls before it throws. Since the mcp fixture has at least four items, a
  // count of 1 shows that processing stops at the first hook call.
  const std::vector<OutputHooks> failing = {[&](const Json&, LMOutput&) {
    ++calls;
    throw std::runtime_error("hook failed");
  }};
  EXPECT_THROW(process(*invoker, response_fixture("mcp.json"), failing), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(OpenAIReply, FailedResultsRaiseTheEmbeddedErrorBeforeAnyItem) {
  const auto invoker = ReplyStateInvoker::make();
  int hook_calls = 0;
  const std::vector<OutputHooks> hooks = {[&](const Json&, LMOutput&) { ++hook_calls; }};
  Json failed = response_fixture("failed.json");
  // Gives the failed reply real items that would reach the hook; a hook count of 0 shows that the
  // error is raised before any item is processed.
  failed["output"] = response_fixture("mcp.json")["output"];
  try {
    process(*invoker, failed, hooks);
    FAIL() << "no error";
  } catch (const RawProviderError& error) {
    EXPECT_STREQ(error.what(), "The model failed to generate a response.");
    // The code comes from the error payload, while status_code stays null.
    EXPECT_EQ(*error.attribute("code"), "server_error");
    EXPECT_TRUE(error.attribute("status_code")->is_null());
  }
  EXPECT_EQ(hook_calls, 0);

  // Only "failed" raises.
  for (const char* status : {"completed", "incomplete", "in_progress"}) {
    Json reply = failed;
    reply["status"] = status;
    EXPECT_NO_THROW(process(*invoker, reply)) << status;
  }
}

TEST(OpenAIReply, EmbeddedErrorsReadMessageCodeAndStatusOfThePayload) {
  const auto invoker = ReplyStateInvoker::make();
  const std::vector<OutputHooks> no_hooks;
  const std::vector<StreamingHooks> no_streaming_hooks;
  const OpenAIOutputProcessor processor(*invoker, no_hooks, no_streaming_hooks);
  struct Case {
    Json error;
    std::string text;
    Json code;
    Json status_code;
  };
  // Used when the error is null or its message is empty.
  const std::string fallback = "The model provider reported an error in the response.";
  // Traced cases: code "503" also gives status 503; status_code "502" wins over code 429 and gives
  // 502; status_code true and a non-numeric code give null; status_code 0 falls back to code 500.
  const Case cases[] = {
      {nullptr, fallback, nullptr, nullptr},
      {{{"message", ""}, {"code", "server_error"}}, fallback, "server_error", nullptr},
      {{{"message", "busy"}, {"code", "503"}}, "busy", "503", 503},
      {{{"message", "slow"}, {"code", 429}, {"status_code", "502"}}, "slow", 429, 502},
      {{{"message", "x"}, {"code", "rate_limit_exceeded"}, {"status_code", true}}, "x", "rate_limit_exceeded", nullptr},
      {{{"message", "x"}, {"code", 500}, {"status_code", 0}}, "x", 500, 500},
  };
  for (const Case& c : cases) {
    Json response = {{"status", "failed"}, {"error", c.error}, {"output", Json::array()}};
    try {
      processor._raise_for_embedded_error(response);
      ADD_FAILURE() << "no error for " << c.error.dump();
    } catch (const RawProviderError& error) {
      EXPECT_EQ(error.what(), c.text) << c.error.dump();
      EXPECT_EQ(*error.attribute("code"), c.code) << c.error.dump();
      EXPECT_EQ(*error.attribute("status_code"), c.status_code) << c.error.dump();
      // None of these payloads sets a body, so that attribute is always null here.
      EXPECT_TRUE(error.attribute("body")->is_null());
    }
  }
}

// _get_value reads only from maps: a missing key, a null value, an array, null and a string all
// give null.
TEST(OpenAIReply, GetValueReadsMapsOnly) {
  const Json map = {{"a", 1}, {"n", nullptr}};
  EXPECT_EQ(OpenAIOutputProcessor::_get_value(map, "a"), 1);
  EXPECT_TRUE(OpenAIOutputProcessor::_get_value(map, "missing").is_null());
  EXPECT_TRUE(OpenAIOutputProcessor::_get_value(map, "n").is_null());
  EXPECT_TRUE(OpenAIOutputProcessor::_get_value(Json::array({1}), "a").is_null());
  EXPECT_TRUE(OpenAIOutputProcessor::_get_value(nullptr, "a").is_null());
  EXPECT_TRUE(OpenAIOutputProcessor::_get_value("text", "a").is_null());
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
