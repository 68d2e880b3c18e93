// Invoker copies and the invokers a processor turns into: what a copy shares with its
// source, what stays its own, and copies that are invoked (scripted and over a loopback
// server).

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_test_support.hpp"
#include "support/scripted_invoker.hpp"
#include "net/http_client.hpp"
#include "support/fake_server.hpp"
#include "support/lm_invoker_test_peer.hpp"
#include "support/openai_lm_invoker_test_peer.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/azure_openai_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/request_processor/build_lm_request_processor.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"
#include "support/test_data.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Peer = vorn_test::LMInvokerTestPeer;
using OpenAIPeer = vorn_test::OpenAILMInvokerTestPeer;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::AzureOpenAILMInvoker;
using vorn_rizurodez::lm_invoker::BaseLMInvoker;
using vorn_rizurodez::lm_invoker::InvokerTraits;
using vorn_rizurodez::lm_invoker::OpenAILMInvoker;
using vorn_rizurodez::lm_invoker::operations::PromptInvokeOptions;
using vorn_rizurodez::prompt_builder::PromptBuilder;
using vorn_rizurodez::request_processor::build_lm_request_processor;
using vorn_rizurodez::request_processor::FallbackLMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessors;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::ModelId;
using vorn_test::ScriptedInvoker;
using vorn_test::Step;

// Only the name matters to these tests: the description is empty, the schema is a bare object and
// the function returns its arguments.
vorn_core::Tool tool_named(std::string name) {
  return vorn_core::Tool::from_function(std::move(name), "", Json{{"type", "object"}},
                                        [](Json arguments) { return arguments; });
}

// Names come back in the order tools() returns them, so tests can compare whole sequences.
std::vector<std::string> tool_names(const BaseLMInvoker& invoker) {
  std::vector<std::string> names;
  for (const auto& tool : invoker.tools()) names.push_back(tool.name);
  return names;
}

// Runs the invoker's prompt namespace to completion through vorn_test::run; the namespace needs a
// prompt builder built on it first, as the tests do.
LMOutput invoke_prompt(BaseLMInvoker& invoker, Json prompt_kwargs) {
  PromptInvokeOptions call;
  call.prompt_kwargs = std::move(prompt_kwargs);
  return vorn_test::run(invoker.prompt().invoke(call));
}

// A provider class that says nothing about copies.
class PlainInvoker : public BaseLMInvoker {
 public:
  // Its traits set nothing but class_name, and the refusal message in the copy test quotes that
  // name.
  PlainInvoker() : BaseLMInvoker(ModelId::from_string("openai/gpt-test"), traits(), {}) {}
  static InvokerTraits traits() {
    InvokerTraits traits;
    traits.class_name = "PlainInvoker";
    return traits;
  }
  // Minimal overrides that make the class concrete; these tests never invoke them.
  Json _format_messages(const std::vector<vorn_rizurodez::schema::Message>&) override { return Json::array(); }
  boost::asio::awaitable<LMOutput> _invoke(Json, Json, vorn_rizurodez::output_transformer::OutputTransformerChain*,
                                           bool) override {
    co_return LMOutput();
  }
};

// A subclass of a copyable provider class that does not copy itself.
class CustomOpenAI : public OpenAILMInvoker {
 public:
  // Derives from a copyable class but gives its own class name, "CustomOpenAI"; the copy test
  // shows _shallow_copy still refuses it under that name.
  CustomOpenAI() : OpenAILMInvoker(ModelId::from_string("openai/gpt-test"), openai_traits("CustomOpenAI"), {}) {}
};

