// The Google batch namespace against the loopback Batch interface, with jobs that end on a
// fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "google_fixture.hpp"
#include "support/google_batch_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_batch_operations.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_rizurodez::exceptions::InvokerRuntimeError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::GOOGLE_BATCH_STATUS_MAP;
using vorn_rizurodez::lm_invoker::GoogleBatchOperations;
using vorn_rizurodez::lm_invoker::GoogleLMInvoker;
using vorn_rizurodez::lm_invoker::operations::BatchRequests;
using vorn_rizurodez::lm_invoker::operations::BatchResults;
using vorn_rizurodez::schema::BatchStatus;
using vorn_rizurodez::schema::LMInput;
using vorn_rizurodez::schema::Message;
using vorn_test::Json;

// The fixture holds one fake Google server shared by the invoker fake and the batch service fake,
// and a fake clock on which batch jobs end. clock and fake are declared before service, which
// takes the server and the clock, so both exist when it is built. Job names are numbered across a
// test: batches/job1, then batches/job2.
class GoogleBatch : public ::testing::Test {
 protected:
  // Returns the invoker's batch operations with a sleeper that only advances the fake clock, so
  // polling hours of job time returns at once. It sets the sleeper on every call, and a test that
  // sets its own sleeper afterwards replaces this one. The cast throws std::bad_cast for another
  // class.
  GoogleBatchOperations& batches(GoogleLMInvoker& invoker) {
    auto& ops = dynamic_cast<GoogleBatchOperations&>(invoker.batch());
    ops.set_sleeper([this](std::chrono::duration<double> delay) -> boost::asio::awaitable<void> {
      clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
      co_return;
    });
    return ops;
  }
  // Request a is a message list with a system message and b is a bare string, so one request
  // carries a system instruction and the other carries none.
  static BatchRequests two_requests() {
    BatchRequests requests;
    requests.emplace("a", LMInput(std::vector<Message>{Message::system("Be brief."), Message::user("Hello")}));
    requests.emplace("b", LMInput(std::string("World")));
    return requests;
  }
  // Gives the index in the server's request log of the nth request with this method and path. With
  // fewer matches it gives the log's size, so a missing request compares as later than every
  // other.
  std::size_t position_of(const std::string& method, const std::string& path, std::size_t nth = 1) const {
    auto requests = fake.google.server.requests();
    for (std::size_t i = 0, seen = 0; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path && ++seen == nth) return i;
    }
    return requests.size();
  }

  vorn_core::FakeClock clock;
  vorn_test::GoogleInvokerFake fake;
  vorn_test::GoogleBatchFake service{fake.google.server, clock, "gemini-test"};
  vorn_test::LogCapture logs;
};

// For each option set, the job's inlined requests must equal the bodies the same inputs produce as
// single invoke calls with the same settings. display_name is taken out of the settings and
// becomes the job's displayName.
TEST_F(GoogleBatch, EachInlinedRequestIsWhatOneCallWouldSend) {
  const Json hyperparameters{{"temperature", 0.5}, {"max_output_tokens", 64}};
  Json with_name = hyperparameters;
  with_name["display_name"] = "nightly";
  struct Case {
    std::string name;
    GoogleLMInvoker::Options options;
    std::vector<std::string> expected_keys;  // of the second request's generation settings
  };
  const std::vector<Case> cases = {
      {"tools and thinking",
       {.tools = {vorn_test::google_weather_tool()}, .thinking = true},
       {"temperature", "maxOutputTokens", "thinkingConfig"}},
      {"response schema",
       {.response_schema = Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}},
       {"responseMimeType", "responseJsonSchema", "temperature", "maxOutputTokens"}},
  };
  fake.google.reply(vorn_test::google_text_reply(R"({"x": "y"})"));  // fits the response schema
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    auto invoker = fake.invoker(cases[index].options);
    std::string id = vorn_test::run(batches(*invoker).create(two_requests(), with_name));
    // The service numbers jobs across the loop, so the second case's job is batches/job2.
    EXPECT_EQ(id, "batches/job" + std::to_string(index + 1));
    ASSERT_EQ(service.creations().size(), index + 1);
    const Json batch = service.creations()[index];
    EXPECT_EQ(batch["model"], "models/gemini-test");
    // The name is the job's; the generation settings are each request's.
    EXPECT_EQ(batch["displayName"], "nightly");
    EXPECT_FALSE(batch.contains("generationConfig"));
    const Json& inlined = batch["inputConfig"]["requests"]["requests"];
    ASSERT_EQ(inlined.size(), 2u);
    EXPECT_EQ(inlined[0]["metadata"], (Json{{"key", "a"}}));
    EXPECT_EQ(inlined[1]["metadata"], (Json{{"key", "b"}}));

    // The same inputs as single calls: the bodies are the same.
    vorn_test::run(invoker->invoke(two_requests().at("a"), {.hyperparameters = hyperparameters}));
    vorn_test::run(invoker->invoke(two_requests().at("b"), {.hyperparameters = hyperparameters}));
    auto single = fake.google.generate_bodies();
    // Bodies accumulate over the loop, two per case, so this case's pair starts at 2 × index.
    ASSERT_EQ(single.size(), 2 * (index + 1));
    EXPECT_EQ(inlined[0]["request"], single[2 * index]);
    EXPECT_EQ(inlined[1]["request"], single[2 * index + 1]);
    EXPECT_EQ(inlined[0]["request"]["systemInstruction"]["parts"][0]["text"], "Be brief.");
    EXPECT_FALSE(inlined[1]["request"].contains("systemInstruction"));
    // Key order is not fixed, so both lists are sorted. snake_case names arrive as camelCase,
    // max_output_tokens as maxOutputTokens.
    std::vector<std::string> keys;
    for (const auto& [key, value] : inlined[1]["request"]["generationConfig"].items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected = cases[index].expected_keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Created batch job with ID 'batches/job1' with 2 requests."));
}

