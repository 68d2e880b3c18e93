/*
 * Exercises the quickstart program's `run` entry point by handing it argument lists and capturing
 * its exit code, standard output and error output as strings. A `FakeServer` replays either a
 * recorded Responses event stream or a JSON error reply, and records the last request so its body
 * and authorization header can be checked. The tests cover four outcomes: exit code 0 for a
 * streamed answer with a usage line, 1 for a failed call, and 2 for a missing key or a bad
 * argument. Environment variables are set or unset per test through `ScopedEnv`, so key lookup
 * sees only what each test chooses.
 */
#include "quickstart.hpp"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/fake_server.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using vorn_test::FakeReply;
using vorn_test::FakeServer;

using ScopedVariable = vorn_test::ScopedEnv;

// A Responses stream of three text deltas, as the provider sends it.
std::vector<std::string> answer_stream() {
  // The response prefix is left open after "model". Both the created and the completed events
  // append status, output and usage and then close it, so the two events share the same id, model
  // and timestamp.
  const std::string head = R"({"id":"resp_q1","object":"response","created_at":1755000000,"model":"my-model",)";
  // Formats one server-sent event as an event line, a data line and a blank line, which ends the
  // event.
  auto block = [](const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  };
  // The text is spliced into the JSON unescaped, so callers pass only text without quotes or
  // backslashes.
  auto delta = [&](int sequence, const std::string& text) {
    return block("response.output_text.delta",
                 R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(sequence) +
                     R"(,"item_id":"msg_q1","output_index":0,"content_index":0,"delta":")" + text +
                     R"(","logprobs":[]})");
  };
  // The finished item is used both in `output_item.done` and in the completed response. Its text
  // equals the three deltas joined: "Rivers" + " run" + " to the sea.".
  const std::string message =
      R"({"id":"msg_q1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Rivers run to the sea.","annotations":[]}]})";
  // Events carry sequence numbers 0 through 8 in order. The usage of 12 input and 6 output tokens
  // is what the expected summary line reports.
  return {
      block("response.created", R"({"type":"response.created","sequence_number":0,"response":)" + head +
                                    R"("status":"in_progress","output":[],"usage":null}})"),
      block("response.output_item.added",
            R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"msg_q1","type":"message","status":"in_progress","role":"assistant","content":[]}})"),
      block("response.content_part.added",
            R"({"type":"response.content_part.added","sequence_number":2,"item_id":"msg_q1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})"),
      delta(3, "Rivers"),
      delta(4, " run"),
      delta(5, " to the sea."),
      block("response.output_text.done",
            R"({"type":"response.output_text.done","sequence_number":6,"item_id":"msg_q1","output_index":0,"content_index":0,"text":"Rivers run to the sea.","logprobs":[]})"),
      block("response.output_item.done",
            R"({"type":"response.output_item.done","sequence_number":7,"output_index":0,"item":)" + message + "}"),
      block("response.completed",
            R"({"type":"response.completed","sequence_number":8,"response":)" + head +
                R"("status":"completed","output":[)" + message +
                R"(],"usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":0},"output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":18}}})"),
  };
}

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Writing to string streams instead of the process streams lets each test compare the exact text
// on either stream.
Outcome run_quickstart(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome result;
  result.code = vorn_quickstart::run(arguments, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

TEST(Quickstart, StreamsTheAnswerAndPrintsUsageFromAResponsesServer) {
  // The OpenAI key is set throughout, so the first case shows that it is not sent to a
  // `--base-url` server.
  ScopedVariable openai_key("OPENAI_API_KEY", "sk-openai-only-5ecret");
  ScopedVariable local_key("QUICKSTART_TEST_KEY", "local-key-1");
  struct Case {
    std::vector<std::string> key_arguments;
    std::optional<std::string> authorization;
  };
  // The OpenAI key never goes to another server; a key for it is named explicitly.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--api-key-env", "QUICKSTART_TEST_KEY"}, "Bearer local-key-1"},
  };
  // Each case gets a fresh server, so `last_request` is always that case's request.
  for (const Case& test : cases) {
    FakeServer server;
    server.on("POST", "/v1/responses", FakeReply::sse(answer_stream()));
    // The "openai/" prefix is stripped before sending, which is why the body's model is checked as
    // "my-model".
    std::vector<std::string> arguments = {"--base-url", server.url("/v1"), "--model", "openai/my-model"};
    // Any key options are inserted before the prompt, which stays the last argument.
    arguments.insert(arguments.end(), test.key_arguments.begin(), test.key_arguments.end());
    arguments.push_back("Where do rivers go?");

    const Outcome result = run_quickstart(arguments);

    // `ASSERT` stops the case on a nonzero code and prints the error text, instead of also
    // reporting an output mismatch.
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The answer flows as one text, as it streamed in; a one-line usage summary follows.
    EXPECT_EQ(result.out, "Rivers run to the sea.\nusage: 12 input tokens, 6 output tokens\n");

    const auto sent = server.last_request();
    const auto body = sent.json();
    EXPECT_EQ(body.at("model"), "my-model");
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_THAT(body.at("input").dump(), HasSubstr("Where do rivers go?"));
    // `std::nullopt` expects the request to carry no authorization header at all, not an empty
    // one.
    EXPECT_EQ(sent.header("authorization"), test.authorization);
  }
}

TEST(Quickstart, WithoutKeyOrServerSaysSoInOneLine) {
  // `nullptr` unsets the variable for this scope. With neither a key nor `--base-url`, run exits 2
  // with a single line.
  ScopedVariable openai_key("OPENAI_API_KEY", nullptr);
  const Outcome result = run_quickstart({"Hello"});
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "quickstart: no API key: set OPENAI_API_KEY, or point --base-url at a server that speaks the Responses "
            "interface\n");
}

