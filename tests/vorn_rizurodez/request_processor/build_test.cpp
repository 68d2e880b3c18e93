// Building invokers and processors from settings, and one request end to end against a
// loopback server that speaks the Responses interface.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_server.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/request_processor.hpp"
#include "support/error_message.hpp"
#include "support/test_data.hpp"

namespace {

using Json = nlohmann::ordered_json;
using OpenAIPeer = vorn_test::OpenAILMInvokerTestPeer;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::ProviderRateLimitError;
using vorn_rizurodez::exceptions::RizurodezTypeError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::AzureOpenAILMInvoker;
using vorn_rizurodez::lm_invoker::build_lm_invoker;
using vorn_rizurodez::lm_invoker::InvokerConfig;
using vorn_rizurodez::lm_invoker::KwargValue;
using vorn_rizurodez::lm_invoker::OpenAILMInvoker;
using vorn_rizurodez::request_processor::build_lm_request_processor;
using vorn_rizurodez::request_processor::FallbackLMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessors;
using vorn_rizurodez::request_processor::ProcessOptions;
using vorn_rizurodez::request_processor::PromptBuilderKwargs;
using vorn_rizurodez::request_processor::UsesLM;
using vorn_rizurodez::schema::ModelId;

// Logger the invoker factory writes to; the first test reads its INFO messages to tell where a
// build failed.
const std::string FACTORY_LOGGER = "vorn_rizurodez.utils.build_invoker";

using vorn_test::ScopedEnv;

// Building needs prompt input before any provider work: credentials alone are refused for both
// providers. With a user template and key defaults, the build gives a single non-fallback
// processor.
TEST(BuildLMRequestProcessor, BuildsThePromptFirstAndAPlainProcessor) {
  vorn_test::LogCapture logs;
  // Credentials are given but no template and no prompt builder, so building throws
  // RizurodezValueError.
  EXPECT_THROW(build_lm_request_processor("openai/gpt-test", {.credentials = "k"}), RizurodezValueError);
  EXPECT_THROW(build_lm_request_processor("anthropic/claude-x", {.credentials = "k"}), RizurodezValueError);
  // The first failure came from the prompt: no provider class was chosen for it.
  EXPECT_EQ(logs.messages(LogLevel::INFO, FACTORY_LOGGER).size(), 0u);

  // key_defaults supplies "language" whenever format gets no value for it, so {"query": "hello"}
  // formats to "hello in French".
  auto processor = build_lm_request_processor(
      "openai/gpt-test", {.credentials = "k",
                          .user_template = "{query} in {language}",
                          .prompt_builder_kwargs = PromptBuilderKwargs{.key_defaults = {{{"language", "French"}}}}});
  // No fallbacks were asked for, so the result must not be a FallbackLMRequestProcessor.
  EXPECT_EQ(dynamic_cast<FallbackLMRequestProcessor*>(processor.get()), nullptr);
  auto messages = processor->prompt_builder->format(Json{{"query", "hello"}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<std::string>(messages[0].contents.at(0)), "hello in French");
  // The invoker's model_id keeps the "openai/" provider prefix from the model string.
  EXPECT_EQ(processor->lm_invoker->model_id(), "openai/gpt-test");
}

// ---- end to end over the loopback server ----

std::string base_url_model(const vorn_test::FakeServer& server, const std::string& name) {
  // Packs provider, loopback base URL and model name into one string; the end-to-end test shows
  // only the name after the final colon reaches the request body's "model" field.
  return "openai/" + server.url("/v1") + ":" + name;
}

TEST(RequestProcessorEndToEnd, PromptToResponsesRequestToOutput) {
  vorn_test::FakeServer server;
  // Every POST to /v1/responses gets the fixture body with status 200, so the test checks only
  // what was sent and how the reply is parsed.
  server.on("POST", "/v1/responses", vorn_test::FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));

  auto processor =
      build_lm_request_processor(base_url_model(server, "gpt-test"),
                                 {.credentials = "test-key",
                                  .config = InvokerConfig{{"default_hyperparameters", Json{{"temperature", 0.3}}}},
                                  .system_template = "You are a storyteller.",
                                  .user_template = "Tell a story about {topic}."});
  ProcessOptions request;
  // These kwargs fill {topic} in the user template.
  request.kwargs = {{"topic", "a unicorn"}};
  auto output = vorn_test::run(processor->process(request));

  EXPECT_EQ(output.text(),
            "In a peaceful grove beneath a silver moon, a unicorn named Lumina discovered a hidden pool.");
  const auto sent = server.last_request();
  // The credentials string becomes the bearer token in the authorization header.
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
  const Json body = sent.json();
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["temperature"], 0.3);
  // Prompt text is found by searching the serialized body, so the check doesn't depend on how
  // messages are nested.
  EXPECT_NE(body.dump().find("Tell a story about a unicorn."), std::string::npos);
  EXPECT_NE(body.dump().find("You are a storyteller."), std::string::npos);
}