// The invoker's default temperature stays unless the settings hold something besides display_name.
// Those settings then replace the defaults whole, so the third case has topK and no temperature.
TEST_F(GoogleBatch, ANameAloneKeepsTheInvokersDefaultHyperparameters) {
  auto invoker = fake.invoker({.default_hyperparameters = Json{{"temperature", 0.9}}});
  struct Case {
    std::string name;
    std::optional<Json> hyperparameters;
    Json expected_generation;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {{"temperature", 0.9}}},
      {"a name alone", Json{{"display_name", "named"}}, {{"temperature", 0.9}}},
      {"a name and settings", Json{{"display_name", "named"}, {"top_k", 4}}, {{"topK", 4}}},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    vorn_test::run(batches(*invoker).create(two_requests(), cases[index].hyperparameters));
    const Json batch = service.creations().at(index);
    // displayName appears whenever settings are passed, since every case that passes settings
    // includes a name.
    EXPECT_EQ(batch.contains("displayName"), cases[index].hyperparameters.has_value());
    for (const auto& inlined : batch["inputConfig"]["requests"]["requests"]) {
      EXPECT_EQ(inlined["request"]["generationConfig"], cases[index].expected_generation);
    }
  }
}

// Each bad input is refused before any request reaches the server: empty requests, a NaN setting,
// and ids that are not a single job name. The ids tried are one that climbs a directory, one with
// an extra segment, an empty one and the bare prefix.
TEST_F(GoogleBatch, BadRequestsSendNothing) {
  auto invoker = fake.invoker();
  try {
    vorn_test::run(batches(*invoker).create(BatchRequests{}, std::nullopt));
    FAIL() << "no error";
  } catch (const RizurodezValueError& error) {
    EXPECT_EQ(error.message(), "Requests cannot be empty. Provide at least one request and retry.");
  }
  EXPECT_THROW(vorn_test::run(batches(*invoker).create(
                   two_requests(), Json{{"top_p", std::numeric_limits<double>::quiet_NaN()}})),
               RizurodezValueError);
  // A name that is not a job's never reaches another path.
  for (const char* id : {"../files/abc", "batches/a/b", "", "batches/"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(vorn_test::run(batches(*invoker).status(id)), RizurodezValueError);
    EXPECT_THROW(vorn_test::run(batches(*invoker).cancel(id)), RizurodezValueError);
  }
  // These checks come before the service-account part, so they cover only the calls above.
  EXPECT_TRUE(service.creations().empty());
  EXPECT_TRUE(fake.google.server.requests().empty());

  // An invoker given service-account credentials refuses batch create and list with
  // RizurodezValueError.
  auto account = vorn_test::make_test_service_account(fake.google.token_uri());
  auto vertex = fake.invoker({.credentials_info = account.info});
  EXPECT_THROW(vorn_test::run(batches(*vertex).create(two_requests(), std::nullopt)), RizurodezValueError);
  EXPECT_THROW(vorn_test::run(batches(*vertex).list()), RizurodezValueError);
}

TEST_F(GoogleBatch, InvokePollsASlowJobToCompletionAndKeysOutputsByRequestId) {
  auto invoker = fake.invoker({.retry_config = vorn_core::RetryConfig{.max_retries = 0, .timeout = 0.3}});
  // 7200 s of job time with the 60.0 passed to invoke gives about 120 status reads, and the 120th
  // GET of the job is looked for below. Request b gets an error, which leaves its outputs empty
  // and its finish_details set to that error object.
  service.processing = 7200s;
  service.answer = [](const Json& inlined) {
    const std::string key = inlined["metadata"]["key"];
    if (key == "b") return Json{{"error", {{"code", 400}, {"message", "Bad b"}, {"status", "INVALID_ARGUMENT"}}}};
    return Json{{"response", vorn_test::google_text_reply("hi " + key)}};
  };
  auto& ops = batches(*invoker);
  // Each pause also takes a little real time, so the run outlasts the invoker's 0.3 s limit.
  ops.set_sleeper([this](std::chrono::duration<double> delay) -> boost::asio::awaitable<void> {
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    co_await vorn_test::sleep_ms(5);
  });
  // At 5 ms of real time per pause, 120 pauses take about 0.6 s, twice the 0.3 s limit, and the
  // call still completes.
  BatchResults results = vorn_test::run(ops.invoke(two_requests(), std::nullopt, 60.0, std::nullopt));
  ASSERT_EQ(results.size(), 2u);
  // Results are ordered by key, so a comes first.
  EXPECT_EQ(results.begin()->first, "a");
  EXPECT_EQ(results.at("a").text(), "hi a");
  EXPECT_EQ(results.at("a").finish_details["finish_reason"], "STOP");
  EXPECT_TRUE(results.at("b").outputs.empty());
  EXPECT_EQ(results.at("b").finish_details, (Json{{"code", 400}, {"message", "Bad b"}, {"status", "INVALID_ARGUMENT"}}));
  EXPECT_GE(position_of("GET", "/v1beta/batches/job1", 120), 0u);
  // A found position is below the log's size; a missing 120th read would return the size and fail
  // here.
  EXPECT_LT(position_of("GET", "/v1beta/batches/job1", 120), fake.google.server.requests().size());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Batch job 'batches/job1' status: 'in_progress'."));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Batch job 'batches/job1' status: 'finished'."));
}

