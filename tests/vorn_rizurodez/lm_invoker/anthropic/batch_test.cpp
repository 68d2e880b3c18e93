// The Anthropic batch namespace against the loopback Message Batches interface, with batches
// that end on a fake clock.

#include <gtest/gtest.h>

#include <chrono>

#include "anthropic_fixture.hpp"
#include "support/anthropic_batch_fake.hpp"
#include "support/anthropic_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::ANTHROPIC_BATCH_STATUS_MAP;
using vorn_rizurodez::lm_invoker::AnthropicBatchOperations;
using vorn_rizurodez::lm_invoker::AnthropicLMInvoker;
using vorn_rizurodez::lm_invoker::operations::BatchRequests;
using vorn_rizurodez::schema::BatchStatus;
using vorn_rizurodez::schema::LMInput;
using vorn_rizurodez::schema::Message;
using vorn_test::Json;

class AnthropicBatch : public ::testing::Test {
 protected:
  AnthropicBatchOperations& batches(AnthropicLMInvoker& invoker) {
    auto& ops = dynamic_cast<AnthropicBatchOperations&>(invoker.batch());
    ops.set_sleeper([this](std::chrono::duration<double> delay) -> boost::asio::awaitable<void> {
      clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
      co_return;
    });
    return ops;
  }
  static BatchRequests two_requests() {
    BatchRequests requests;
    requests.emplace("a", LMInput(std::vector<Message>{Message::system("Be brief."), Message::user("Hello")}));
    requests.emplace("b", LMInput(std::string("World")));
    return requests;
  }
  std::vector<vorn_test::RecordedRequest> creations() const { return fake.requests_to("/v1/messages/batches"); }

  vorn_core::FakeClock clock;
  vorn_test::AnthropicFake fake;
  vorn_test::AnthropicBatchFake service{fake.server, clock};
  vorn_test::LogCapture logs;
};

TEST_F(AnthropicBatch, CreateSendsEveryRequestUnderItsIdWithBatchLevelKeysApart) {
  auto invoker = vorn_test::anthropic_invoker(fake);
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), Json{{"timeout", 60}, {"temperature", 0.5}}));
  EXPECT_EQ(id, "msgbatch_1");
  ASSERT_EQ(creations().size(), 1u);
  const auto sent = creations()[0];
  Json body = sent.json();
  // "betas" became the header; "timeout" is the call's own and no request's.
  EXPECT_NE(sent.header("anthropic-beta").value_or("").find("files-api-2025-04-14"), std::string::npos);
  EXPECT_FALSE(body.contains("betas"));
  EXPECT_FALSE(body.contains("timeout"));
  ASSERT_EQ(body["requests"].size(), 2u);
  EXPECT_EQ(body["requests"][0]["custom_id"], "a");
  EXPECT_EQ(body["requests"][1]["custom_id"], "b");
  const Json& first = body["requests"][0]["params"];
  EXPECT_EQ(first.begin().key(), "model");
  EXPECT_EQ(std::next(first.begin()).key(), "messages");
  EXPECT_EQ(first["system"], "Be brief.");
  EXPECT_EQ(first["temperature"], 0.5);
  EXPECT_EQ(first["max_tokens"], 2048);
  for (const auto& request : body["requests"]) {
    EXPECT_FALSE(request["params"].contains("betas"));
    EXPECT_FALSE(request["params"].contains("timeout"));
  }
  EXPECT_FALSE(body["requests"][1]["params"].contains("system"));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Created batch job with ID 'msgbatch_1' with 2 requests."));
}

TEST_F(AnthropicBatch, BadRequestsSendNothing) {
  auto invoker = vorn_test::anthropic_invoker(fake);
  try {
    vorn_test::run(batches(*invoker).create(BatchRequests{}, std::nullopt));
    FAIL() << "no error";
  } catch (const RizurodezValueError& error) {
    EXPECT_NE(std::string(error.what()).find("Requests cannot be empty. Provide at least one request and retry."),
              std::string::npos);
  }
  EXPECT_THROW(vorn_test::run(batches(*invoker).create(two_requests(), Json{{"model", "other"}})), RizurodezValueError);
  EXPECT_THROW(vorn_test::run(batches(*invoker).create(two_requests(), Json{{"top_p", std::numeric_limits<double>::infinity()}})),
               RizurodezValueError);
  EXPECT_TRUE(creations().empty());
}