// A copy starts with its source's model, configs, tools and logger. Later assignments on the copy
// leave the source alone.
TEST(InvokerCopy, SharesTheValuesOfItsSourceButAssignmentsStayOnTheCopy) {
  auto source = processor_test::scripted("openai/gpt-test", {.default_hyperparameters = Json{{"temperature", 0.2}},
                                             .tools = {tool_named("echo")}});
  // Setting builtin before build_config means the copy's builtin_config must carry tool_choice
  // too.
  source->builtin = Json{{"tool_choice", "auto"}};
  Peer(*source).build_config();

  // _shallow_copy returns a distinct object of the same dynamic type; the next lines check pointer
  // inequality and class name.
  auto copy = source->_shallow_copy();
  auto* scripted_copy = dynamic_cast<ScriptedInvoker*>(copy.get());
  ASSERT_NE(scripted_copy, nullptr);
  EXPECT_NE(copy.get(), source.get());
  EXPECT_EQ(copy->class_name(), "ScriptedInvoker");
  EXPECT_EQ(copy->model_id(), source->model_id());
  EXPECT_EQ(copy->default_config(), source->default_config());
  EXPECT_EQ(Peer(*copy).builtin_config(), Json({{"tool_choice", "auto"}}));
  EXPECT_EQ(tool_names(*copy), std::vector<std::string>{"echo"});
  // The logger is shared by identity, not duplicated.
  EXPECT_EQ(&Peer(*copy).logger(), &Peer(*source).logger());
  // Copying builds nothing again.
  EXPECT_EQ(scripted_copy->built_configs, source->built_configs);

  // Replacing tools and default_config on the copy must not touch the source: the source keeps one
  // tool ("echo"), one tool_dict entry and temperature 0.2.
  copy->set_tools({tool_named("search"), tool_named("lookup")});
  Peer(*copy).default_config() = Json{{"temperature", 0.9}};
  EXPECT_EQ(tool_names(*copy), (std::vector<std::string>{"search", "lookup"}));
  EXPECT_EQ(tool_names(*source), std::vector<std::string>{"echo"});
  EXPECT_EQ(Peer(*source).tool_dict().size(), 1u);
  EXPECT_EQ(source->default_config(), Json({{"temperature", 0.2}}));
}

// Operation namespaces (prompt, batch, file, data_store, skill) are new objects on the copy, and
// the copy's prompt namespace starts without a builder.
TEST(InvokerCopy, OperationNamespacesAreMadeForTheCopyNeverTakenOver) {
  auto source = processor_test::scripted();
  source->prompt().build(processor_test::builder("source: {q}"));
  auto& source_batch = source->batch();
  auto& source_file = source->file();

  auto copy = source->_shallow_copy();
  // The source's prompt builder is not carried over: the copy's prompt namespace starts at
  // nullptr.
  EXPECT_EQ(copy->prompt().prompt_builder, nullptr);
  EXPECT_NE(&copy->prompt(), &source->prompt());
  EXPECT_NE(&copy->batch(), &source_batch);
  EXPECT_NE(&copy->file(), &source_file);
  EXPECT_NE(&copy->data_store(), &source->data_store());
  EXPECT_NE(&copy->skill(), &source->skill());

  // The copy's prompt namespace invokes the copy, not its source.
  copy->prompt().build(processor_test::builder("copy: {q}"));
  // The call goes through the copy's own namespace, so its attempt is recorded on the copy and the
  // source's attempts stay empty.
  LMOutput output = invoke_prompt(*copy, Json{{"q", "hi"}});
  EXPECT_EQ(output.text(), "ok");
  auto& copied = dynamic_cast<ScriptedInvoker&>(*copy);
  ASSERT_EQ(copied.attempts.size(), 1u);
  EXPECT_NE(copied.attempts[0].messages.dump().find("copy: hi"), std::string::npos);
  EXPECT_TRUE(source->attempts.empty());
  // Each namespace keeps its own builder after building; they are different objects.
  EXPECT_NE(source->prompt().prompt_builder, copy->prompt().prompt_builder);
}

// Both a class with bare traits and a subclass of a copyable class refuse to be copied and name
// themselves in the error.
TEST(InvokerCopy, ClassesThatDoNotSayHowToCopyAreRefused) {
  PlainInvoker plain;
  CustomOpenAI custom;
  const std::vector<std::pair<const BaseLMInvoker*, std::string>> cases{{&plain, "PlainInvoker"},
                                                                        {&custom, "CustomOpenAI"}};
  for (const auto& [invoker, name] : cases) {
    try {
      invoker->_shallow_copy();
      ADD_FAILURE() << name << " was copied";
    } catch (const RizurodezNotImplementedError& error) {
      // rfind with position 0 checks that the message starts with "'<name>' cannot be copied".
      EXPECT_EQ(std::string(error.what()).rfind("'" + name + "' cannot be copied", 0), 0u) << error.what();
    }
  }
}