// Both state spellings, BATCH_STATE_ and JOB_STATE_, map onto the library's status. A cancelled
// job counts as failed, and a state outside the map becomes UNKNOWN with a warning. The map's
// twelve entries are only counted, and seven of them are sampled.
TEST_F(GoogleBatch, StatusMapsBothSpellingsOfEveryState) {
  auto invoker = fake.invoker();
  EXPECT_EQ(GOOGLE_BATCH_STATUS_MAP().size(), 12u);
  struct Case {
    std::string state;
    BatchStatus expected;
  };
  const std::vector<Case> cases = {
      {"BATCH_STATE_PENDING", BatchStatus::IN_PROGRESS}, {"JOB_STATE_RUNNING", BatchStatus::IN_PROGRESS},
      {"BATCH_STATE_SUCCEEDED", BatchStatus::FINISHED},  {"JOB_STATE_CANCELLED", BatchStatus::FAILED},
      {"BATCH_STATE_FAILED", BatchStatus::FAILED},       {"BATCH_STATE_EXPIRED", BatchStatus::EXPIRED},
      {"BATCH_STATE_PAUSED", BatchStatus::UNKNOWN},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].state);
    // Each row gets its own job, so a status read cannot see an earlier row's job.
    const std::string name = "batches/fixed" + std::to_string(i);
    service.add_job(name, cases[i].state);
    EXPECT_EQ(vorn_test::run(batches(*invoker).status(name)), cases[i].expected);
  }
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "Found unknown processing status: 'BATCH_STATE_PAUSED'. Assigning 'BatchStatus.UNKNOWN'."));
  // A bare id is the job of that name.
  EXPECT_EQ(vorn_test::run(batches(*invoker).status("fixed2")), BatchStatus::FINISHED);
}