TEST_F(AnthropicBatch, InvokeWaitsForTheBatchToEndAndReadsEveryOutcome) {
  auto invoker = vorn_test::anthropic_invoker(fake);
  service.processing = 7200s;
  service.answer = [](const Json& request) {
    const std::string id = request["custom_id"];
    if (id == "b") return vorn_test::anthropic_errored_result("invalid_request_error", "Bad b");
    return vorn_test::anthropic_succeeded_result(vorn_test::anthropic_message({vorn_test::text_block("hi " + id)}));
  };
  auto& ops = batches(*invoker);
  auto results = vorn_test::run(ops.invoke(two_requests(), std::nullopt, 60.0, std::nullopt));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("a").text(), "hi a");
  EXPECT_EQ(results.at("a").finish_details["stop_reason"], "end_turn");
  EXPECT_TRUE(results.at("b").outputs.empty());
  EXPECT_EQ(results.at("b").finish_details["error"]["message"], "Bad b");
  EXPECT_GE(fake.requests_to("/v1/messages/batches/msgbatch_1").size(), 120u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Batch job 'msgbatch_1' status: 'finished'"));
}

TEST_F(AnthropicBatch, ResultsKeepEveryEntryAndUnreadableOnesGetFailureOutputs) {
  auto invoker = vorn_test::anthropic_invoker(fake);
  service.processing = 0s;
  std::string text;
  text += Json{{"custom_id", "ok"}, {"result", vorn_test::anthropic_succeeded_result(
                                                   vorn_test::anthropic_message({vorn_test::text_block("fine")}))}}.dump() + "\n";
  text += Json{{"custom_id", "late"}, {"result", {{"type", "expired"}}}}.dump() + "\r\n";
  text += Json{{"custom_id", "broken"}, {"result", vorn_test::anthropic_succeeded_result(Json{{"content", "not a list"}})}}.dump() + "\n";
  text += "{oops\n\n";
  service.raw_results = text;
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  auto results = vorn_test::run(batches(*invoker).retrieve(id, Json{{"extra", 1}}));
  std::vector<std::string> order;
  for (const auto& [key, value] : results) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "late", "broken", ""}));
  EXPECT_EQ(results.at("ok").text(), "fine");
  EXPECT_EQ(results.at("late").finish_details, (Json{{"type", "expired"}}));
  EXPECT_EQ(results.at("broken").finish_details["error"]["type"], "result_parse_error");
  EXPECT_EQ(results.at("").finish_details["error"]["type"], "result_parse_error");
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Retrieved results for batch job with ID: 'msgbatch_1'."));
}

TEST_F(AnthropicBatch, StatusListAndCancel) {
  auto invoker = vorn_test::anthropic_invoker(fake);
  EXPECT_EQ(ANTHROPIC_BATCH_STATUS_MAP().size(), 3u);
  service.add_listed_batch("x_ended", "ended");
  service.add_listed_batch("x_canceling", "canceling");
  service.add_listed_batch("x_odd", "archived");
  EXPECT_EQ(vorn_test::run(batches(*invoker).status("x_ended")), BatchStatus::FINISHED);
  EXPECT_EQ(vorn_test::run(batches(*invoker).status("x_canceling")), BatchStatus::CANCELING);
  EXPECT_EQ(vorn_test::run(batches(*invoker).status("x_odd")), BatchStatus::UNKNOWN);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Batch job 'x_odd' status: 'unknown'"));

  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  auto jobs = vorn_test::run(batches(*invoker).list());  // four batches on pages of two
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0], (Json{{"id", "msgbatch_1"}, {"status", "in_progress"}}));
  EXPECT_EQ(jobs[3], (Json{{"id", "x_ended"}, {"status", "finished"}}));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Found 4 batch jobs."));

  vorn_test::run(batches(*invoker).cancel(id));
  EXPECT_EQ(vorn_test::run(batches(*invoker).status(id)), BatchStatus::CANCELING);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Cancelled batch job with ID: 'msgbatch_1'."));
  EXPECT_EQ(invoker->batch().supported_methods(),
            (std::set<std::string>{"invoke", "create", "status", "retrieve", "list", "cancel"}));
}

TEST_F(AnthropicBatch, AFailedInvokeCancelsItsBatch) {
  auto invoker = vorn_test::anthropic_invoker(fake);
  service.processing = 100000s;
  auto& ops = batches(*invoker);
  ops.set_invoke_timeout(0.2);
  ops.set_sleeper([](std::chrono::duration<double>) -> boost::asio::awaitable<void> { co_await vorn_test::sleep_ms(20); });
  EXPECT_THROW(vorn_test::run(ops.invoke(two_requests(), std::nullopt, 1.0, std::nullopt)), vorn_core::TimeoutError);
  EXPECT_EQ(fake.requests_to("/v1/messages/batches/msgbatch_1/cancel").size(), 1u);
  EXPECT_EQ(service.running_batches(), 0u);
}

}  // namespace
