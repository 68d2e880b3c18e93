// The OpenAI batch namespace against a loopback Files and Batch service whose jobs move on a
// fake clock: the JSON Lines input, creation, status, listing, results, cancellation and the
// whole batch invocation.

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pystyle/json.hpp"
#include "support/openai_batch_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/lm_invoker/openai_batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "invoker_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::OPENAI_BATCH_STATUS_MAP;
using vorn_rizurodez::lm_invoker::OpenAIBatchOperations;
using vorn_rizurodez::lm_invoker::OpenAILMInvoker;
using vorn_rizurodez::lm_invoker::operations::BatchRequests;
using vorn_rizurodez::lm_invoker::operations::BatchResults;
using vorn_rizurodez::schema::BatchStatus;
using vorn_rizurodez::schema::LMInput;
using vorn_rizurodez::schema::Message;
using vorn_test::Json;
using vorn_test::OpenAIBatchFake;

// Fixture that points the invoker at a loopback fake of the Files and Batch endpoints. The fake
// advances its jobs by the fake clock, so job progress depends on that clock and not on wall time.
class OpenAIBatch : public ::testing::Test {
 protected:
  // Uses "gpt-test" when no model name is given and always overrides the key and base URL so that
  // every request goes to the fake. A one-shot client configuration is used unless the test
  // supplies its own.
  std::shared_ptr<OpenAILMInvoker> make_invoker(OpenAILMInvoker::Options options = {}) {
    if (options.model_name.empty()) options.model_name = "gpt-test";
    options.api_key = vorn_test::kTestKey;
    options.base_url = fake.base_url();
    if (!options.client_config) options.client_config = vorn_test::one_shot_persistent_config();
    return OpenAILMInvoker::create(std::move(options));
  }
  // The namespace, polling on the fake clock: each pause moves the clock on.
  OpenAIBatchOperations& batches(OpenAILMInvoker& invoker) {
    // A dynamic_cast to a reference throws std::bad_cast when batch() is not the OpenAI
    // implementation. Replacing the sleeper makes each poll pause advance the fake clock by the
    // requested delay with no real wait.
    auto& ops = dynamic_cast<OpenAIBatchOperations&>(invoker.batch());
    ops.set_sleeper([this](std::chrono::duration<double> delay) -> boost::asio::awaitable<void> {
      clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
      co_return;
    });
    return ops;
  }
  // Two text requests keyed "a" and "b".
  static BatchRequests two_requests() {
    BatchRequests requests;
    requests.emplace("a", LMInput(std::string("Hello")));
    requests.emplace("b", LMInput(std::string("World")));
    return requests;
  }
  // Exactly one upload is expected, and its "file" part is split on line feeds with each piece
  // parsed as JSON. Because the loop also runs when start equals the size, a trailing line feed
  // would leave an empty piece that Json::parse rejects.
  std::vector<Json> uploaded_lines() {
    auto uploads = fake.requests_to("POST", "/v1/files");
    EXPECT_EQ(uploads.size(), 1u);
    std::string data;
    for (auto& part : uploads.at(0).parts()) {
      if (part.name == "file") data = part.data;
    }
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start <= data.size()) {
      auto end = data.find('\n', start);
      if (end == std::string::npos) end = data.size();
      lines.push_back(Json::parse(data.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  // The fake takes the clock by reference, so the clock is declared first; members are constructed
  // in declaration order.
  vorn_core::FakeClock clock;
  OpenAIBatchFake fake{clock};
  vorn_test::LogCapture logs;
};

// Collects the keys in the object's iteration order, which the tests use to check the order of
// body fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The first request has a system message and text containing non-ASCII characters and a line feed.
// The uploaded JSON Lines file must hold exactly two lines, with no trailing line feed, only bytes
// below 0x80 and the text escaped. Each line starts with custom_id, method, url and body in that
// order.
TEST_F(OpenAIBatch, CreateUploadsOneJsonLinePerRequestThenOpensTheJob) {
  auto invoker = make_invoker({.default_hyperparameters = Json{{"temperature", 0.5}}});
  BatchRequests requests;
  requests.emplace("a", LMInput(std::vector<Message>{Message::system("Be brief."), Message::user("caf\xC3\xA9 \xF0\x9F\x98\x80\nok")}));
  requests.emplace("b", LMInput(std::string("World")));

  // The fake numbers jobs from batch_1, and create returns the job ID.
  std::string id = vorn_test::run(batches(*invoker).create(requests, std::nullopt));
  EXPECT_EQ(id, "batch_1");

  auto uploads = fake.requests_to("POST", "/v1/files");
  ASSERT_EQ(uploads.size(), 1u);
  std::string data;
  for (auto& part : uploads[0].parts()) {
    if (part.name == "file") data = part.data;
    if (part.name == "purpose") {
      EXPECT_EQ(part.data, "batch");
    }
  }
  // Two lines, one line feed between them and none after; every byte ASCII, the text escaped.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1);
  EXPECT_NE(data.back(), '\n');
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(data.find("caf\\u00e9 \\ud83d\\ude00\\nok"), std::string::npos);
  EXPECT_NE(data.find("{\"custom_id\": \"a\", \"method\": \"POST\", \"url\": \"/v1/responses\", \"body\": {"), std::string::npos);

  auto lines = uploaded_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["custom_id"], "a");
  EXPECT_EQ(lines[1]["custom_id"], "b");
  // The body begins with model, input and instructions. The system message moves into
  // instructions, the default temperature of 0.5 is copied in, and a request without a system
  // message has neither instructions nor stream.
  const auto body_keys = keys_of(lines[0]["body"]);
  ASSERT_GE(body_keys.size(), 4u);
  EXPECT_EQ(body_keys[0], "model");
  EXPECT_EQ(body_keys[1], "input");
  EXPECT_EQ(body_keys[2], "instructions");
  EXPECT_EQ(lines[0]["body"]["instructions"], "Be brief.");
  EXPECT_EQ(lines[0]["body"]["temperature"], 0.5);
  EXPECT_FALSE(lines[1]["body"].contains("instructions"));
  EXPECT_FALSE(lines[1]["body"].contains("stream"));

  // Job creation sends the ID of the uploaded file, the responses endpoint and a 24h completion
  // window, in that order.
  Json job = fake.requests_to("POST", "/v1/batches")[0].json();
  EXPECT_EQ(job, (Json{{"input_file_id", "file-1"}, {"endpoint", "/v1/responses"}, {"completion_window", "24h"}}));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Created batch job with ID 'batch_1' with 2 requests."));
}

// Hyperparameters passed to create replace the defaults entirely, so temperature 0.5 is gone. A
// model given among them replaces the model name while staying the first body key.
TEST_F(OpenAIBatch, HyperparametersReachEveryLineAndAModelOverrideKeepsItsPlace) {
  auto invoker = make_invoker({.default_hyperparameters = Json{{"temperature", 0.5}}});
  vorn_test::run(batches(*invoker).create(two_requests(), Json{{"model", "gpt-other"}, {"top_p", 0.9}}));
  for (const auto& line : uploaded_lines()) {
    EXPECT_EQ(keys_of(line["body"])[0], "model");
    EXPECT_EQ(line["body"]["model"], "gpt-other");
    EXPECT_EQ(line["body"]["top_p"], 0.9);
    EXPECT_FALSE(line["body"].contains("temperature"));
  }
}

// An MCP connector tool must appear in every line with its static token written as the
// authorization value, with no placeholder reference and no separate auth key.
TEST_F(OpenAIBatch, McpToolsReachTheBatchWithTheirTokenNotAReference) {
  auto invoker = make_invoker({.tools = {vorn_rizurodez::schema::NativeTool::mcp_connector(
                                   "connector_dropbox", "files",
                                   vorn_rizurodez::schema::MCPConnectorAuth(vorn_core::SecretString("static-token")))}});
  vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  for (const auto& line : uploaded_lines()) {
    const std::string tools = line["body"]["tools"].dump();
    EXPECT_NE(tools.find("\"authorization\":\"static-token\""), std::string::npos) << tools;
    EXPECT_EQ(tools.find("$vorn_mcp_auth"), std::string::npos);
    EXPECT_FALSE(line["body"].contains("mcp_connector_auth_kwargs"));
  }
}

// A NaN hyperparameter and a request with an empty message list both throw before anything is
// sent; the fake records no request at all.
TEST_F(OpenAIBatch, BadInputUploadsNothing) {
  auto invoker = make_invoker();
  Json not_finite = Json{{"temperature", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_THROW(vorn_test::run(batches(*invoker).create(two_requests(), not_finite)), RizurodezValueError);
  BatchRequests empty_message;
  empty_message.emplace("a", LMInput(std::vector<Message>{}));
  EXPECT_THROW(vorn_test::run(batches(*invoker).create(empty_message, std::nullopt)), RizurodezValueError);
  EXPECT_TRUE(fake.server.requests().empty());
}

// A 429 on job creation surfaces as a RawProviderError of type openai.RateLimitError. The uploaded
// input file-1 is deleted first, and no "Created" log appears.
TEST_F(OpenAIBatch, AFailedJobCreationDeletesTheUploadAndRaisesTheProviderError) {
  auto invoker = make_invoker();
  fake.batch_create_failure = vorn_test::FakeReply::json({{"error", {{"message", "quota"}}}}, 429);
  try {
    vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
    FAIL() << "no error";
  } catch (const vorn_rizurodez::exceptions::RawProviderError& error) {
    EXPECT_EQ(error.type_name(), "openai.RateLimitError");
  }
  EXPECT_EQ(fake.deleted_files(), (std::set<std::string>{"file-1"}));
  EXPECT_FALSE(logs.contains(vorn_core::LogLevel::INFO, "Created batch job"));
}

TEST_F(OpenAIBatch, ACancellationDuringTheCleanUpIsNotSwallowed) {
  auto invoker = make_invoker();
  // The job creation fails, and the deletion of the uploaded input then hangs until the
  // caller gives up: the caller's cancellation must end the call, not a logged warning.
  fake.server.on("POST", "/v1/batches", [this](const vorn_test::RecordedRequest&) {
    auto stalled = vorn_test::FakeReply::json({{"id", "file-1"}, {"deleted", true}});
    stalled.delay = 3s;
    fake.server.on("DELETE", "/v1/files/file-1", stalled);
    return vorn_test::FakeReply::json({{"error", {{"message", "quota"}}}}, 429);
  });
  // The caller gives up half a second in, while the deletion is still unanswered.
  boost::asio::io_context context;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool is_done = false;
  // The completion handler stores the exception and marks completion. The cancellation slot ties
  // the signal to the spawned create call.
  boost::asio::co_spawn(context, batches(*invoker).create(two_requests(), std::nullopt),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::string) {
                          outcome = error;
                          is_done = true;
                        }));
  // After half a second of real time the deletion is still pending, so the call must not have
  // finished.
  context.run_for(500ms);
  ASSERT_FALSE(is_done);
  cancel.emit(boost::asio::cancellation_type::terminal);
  // Two more seconds ends before the three-second deletion delay would expire, so finishing here
  // shows that the terminal cancellation ended the call. The DELETE was sent exactly once, and no
  // failure warning was logged.
  context.run_for(2s);
  ASSERT_TRUE(is_done);
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  EXPECT_EQ(fake.requests_to("DELETE", "/v1/files/file-1").size(), 1u);
  EXPECT_FALSE(logs.contains(vorn_core::LogLevel::WARNING, "Failed to delete the batch input file"));
}

// Nine provider states are checked against a map of eight entries. "paused" is absent from the
// map, so it maps to UNKNOWN and logs a warning.
TEST_F(OpenAIBatch, StatusMapsTheProviderStatesAndListFollowsThePages) {
  auto invoker = make_invoker();
  const std::vector<std::pair<std::string, BatchStatus>> table = {
      {"validating", BatchStatus::IN_PROGRESS}, {"in_progress", BatchStatus::IN_PROGRESS},
      {"finalizing", BatchStatus::IN_PROGRESS}, {"completed", BatchStatus::FINISHED},
      {"cancelling", BatchStatus::CANCELING},   {"cancelled", BatchStatus::FAILED},
      {"failed", BatchStatus::FAILED},          {"expired", BatchStatus::EXPIRED},
      {"paused", BatchStatus::UNKNOWN}};
  EXPECT_EQ(OPENAI_BATCH_STATUS_MAP().size(), 8u);
  // Jobs are added in table order, so newest-first listing puts job_paused at index 0 and
  // job_completed, added fourth of nine, at index 9 - 1 - 3 = 5.
  for (const auto& [state, expected] : table) fake.add_listed_job("job_" + state, state);
  for (const auto& [state, expected] : table) {
    EXPECT_EQ(vorn_test::run(batches(*invoker).status("job_" + state)), expected) << state;
  }
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Batch job 'job_completed' status: 'finished'"));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "Found unknown processing status: 'paused'. Assigning 'BatchStatus.UNKNOWN'."));

  // Nine jobs on pages of two: all of them, newest first, statuses as text.
  auto jobs = vorn_test::run(batches(*invoker).list());
  ASSERT_EQ(jobs.size(), table.size());
  EXPECT_EQ(jobs[0], (Json{{"id", "job_paused"}, {"status", "unknown"}}));
  EXPECT_EQ(jobs[5], (Json{{"id", "job_completed"}, {"status", "finished"}}));
  // The path match also counts the nine per-job status reads, which are subtracted. Nine jobs at
  // two per page need ceil(9 / 2) = 5 list pages.
  EXPECT_EQ(fake.requests_to("GET", "/v1/batches").size() - table.size(), 5u);  // five pages
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Found 9 batch jobs."));
}

// The job stays in progress for 3600 fake seconds, and each pause also waits 20 ms of real time.
// More than 30 polls take over 600 ms, well beyond the invoker's 0.3 s limit, yet invoke still
// returns both results with "a" first.
TEST_F(OpenAIBatch, InvokePollsASlowJobToCompletionPastTheInvokersTimeLimit) {
  auto invoker = make_invoker({.retry_config = vorn_core::RetryConfig{.max_retries = 0, .timeout = 0.3}});
  fake.schedule.in_progress = 3600s;
  auto& ops = batches(*invoker);
  // Each pause also takes a little real time, so the run outlasts the invoker's 0.3 s limit.
  ops.set_sleeper([this](std::chrono::duration<double> delay) -> boost::asio::awaitable<void> {
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    co_await vorn_test::sleep_ms(20);
  });
  BatchResults results = vorn_test::run(ops.invoke(two_requests(), std::nullopt, 120.0, std::nullopt));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.begin()->first, "a");
  EXPECT_EQ(results.at("a").text(), "answer to a");
  EXPECT_EQ(results.at("b").text(), "answer to b");
  EXPECT_GT(fake.requests_to("GET", "/v1/batches/batch_1").size(), 30u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Retrieved results for batch job with ID: 'batch_1'."));
}

// One retry is allowed, the per-attempt invoke timeout is 0.2 s, and the sleeper does not advance
// the clock, so neither job ever finishes. Both attempts time out, each job gets one cancel
// request, and no job is left running.
TEST_F(OpenAIBatch, ARetriedInvokeCancelsTheJobOfTheFailedAttempt) {
  auto invoker = make_invoker({.retry_config = vorn_core::RetryConfig{.max_retries = 1, .timeout = 5.0,
                                                                     .base_delay = 0.0, .max_delay = 0.0}});
  auto& ops = batches(*invoker);
  // The first job is still running when its run times out; the retry must cancel it first.
  fake.schedule.in_progress = 100000s;
  ops.set_invoke_timeout(0.2);
  ops.set_sleeper([](std::chrono::duration<double>) -> boost::asio::awaitable<void> { co_await vorn_test::sleep_ms(20); });
  EXPECT_THROW(vorn_test::run(ops.invoke(two_requests(), std::nullopt, 1.0, std::nullopt)), vorn_core::TimeoutError);
  EXPECT_EQ(fake.job_ids(), (std::vector<std::string>{"batch_1", "batch_2"}));
  EXPECT_EQ(fake.requests_to("POST", "/v1/batches/batch_1/cancel").size(), 1u);
  EXPECT_EQ(fake.requests_to("POST", "/v1/batches/batch_2/cancel").size(), 1u);
  EXPECT_EQ(fake.running_jobs(), 0u);
  // The cancel of the first job came before the second job was created.
  auto requests = fake.server.requests();
  // Returns the index of the first matching request, or requests.size() when there is none; the
  // next check therefore also proves the cancel of batch_1 was sent.
  auto position = [&](const std::string& method, const std::string& path) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path) return i;
    }
    return requests.size();
  };
  EXPECT_LT(position("POST", "/v1/batches/batch_1/cancel"), requests.size());
  EXPECT_GT(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/v1/batches"; }), 1);
  std::size_t second_create = 0;
  // The && short-circuits, so seen counts only POST /v1/batches requests, and second_create ends
  // as the index of the second job creation.
  for (std::size_t i = 0, seen = 0; i < requests.size(); ++i) {
    if (requests[i].method == "POST" && requests[i].path == "/v1/batches" && ++seen == 2) second_create = i;
  }
  EXPECT_LT(position("POST", "/v1/batches/batch_1/cancel"), second_create);
}