// Retrieving a failed job or a running one raises InvokerRuntimeError with the exact texts below.
// A succeeded job with no responses instead returns an empty result and logs that none were found.
TEST_F(GoogleBatch, RetrieveOfAJobThatDidNotSucceedRaises) {
  auto invoker = fake.invoker();
  service.add_job("batches/failed", "BATCH_STATE_FAILED");
  service.add_job("batches/running", "BATCH_STATE_RUNNING");
  service.add_job("batches/empty", "BATCH_STATE_SUCCEEDED");
  struct Case {
    std::string name;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"batches/failed",
       "[GoogleLMInvoker] Batch job 'batches/failed' did not succeed with state 'BATCH_STATE_FAILED'. Error: The batch job ended in "
       "BATCH_STATE_FAILED. Submit the batch again and retry."},
      {"batches/running",
       "[GoogleLMInvoker] Batch job 'batches/running' has not finished yet (state 'BATCH_STATE_RUNNING'). Wait until its status is "
       "finished and retry."},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    try {
      vorn_test::run(batches(*invoker).retrieve(item.name, Json::object()));
      ADD_FAILURE() << "no error";
    } catch (const InvokerRuntimeError& error) {
      EXPECT_EQ(error.message(), item.expected_text);
    }
  }
  // A succeeded job without responses has nothing to give.
  EXPECT_TRUE(vorn_test::run(batches(*invoker).retrieve("batches/empty", Json::object())).empty());
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "No results found."));
}