// The primary is a copy of the processor's invoker carrying the processor's builder. The original
// invoker and the processor itself are left unchanged.
TEST(ProcessorToInvokers, PlainProcessorGivesACopyCarryingItsPromptBuilder) {
  auto invoker = processor_test::scripted();
  invoker->script = {Step::answer(LMOutput().add_text("Paris"))};
  auto prompt = processor_test::builder("Q: {query}");
  auto processor = std::make_shared<LMRequestProcessor>(prompt, invoker);

  // to_lm_invoker_cascade returns the primary invoker and a list of fallback invokers; a plain
  // processor has none.
  auto [primary, fallbacks] = processor->to_lm_invoker_cascade();
  ASSERT_NE(primary, nullptr);
  EXPECT_NE(primary.get(), invoker.get());
  EXPECT_NE(dynamic_cast<ScriptedInvoker*>(primary.get()), nullptr);
  EXPECT_TRUE(fallbacks.empty());
  // Only the copy gets the builder; the source invoker's prompt namespace stays at nullptr and the
  // processor still holds the source.
  EXPECT_EQ(primary->prompt().prompt_builder, prompt);
  EXPECT_EQ(invoker->prompt().prompt_builder, nullptr);
  EXPECT_EQ(processor->lm_invoker, invoker);

  // The script on the source invoker was carried to the copy, which answers "Paris" and records
  // the formatted "Q: capital of France?".
  EXPECT_EQ(invoke_prompt(*primary, Json{{"query", "capital of France?"}}).text(), "Paris");
  auto& copied = dynamic_cast<ScriptedInvoker&>(*primary);
  ASSERT_EQ(copied.attempts.size(), 1u);
  EXPECT_NE(copied.attempts[0].messages.dump().find("Q: capital of France?"), std::string::npos);
  EXPECT_TRUE(invoker->attempts.empty());
}

// Each fallback processor adds one invoker copy, in declaration order. A nested cascade adds only
// its own primary (gpt-nested), not its inner fallback.
TEST(ProcessorToInvokers, CascadeGivesOneCopyPerFallbackInOrderEachWithItsOwnBuilder) {
  auto primary_builder = processor_test::builder("primary {q}");
  auto second_builder = processor_test::builder("second {q}");
  auto nested_builder = processor_test::builder("nested {q}");
  auto second = std::make_shared<LMRequestProcessor>(second_builder, processor_test::scripted("openai/gpt-second"));
  auto nested = std::make_shared<FallbackLMRequestProcessor>(
      nested_builder, processor_test::scripted("openai/gpt-nested"),
      LMRequestProcessors{std::make_shared<LMRequestProcessor>(processor_test::builder("inner {q}"), processor_test::scripted("openai/gpt-inner"))});
  FallbackLMRequestProcessor cascade(primary_builder, processor_test::scripted("openai/gpt-primary"), LMRequestProcessors{second, nested});

  auto [primary, fallbacks] = cascade.to_lm_invoker_cascade();
  EXPECT_EQ(primary->model_id(), "openai/gpt-primary");
  EXPECT_EQ(primary->prompt().prompt_builder, primary_builder);
  EXPECT_NE(primary.get(), cascade.lm_invoker.get());
  // Two fallbacks for two entries: the inner "gpt-inner" processor of the nested cascade is not
  // flattened into the list.
  ASSERT_EQ(fallbacks.size(), 2u);
  EXPECT_EQ(fallbacks[0]->model_id(), "openai/gpt-second");
  EXPECT_EQ(fallbacks[0]->prompt().prompt_builder, second_builder);
  EXPECT_NE(fallbacks[0].get(), second->lm_invoker.get());
  EXPECT_EQ(fallbacks[1]->model_id(), "openai/gpt-nested");
  EXPECT_EQ(fallbacks[1]->prompt().prompt_builder, nested_builder);
  // Copying for the cascade leaves the fallback processor's own invoker without a builder.
  EXPECT_EQ(second->lm_invoker->prompt().prompt_builder, nullptr);
}