// The job ends in state "failed", and invoke raises InvokerRuntimeError whose message names the
// batch ID and the final status.
TEST_F(OpenAIBatch, InvokeFailsOnACancelledJob) {
  auto invoker = make_invoker();
  auto& ops = batches(*invoker);
  fake.schedule.final_state = "failed";
  auto run = [&]() { return ops.invoke(two_requests(), std::nullopt, 5.0, std::nullopt); };
  try {
    vorn_test::run(run);
    FAIL() << "no error";
  } catch (const vorn_rizurodez::exceptions::InvokerRuntimeError& error) {
    EXPECT_NE(error.message().find("Batch 'batch_1' ended with status: <BatchStatus.FAILED: 'failed'>"), std::string::npos);
  }
}

// With no in-progress time, five fake seconds finish the job. The "refused" request appears only
// in the error file and becomes a result with no outputs, carrying the code and message in
// finish_details. The extra hyperparameters passed to retrieve have no effect here.
TEST_F(OpenAIBatch, RetrieveKeepsEveryLineAndTurnsFailuresIntoFailureOutputs) {
  auto invoker = make_invoker();
  fake.schedule.in_progress = 0s;
  fake.answer = [](const Json& line) {
    const std::string id = line["custom_id"];
    if (id == "refused") return vorn_test::openai_error_file_line(id, 400, "invalid_value", "Bad temperature");
    return vorn_test::openai_output_line(id, vorn_test::openai_text_response("ok " + id));
  };
  BatchRequests requests = two_requests();
  requests.emplace("refused", LMInput(std::string("x")));
  std::string id = vorn_test::run(batches(*invoker).create(requests, std::nullopt));
  clock.advance(5s);
  auto results = vorn_test::run(batches(*invoker).retrieve(id, Json{{"ignored", true}}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.at("a").text(), "ok a");
  EXPECT_TRUE(results.at("refused").outputs.empty());
  EXPECT_EQ(results.at("refused").finish_details["code"], "invalid_value");
  EXPECT_EQ(results.at("refused").finish_details["message"], "Bad temperature");
}

// The output file uses CRLF line endings and holds a whitespace-only line, a line that is not JSON
// and a second "ok" line. Results keep first-appearance order, the later "ok" replaces the earlier
// value in its slot, and the non-JSON line becomes a parse failure keyed by the empty string.
TEST_F(OpenAIBatch, OutputLinesOfEveryShape) {
  auto invoker = make_invoker();
  fake.schedule.in_progress = 0s;
  Json failed_body = vorn_test::openai_text_response("x");
  failed_body["status"] = "failed";
  failed_body["error"] = {{"code", "server_error"}, {"message", "It broke."}};
  Json not_a_response = {{"id", "resp_9"}, {"status", "completed"}, {"output", "not a list"}};
  std::string output;
  auto add = [&output](const Json& line) { output += line.dump() + "\r\n"; };
  add(vorn_test::openai_output_line("ok", vorn_test::openai_text_response("fine")));
  add(Json{{"custom_id", "provider"}, {"error", {{"code", "x"}}},
           {"response", {{"body", vorn_test::openai_text_response("ignored")}}}});
  add(Json{{"custom_id", "nobody"}, {"response", nullptr}, {"error", nullptr}});
  add(vorn_test::openai_output_line("unparsable", not_a_response));
  add(vorn_test::openai_output_line("failed", failed_body));
  output += "   \n{not json\n";
  add(vorn_test::openai_output_line("ok", vorn_test::openai_text_response("later")));
  fake.raw_output = output;
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  clock.advance(5s);
  auto results = vorn_test::run(batches(*invoker).retrieve(id, Json::object()));

  std::vector<std::string> order;
  for (const auto& [key, value] : results) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "provider", "nobody", "unparsable", "failed", ""}));
  EXPECT_EQ(results.at("ok").text(), "later");  // the later line wins, in the earlier place
  // A line with a provider error uses that error as finish_details even though it also carries a
  // response body. Every failed entry, whatever its shape, has no outputs.
  EXPECT_EQ(results.at("provider").finish_details, (Json{{"code", "x"}}));
  EXPECT_EQ(results.at("nobody").finish_details["error"]["type"], "response_body_missing");
  EXPECT_EQ(results.at("nobody").finish_details["error"]["message"],
            "OpenAI batch result for custom ID 'nobody' has no response body.");
  EXPECT_EQ(results.at("unparsable").finish_details["error"]["type"], "response_parse_error");
  EXPECT_EQ(results.at("failed").finish_details["error"]["type"], "response_failed");
  EXPECT_EQ(results.at("failed").finish_details["error"]["message"], "It broke.");
  EXPECT_EQ(results.at("").finish_details["error"]["type"], "response_parse_error");
  for (const auto& key : {"provider", "nobody", "unparsable", "failed", ""}) EXPECT_TRUE(results.at(key).outputs.empty()) << key;
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "Batch result for custom ID 'provider' has a provider error: {'code': 'x'}."));
}