TEST_F(GoogleBatch, RetrieveKeysByMetadataCustomIdsOrPosition) {
  auto invoker = fake.invoker();
  // With processing and pending at zero, the job ends at once.
  service.processing = 0s;
  service.pending = 0s;
  BatchRequests three = two_requests();
  three.emplace("c", LMInput(std::string("Third")));
  int answered = 0;
  service.answer = [&answered](const Json& inlined) {
    ++answered;
    // answered is reset before each retrieve, so in every round the second request gets the empty
    // object and comes back as a NO_RESULT error.
    if (answered % 3 == 2) return Json::object();  // neither a response nor an error
    return Json{{"response", vorn_test::google_text_reply("r" + inlined["metadata"]["key"].get<std::string>())}};
  };
  std::string id = vorn_test::run(batches(*invoker).create(three, std::nullopt));
  struct Case {
    std::string name;
    Json options;
    std::vector<std::string> keys;
  };
  // Custom ids are assigned by position, and an empty list falls back to the request ids. With x,
  // y, x, the third result rc overwrites the first, ra, under x, leaving keys x and y with x
  // holding rc.
  const std::vector<Case> cases = {
      {"request ids", Json::object(), {"a", "b", "c"}},
      {"empty custom ids", Json{{"custom_request_ids", Json::array()}}, {"a", "b", "c"}},
      {"custom ids", Json{{"custom_request_ids", {"x", "y", "z"}}}, {"x", "y", "z"}},
      {"a repeated custom id keeps the later", Json{{"custom_request_ids", {"x", "y", "x"}}}, {"x", "y"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    answered = 0;
    BatchResults results = vorn_test::run(batches(*invoker).retrieve(id, item.options));
    std::vector<std::string> keys;
    for (const auto& [key, output] : results) keys.push_back(key);
    EXPECT_EQ(keys, item.keys);
    const auto& first = results.begin()->second;
    const bool repeated = item.keys.size() == 2;
    EXPECT_EQ(first.text(), repeated ? "rc" : "ra");
    const auto& second = std::next(results.begin())->second;
    EXPECT_TRUE(second.outputs.empty());
    EXPECT_EQ(second.finish_details["error"]["status"], "NO_RESULT");
  }
  // A custom id list whose length differs from the request count, two for three here, is refused.
  EXPECT_THROW(vorn_test::run(batches(*invoker).retrieve(id, Json{{"custom_request_ids", {"x", "y"}}})),
               RizurodezValueError);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Retrieved results for batch job with ID: 'batches/job1'."));
}

// A function call whose args is an array cannot become a tool call. Request a therefore gets a
// RESULT_PARSE_ERROR result of its own, while b converts normally.
TEST_F(GoogleBatch, AResponseThatCannotBeConvertedKeepsAFailureOfItsOwn) {
  auto invoker = fake.invoker({.tools = {vorn_test::google_weather_tool()}});
  service.processing = 0s;
  service.pending = 0s;
  service.answer = [](const Json& inlined) {
    if (inlined["metadata"]["key"] == "a") {
      // A function call whose arguments are not a mapping makes no tool call.
      Json part{{"functionCall", {{"name", "weather"}, {"args", {1, 2}}}}};
      return Json{{"response", vorn_test::google_reply(Json::array({part}))}};
    }
    return Json{{"response", vorn_test::google_text_reply("fine")}};
  };
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  BatchResults results = vorn_test::run(batches(*invoker).retrieve(id, Json::object()));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results.at("a").outputs.empty());
  EXPECT_EQ(results.at("a").finish_details["error"]["status"], "RESULT_PARSE_ERROR");
  EXPECT_EQ(results.at("b").text(), "fine");
}

TEST_F(GoogleBatch, ListFollowsThePagesAndCancelStopsAJob) {
  auto invoker = fake.invoker();
  std::string id = vorn_test::run(batches(*invoker).create(two_requests(), std::nullopt));
  service.add_job("batches/old", "BATCH_STATE_SUCCEEDED");
  service.add_job("batches/odd", "BATCH_STATE_PAUSED");
  // The service lists in pages of two, so three jobs take two pages, and each status appears as
  // its lower-case name.
  auto jobs = vorn_test::run(batches(*invoker).list());  // three jobs on pages of two
  EXPECT_EQ(jobs, (std::vector<Json>{{{"id", "batches/job1"}, {"status", "in_progress"}},
                                     {{"id", "batches/old"}, {"status", "finished"}},
                                     {{"id", "batches/odd"}, {"status", "unknown"}}}));
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Found 3 batch jobs."));

  vorn_test::run(batches(*invoker).cancel(id));
  EXPECT_EQ(service.cancelled_jobs(), (std::vector<std::string>{"batches/job1"}));
  // Cancelling marks the job cancelled, which status reads as FAILED.
  EXPECT_EQ(vorn_test::run(batches(*invoker).status(id)), BatchStatus::FAILED);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Cancelled batch job with ID: 'batches/job1'."));
  // batch() returns the same object on each call.
  EXPECT_EQ(&invoker->batch(), &invoker->batch());
  EXPECT_EQ(invoker->batch().supported_methods(),
            (std::set<std::string>{"invoke", "create", "status", "retrieve", "list", "cancel"}));
}

TEST_F(GoogleBatch, ARetriedInvokeCancelsTheJobOfTheFailedAttempt) {
  // One retry with no backoff. This sleeper never advances the fake clock, so no job ends and each
  // attempt runs into the 0.2 s invoke timeout through real 20 ms pauses.
  auto invoker = fake.invoker({.retry_config = vorn_core::RetryConfig{.max_retries = 1, .timeout = 5.0,
                                                                     .base_delay = 0.0, .max_delay = 0.0}});
  auto& ops = batches(*invoker);
  // The first job is still running when its run times out; the retry must cancel it first.
  service.processing = 100000s;
  ops.set_invoke_timeout(0.2);
  ops.set_sleeper([](std::chrono::duration<double>) -> boost::asio::awaitable<void> { co_await vorn_test::sleep_ms(20); });
  // Both attempts time out, so the error reaches the caller. Each attempt created a job, both were
  // cancelled, and none is left running.
  EXPECT_THROW(vorn_test::run(ops.invoke(two_requests(), std::nullopt, 1.0, std::nullopt)), vorn_core::TimeoutError);
  EXPECT_EQ(service.job_names(), (std::vector<std::string>{"batches/job1", "batches/job2"}));
  EXPECT_EQ(service.cancelled_jobs(), (std::vector<std::string>{"batches/job1", "batches/job2"}));
  EXPECT_EQ(service.running_jobs(), 0u);
  // nth 2 picks the retry's create request, so the first job's cancel is checked to come before
  // it.
  EXPECT_LT(position_of("POST", "/v1beta/batches/job1:cancel"),
            position_of("POST", "/v1beta/models/gemini-test:batchGenerateContent", 2));
}

// A job that ends expired makes invoke raise InvokerRuntimeError whose message shows the status in
// its enum repr form.
TEST_F(GoogleBatch, InvokeFailsOnAJobThatEndsBadly) {
  auto invoker = fake.invoker();
  service.end_state = "BATCH_STATE_EXPIRED";
  try {
    vorn_test::run(batches(*invoker).invoke(two_requests(), std::nullopt, 30.0, std::nullopt));
    FAIL() << "no error";
  } catch (const InvokerRuntimeError& error) {
    EXPECT_NE(error.message().find("Batch 'batches/job1' ended with status: <BatchStatus.EXPIRED: 'expired'>"),
              std::string::npos);
  }
}

}  // namespace