// A missing builder is refused whether it is on a plain processor or on any fallback of a cascade
// whose primary has one.
TEST(ProcessorToInvokers, ProcessorWithoutPromptBuilderIsRefusedByThePromptNamespace) {
  const std::string expected = "Prompt builder input is required. Provide prompt_builder or at least one template.";
  LMRequestProcessor plain(nullptr, processor_test::scripted());
  FallbackLMRequestProcessor cascade(processor_test::builder("{q}"), processor_test::scripted(),
                                     LMRequestProcessors{std::make_shared<LMRequestProcessor>(nullptr, processor_test::scripted())});
  // Both pointers are cast to the base type so the braced list deduces one element type.
  for (const LMRequestProcessor* processor : {static_cast<const LMRequestProcessor*>(&plain),
                                              static_cast<const LMRequestProcessor*>(&cascade)}) {
    try {
      processor->to_lm_invoker_cascade();
      ADD_FAILURE() << "no error";
    } catch (const RizurodezValueError& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
}

// ---- OpenAI invokers over the loopback server ----

TEST(OpenAIInvokerCopy, ProcessorCopyFormatsWithItsBuilderAndCallsTheModel) {
  // The server answers every Responses request with the text fixture, so the copy's outgoing
  // request can be inspected.
  vorn_test::FakeServer server;
  server.on("POST", "/v1/responses", vorn_test::FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));
  auto processor = build_lm_request_processor("openai/" + server.url("/v1") + ":gpt-test",
                                              {.credentials = "test-key", .user_template = "Tell a story about {topic}."});

  // The copy keeps the processor's base URL and key: the request goes to the loopback server with
  // "Bearer test-key".
  auto [primary, fallbacks] = processor->to_lm_invoker_cascade();
  ASSERT_NE(std::dynamic_pointer_cast<OpenAILMInvoker>(primary), nullptr);
  auto output = invoke_prompt(*primary, Json{{"topic", "a unicorn"}});

  EXPECT_EQ(output.text(),
            "In a peaceful grove beneath a silver moon, a unicorn named Lumina discovered a hidden pool.");
  const auto sent = server.last_request();
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
  EXPECT_EQ(sent.json()["model"], "gpt-test");
  EXPECT_NE(sent.body.find("Tell a story about a unicorn."), std::string::npos);
}

// A persistent client is shared by the copy. Releasing it through the copy clears it for the
// source, and the copy builds a new client after the source is destroyed.
TEST(OpenAIInvokerCopy, CopySharesThePersistentClientAndOutlivesItsSource) {
  vorn_test::FakeServer server;
  server.on("POST", "/v1/responses", vorn_test::FakeReply::text(vorn_test::openai_fixture("response_text.json"), 200, "application/json"));
  auto source = OpenAILMInvoker::create(
      {.model_name = "gpt-test",
       .api_key = "sk-x",
       .base_url = server.url("/v1"),
       .client_config = vorn_rizurodez::schema::ClientConfig::create(
           {.lifecycle = vorn_rizurodez::schema::ClientLifecycle::PERSISTENT,
            .http_client = std::make_shared<vorn_net::HttpClient>(
                vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot})})});
  // The copy starts with the same client object and the same client kwargs as its source.
  auto copy = std::dynamic_pointer_cast<OpenAILMInvoker>(source->_shallow_copy());
  ASSERT_NE(copy, nullptr);
  auto first_client = source->client();
  ASSERT_NE(first_client, nullptr);
  EXPECT_EQ(copy->client(), first_client);
  EXPECT_EQ(OpenAIPeer(*copy).client_kwargs(), OpenAIPeer(*source).client_kwargs());

  // Released through the copy: the source sees it too, and the copy rebuilds the client
  // after its source is gone.
  vorn_test::run(copy->release_resources());
  // Release through the copy also nulls the source's client, so the client state is shared, not
  // duplicated.
  EXPECT_EQ(source->client(), nullptr);
  // Destroying the source must not break the copy's next call.
  source.reset();
  copy->prompt().build(processor_test::builder("{q}"));
  EXPECT_FALSE(invoke_prompt(*copy, Json{{"q", "hi"}}).text().empty());
  // The next invoke builds a fresh client, different from the released one.
  EXPECT_NE(copy->client(), nullptr);
  EXPECT_NE(copy->client(), first_client);
  // Only the copy's single invoke reached the server; copying and releasing send nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

// An Azure invoker copies as AzureOpenAILMInvoker with the same model, builtin config and tools,
// not as its OpenAI parent.
TEST(OpenAIInvokerCopy, AzureInvokerCopiesAsItsOwnClass) {
  // The endpoint is never contacted here; only construction and copying are exercised.
  auto source = AzureOpenAILMInvoker::create({.azure_endpoint = "https://example.invalid/openai/v1",
                                               .azure_deployment = "deployment",
                                               .api_key = "key",
                                               .tools = {tool_named("echo")}});
  auto copy = source->_shallow_copy();
  ASSERT_NE(std::dynamic_pointer_cast<AzureOpenAILMInvoker>(copy), nullptr);
  EXPECT_EQ(copy->class_name(), "AzureOpenAILMInvoker");
  EXPECT_EQ(copy->model_id(), source->model_id());
  EXPECT_EQ(Peer(*copy).builtin_config(), Peer(*source).builtin_config());
  EXPECT_EQ(tool_names(*copy), std::vector<std::string>{"echo"});
}

}  // namespace