// r5 has a null response and a provider error, so it is read from the error file and kept under
// its own ID. Both files are downloaded, and results stay in request order r1 to r5.
TEST_F(OpenAIBatch, ARequestWhoseOutcomeIsOnlyInTheErrorFileIsAFailureUnderItsOwnId) {
  auto invoker = make_invoker();
  fake.schedule.in_progress = 0s;
  fake.answer = [](const Json& line) {
    const std::string id = line["custom_id"];
    if (id == "r5") return Json{{"id", "batch_req_5"}, {"custom_id", id}, {"response", nullptr}, {"error", {{"code", "x"}}}};
    return vorn_test::openai_output_line(id, vorn_test::openai_text_response("ok " + id));
  };
  BatchRequests requests;
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) requests.emplace(id, LMInput(std::string("x")));
  std::string id = vorn_test::run(batches(*invoker).create(requests, std::nullopt));
  clock.advance(5s);
  auto results = vorn_test::run(batches(*invoker).retrieve(id, Json::object()));

  EXPECT_EQ(fake.requests_to("GET", "/v1/files/").size(), 2u);  // the output file and the error file
  std::vector<std::string> order;
  for (const auto& [key, value] : results) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  ASSERT_EQ(results.count("r5"), 1u);
  EXPECT_TRUE(results.at("r5").outputs.empty());
  EXPECT_EQ(results.at("r5").finish_details, (Json{{"code", "x"}}));
  EXPECT_EQ(results.at("r4").text(), "ok r4");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "Batch result for custom ID 'r5' has a provider error: {'code': 'x'}."));
}