TEST(Quickstart, AFailedCallIsOneErrorLineWithoutTheKey) {
  ScopedVariable local_key("QUICKSTART_TEST_KEY", "local-5ecret-key");
  FakeServer server;
  // An HTTP 401 with an error body like the provider's.
  server.on("POST", "/v1/responses",
            FakeReply::json({{"error",
                              {{"message", "Incorrect API key provided."},
                               {"type", "invalid_request_error"},
                               {"param", nullptr},
                               {"code", "invalid_api_key"}}}},
                            401));
  const Outcome result = run_quickstart({"--base-url", server.url("/v1"), "--model", "openai/my-model", "--api-key-env",
                                     "QUICKSTART_TEST_KEY", "Hi"});
  EXPECT_EQ(result.code, 1);
  EXPECT_THAT(result.err, StartsWith("quickstart: the call failed: "));
  EXPECT_THAT(result.err, HasSubstr("Authorization failed"));
  // The first newline being the final character means the error is exactly one line.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  // The key's value must not leak into the error text.
  EXPECT_EQ(result.err.find("local-5ecret-key"), std::string::npos);
}

TEST(Quickstart, BadArgumentsAreUsageErrors) {
  ScopedVariable openai_key("OPENAI_API_KEY", "sk-openai-only-5ecret");
  ScopedVariable unset_key("QUICKSTART_UNSET_KEY", nullptr);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The two `--api-key-env` cases differ only by `--base-url`. Without it, the option itself is
  // refused; with it, the unset variable is reported by name.
  const std::vector<Case> cases = {
      {{"--base-url"}, "quickstart: --base-url needs a value\n"},
      {{"--model", ""}, "quickstart: --model needs a value\n"},
      {{"--temperature", "2"}, "quickstart: unknown option --temperature\n"},
      {{"two", "prompts"}, "quickstart: give the prompt as one argument (quote it)\n"},
      {{""}, "quickstart: the prompt is empty\n"},
      {{"--api-key-env", "QUICKSTART_UNSET_KEY"}, "quickstart: --api-key-env goes with --base-url\n"},
      {{"--base-url", "http://127.0.0.1:9/v1", "--api-key-env", "QUICKSTART_UNSET_KEY"},
       "quickstart: --api-key-env names QUICKSTART_UNSET_KEY, which is not set\n"},
      {{"--base-url", "http://127.0.0.1:9/v1", "--model", "anthropic/claude-x"},
       "quickstart: --base-url takes a model id of the form openai/MODEL\n"},
  };
  for (const Case& test : cases) {
    const Outcome result = run_quickstart(test.arguments);
    EXPECT_EQ(result.code, 2) << test.message;
    EXPECT_EQ(result.out, "") << test.message;
    // The message comes first, and the usage text follows it in the same output.
    EXPECT_THAT(result.err, StartsWith(test.message));
    EXPECT_THAT(result.err, HasSubstr("usage: quickstart"));
  }
}

TEST(Quickstart, AModelIdTheLibraryRefusesIsAUsageError) {
  ScopedVariable openai_key("OPENAI_API_KEY", "sk-openai-only-5ecret");
  // A model id without a provider prefix is refused when the library resolves it. Only the
  // "quickstart: " prefix of the message is fixed.
  const Outcome result = run_quickstart({"--model", "no-provider-here", "Hi"});
  EXPECT_EQ(result.code, 2);
  EXPECT_THAT(result.err, StartsWith("quickstart: "));
  EXPECT_EQ(result.out, "");
}

}  // namespace