// A 429 from the first server must become ProviderRateLimitError. The cascade then logs one
// warning and answers from the second processor, formatted with that processor's own template.
TEST(RequestProcessorEndToEnd, RateLimitedPrimaryFallsBackToTheSecondModel) {
  vorn_test::FakeServer busy;
  busy.on("POST", "/v1/responses",
          vorn_test::FakeReply::text(vorn_test::openai_fixture("error_rate_limit.json"), 429, "application/json"));
  vorn_test::FakeServer calm;
  calm.on("POST", "/v1/responses", vorn_test::FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));

  auto primary = build_lm_request_processor(base_url_model(busy, "gpt-primary"),
                                            {.credentials = "k", .user_template = "{q}"});
  auto second = build_lm_request_processor(base_url_model(calm, "gpt-second"),
                                           {.credentials = "k", .user_template = "second: {q}"});
  // The cascade reuses the primary processor's builder and invoker and lists the second processor
  // as its only fallback.
  FallbackLMRequestProcessor cascade(primary->prompt_builder, primary->lm_invoker, LMRequestProcessors{second});

  vorn_test::LogCapture logs;
  auto output = vorn_test::run(cascade.process(Json{{"q", "hi"}}));
  EXPECT_FALSE(output.text().empty());
  // The warning names the failed processor by model id and gives the exception's class name.
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "FallbackLMRequestProcessor"),
            std::vector<std::string>{
                "Processor 'openai/gpt-primary' failed with ProviderRateLimitError. Falling back to next processor."});
  // The busy server saw exactly one request, so the primary was tried once before the cascade
  // moved on.
  EXPECT_EQ(busy.requests().size(), 1u);
  // "second: hi" shows the fallback formatted the same kwargs with its own template, not the
  // primary's.
  EXPECT_NE(calm.last_request().body.find("second: hi"), std::string::npos);
}

// with_structured_output builds a processor for the given schema and passes trailing arguments to
// the subclass constructor. A fallback in the options turns the result into a cascade traced under
// the subclass name.
TEST(UsesLMStructuredOutput, BuildsTheInvokerWithTheSchemaAndTheSettingsFallbacks) {
  class Extractor : public UsesLM {
   public:
    // The label argument comes from the trailing "first" passed to with_structured_output.
    Extractor(std::shared_ptr<LMRequestProcessor> processor, std::string label) : label(std::move(label)) {
      set_lm_request_processor(processor);
    }
    std::string label;
  };
  // The options for "openai/gpt-test" carry no credentials; OPENAI_API_KEY is set in the
  // environment for this test.
  ScopedEnv key("OPENAI_API_KEY", "env-key");
  const Json schema = {{"title", "Answer"},
                       {"type", "object"},
                       {"properties", {{"answer", {{"type", "string"}}}}},
                       {"required", {"answer"}}};
  auto fallback = build_lm_request_processor("openai/gpt-fallback", {.credentials = "k", .user_template = "{text}"});
  auto extractor = UsesLM::with_structured_output<Extractor>(
      "openai/gpt-test", schema, {.user_template = "{text}", .fallback_lmrp = {fallback}}, "first");

  EXPECT_EQ(extractor.label, "first");
  // The dynamic_cast to a reference throws std::bad_cast if the processor is not a cascade, which
  // fails the test.
  auto& cascade = dynamic_cast<FallbackLMRequestProcessor&>(*extractor.lm_request_processor());
  EXPECT_EQ(*cascade._fallback_lmrp, LMRequestProcessors{fallback});
  // The schema reaches the invoker unchanged as its response schema.
  EXPECT_EQ(cascade.lm_invoker->response_schema(), schema);
  // The trace name is the concrete subclass name, "Extractor", not the base class.
  EXPECT_EQ(cascade._trace_component_name, "Extractor");
}

}  // namespace