// Two fake seconds leave the job in progress, so retrieve downloads nothing, returns an empty
// result and logs the state. After cancel the status is CANCELING, and ten fake seconds later it
// is FAILED, because "cancelled" maps to FAILED.
TEST_F(OpenAIBatch, RetrieveOfAnUnfinishedJobDownloadsNothingAndCancelStopsIt) {
  auto invoker = make_invoker();
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  clock.advance(2s);
  EXPECT_TRUE(vorn_test::run(batches(*invoker).retrieve(id, Json::object())).empty());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Batch job 'batch_1' did not succeed with state 'in_progress'."));
  vorn_test::run(batches(*invoker).cancel(id));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Cancelled batch job with ID: 'batch_1'."));
  EXPECT_EQ(vorn_test::run(batches(*invoker).status(id)), BatchStatus::CANCELING);
  clock.advance(10s);
  EXPECT_EQ(vorn_test::run(batches(*invoker).status(id)), BatchStatus::FAILED);
  EXPECT_TRUE(fake.requests_to("GET", "/v1/files/").empty());

  // A failed job shows its error report.
  fake.add_listed_job("broken", "failed");
  EXPECT_TRUE(vorn_test::run(batches(*invoker).retrieve("broken", Json::object())).empty());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Error: "));
}

// Every request is refused, so the job has no output file and only the error file is downloaded.
// Both results still come back, each with its refusal message.
TEST_F(OpenAIBatch, ACompletedJobWithOnlyRefusedRequestsReadsOnlyTheErrorFile) {
  auto invoker = make_invoker();
  fake.schedule.in_progress = 0s;
  fake.answer = [](const Json& line) {
    return vorn_test::openai_error_file_line(line["custom_id"], 400, "bad", "Refused " + line["custom_id"].get<std::string>());
  };
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  clock.advance(5s);
  auto results = vorn_test::run(batches(*invoker).retrieve(id, Json::object()));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("b").finish_details["message"], "Refused b");
  auto downloads = fake.requests_to("GET", "/v1/files/");
  ASSERT_EQ(downloads.size(), 1u);  // the error file only: there is no output file
}

// batch() returns the same object on each call, and that object reports six supported operations.
TEST_F(OpenAIBatch, TheNamespaceIsMadeOnceAndNamesItsOperations) {
  auto invoker = make_invoker();
  EXPECT_EQ(&invoker->batch(), &invoker->batch());
  EXPECT_EQ(invoker->batch().supported_methods(),
            (std::set<std::string>{"invoke", "create", "status", "retrieve", "list", "cancel"}));
}

}  // namespace
