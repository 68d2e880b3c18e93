/*
 * Tests the operation namespaces for files, data stores, batches, skills and skill versions,
 * running each returned coroutine to completion with a test runner. A fake invoker gives the
 * namespaces the class name, retry settings, logger and error resolver they read. Subclasses fill
 * the namespaces' implementation slots with lambdas to script successes and failures. The tests
 * check four things: unfilled operations are refused with the unsupported error, and filled ones
 * wrap foreign errors in the namespace's own error. Batch invoke creates, polls, retrieves and
 * resubmits on retry. Skill front matter is parsed and its name checked, even when the YAML is
 * hostile.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace {

using namespace vorn_rizurodez;
using namespace vorn_rizurodez::lm_invoker::operations;
using boost::asio::awaitable;
using exceptions::FileOperationError;
using exceptions::InvokerRuntimeError;
using exceptions::OperationUnsupportedError;
using exceptions::SkillOperationError;
using schema::BatchStatus;

// Minimal invoker queried by every namespace; its fields are public so a test can change retry
// behaviour or share the logger before building a namespace.
class FakeInvoker : public OperationsInvoker {
 public:
  // The name every base refusal must quote, both as the bracketed prefix and inside the message.
  std::string invoker_class_name() const override { return "AcmeLMInvoker"; }
  // Returned by reference, so the namespaces read the invoker's current settings rather than a
  // copy taken at construction.
  const vorn_core::RetryConfig& invoker_retry_config() const override { return retry_config; }
  // Invoker errors pass through unchanged and anything else becomes a runtime error with the
  // message "resolved"; the batch tests use that message to tell a resolved provider failure from
  // a passed-through one.
  std::exception_ptr resolve_invoker_error(const std::exception_ptr& error) const override {
    try {
      std::rethrow_exception(error);
    } catch (const exceptions::BaseInvokerError&) {
      return error;
    } catch (...) {
      return std::make_exception_ptr(
          InvokerRuntimeError(exceptions::InvokerErrorArgs{.message = "resolved", .class_name = "AcmeLMInvoker"}));
    }
  }
  const vorn_core::Logger& invoker_logger() const override { return *logger; }

  vorn_core::RetryConfig retry_config;
  // The batch tests filter captured error records by this logger name to count what invoke logged.
  std::shared_ptr<vorn_core::Logger> logger = vorn_core::LoggerManager().get_logger("AcmeLMInvoker");
};

// Error comes first in the template list so that T can be deduced from the argument while Error is
// given explicitly.
template <class Error, class T>
Error caught(awaitable<T> operation) {
  // Only an exception of type Error is caught and returned by value; any other exception escapes
  // and fails the test.
  try {
    vorn_test::run(std::move(operation));
  } catch (const Error& error) {
    return error;
  }
  // Reached when the coroutine finished normally, so a missing refusal shows up as a failure and
  // not as a default-built error.
  throw std::logic_error("the expected error was not raised");
}

// Builds the exact refusal text; for target "file.list()" the message names the invoker in
// brackets, names it again in quotes, and quotes the target in backticks.
std::string unsupported(std::string_view target) {
  return "[AcmeLMInvoker] 'AcmeLMInvoker' does not support `" + std::string(target) +
         "`. Use a provider that supports it and retry.";
}

// ---------------------------------------------------------------------------------------
// Refusals of the bases

TEST(OperationNamespaces, BasesRefuseEveryOperationNamingTheInvoker) {
  FakeInvoker invoker;
  FileOperations file(invoker);
  DataStoreOperations data_store(invoker);
  BatchOperations batch(invoker);
  SkillOperations skill(invoker);
  VersionOperations version(invoker);
  std::shared_ptr<schema::Attachment> attachment;  // the refusals never look at it
  // A real store value is needed only to call data_store.delete() and add_file(); the refusals
  // ignore its contents.
  schema::AttachmentStore store({.id = "vs_1", .provider = "acme"});

  // Each case pairs the label the message must quote with a thunk, so the call and the await both
  // happen inside caught.
  struct Case {
    std::string target;
    std::function<OperationUnsupportedError()> run;
  };
  // list_skill() is expected to refuse with the same "skill.list()" label as list(), and version
  // operations use the nested "skill.version.*" labels.
  const std::vector<Case> cases = {
      {"file.upload()", [&] { return caught<OperationUnsupportedError>(file.upload(attachment)); }},
      {"file.list()", [&] { return caught<OperationUnsupportedError>(file.list()); }},
      {"file.delete()", [&] { return caught<OperationUnsupportedError>(file.delete_(nullptr)); }},
      {"file.retrieve()", [&] { return caught<OperationUnsupportedError>(file.retrieve("f")); }},
      {"file.download()", [&] { return caught<OperationUnsupportedError>(file.download("f")); }},
      {"data_store.create()", [&] { return caught<OperationUnsupportedError>(data_store.create(Json::object())); }},
      {"data_store.list()", [&] { return caught<OperationUnsupportedError>(data_store.list()); }},
      {"data_store.delete()", [&] { return caught<OperationUnsupportedError>(data_store.delete_(store)); }},
      {"data_store.add_file()",
       [&] { return caught<OperationUnsupportedError>(data_store.add_file(store, attachment, Json::object())); }},
      {"batch.create()", [&] { return caught<OperationUnsupportedError>(batch.create({}, std::nullopt)); }},
      {"batch.status()", [&] { return caught<OperationUnsupportedError>(batch.status("b")); }},
      {"batch.retrieve()", [&] { return caught<OperationUnsupportedError>(batch.retrieve("b", {{"x", 1}})); }},
      {"batch.list()", [&] { return caught<OperationUnsupportedError>(batch.list()); }},
      {"batch.cancel()", [&] { return caught<OperationUnsupportedError>(batch.cancel("b")); }},
      {"skill.create()",
       [&] { return caught<OperationUnsupportedError>(skill.create(attachment, std::nullopt, Json::object())); }},
      {"skill.list()", [&] { return caught<OperationUnsupportedError>(skill.list()); }},
      {"skill.list()", [&] { return caught<OperationUnsupportedError>(skill.list_skill()); }},
      {"skill.retrieve()", [&] { return caught<OperationUnsupportedError>(skill.retrieve("s")); }},
      {"skill.delete()", [&] { return caught<OperationUnsupportedError>(skill.delete_("s")); }},
      {"skill.update()",
       [&] { return caught<OperationUnsupportedError>(skill.update("s", attachment, Json::object())); }},
      {"skill.list_versions()", [&] { return caught<OperationUnsupportedError>(skill.list_versions("s")); }},
      {"skill.version.list()", [&] { return caught<OperationUnsupportedError>(version.list("s")); }},
      {"skill.version.create()",
       [&] { return caught<OperationUnsupportedError>(version.create("s", attachment, {{"x", 1}})); }},
      {"skill.version.retrieve()", [&] { return caught<OperationUnsupportedError>(version.retrieve("s", "1")); }},
      {"skill.version.delete()", [&] { return caught<OperationUnsupportedError>(version.delete_("s", "1")); }},
  };
  // Every refusal must carry the invoker's class name, the exact message and the fixed
  // unsupported-operation code; the target is streamed so a failing case names itself.
  for (const auto& c : cases) {
    auto error = c.run();
    EXPECT_EQ(error.invoker_class_name(), "AcmeLMInvoker") << c.target;
    EXPECT_EQ(error.message(), unsupported(c.target)) << c.target;
    EXPECT_EQ(error.code(), "VORN-INF-UNSUPPORTED-OPERATION");
  }
  // version() is tried twice to show that each access throws synchronously, with no cached object
  // handed out after a first refusal.
  for (int access = 0; access < 2; ++access) {
    try {
      skill.version();
      ADD_FAILURE() << "version was handed out";
    } catch (const OperationUnsupportedError& error) {
      EXPECT_EQ(error.message(), unsupported("skill.version"));
    }
  }
  // The base namespaces fill no slots, so their supported sets are empty.
  EXPECT_TRUE(file.supported_methods().empty());
  EXPECT_TRUE(batch.supported_methods().empty());
}

// Building a coroutine only creates it; the refusal must appear when the runner drives it, not
// when download() is called.
TEST(OperationNamespaces, UnawaitedOperationsRaiseNothing) {
  FakeInvoker invoker;
  FileOperations file(invoker);
  auto pending = file.download("f");  // refused only when awaited
  EXPECT_THROW(vorn_test::run(std::move(pending)), OperationUnsupportedError);
}

// ---------------------------------------------------------------------------------------
// Wrapping of what a provider registers

class AcmeFileOperations : public FileOperations {
 public:
  // The label passed to the base replaces the invoker's name as the class name on wrapped errors,
  // as the test checks.
  explicit AcmeFileOperations(const OperationsInvoker& invoker) : FileOperations(invoker, "AcmeFileOperations") {
    // The lambda captures this, so the namespace must outlive any upload coroutine. It rethrows
    // whatever failure holds, or returns a null upload result when failure is empty.
    implementation.upload = [this](AttachmentPtr) -> awaitable<UploadedPtr> {
      if (failure) std::rethrow_exception(failure);
      co_return nullptr;
    };
    // An override that delegates to the base refusal.
    implementation.list = [this]() -> awaitable<std::vector<UploadedPtr>> {
      // Raises the base refusal from inside a filled slot; because list is registered, the
      // namespace wraps that refusal in a file operation error instead of letting it escape.
      raise_unsupported(this->invoker(), "file.list()");
    };
  }
  // A function-local static set is returned by reference, so every call yields the same object
  // that the test compares against.
  const std::set<std::string>& supported_methods() const override {
    static const std::set<std::string> methods = {"list", "upload"};
    return methods;
  }
  // Exception for the upload slot to rethrow; null means upload succeeds.
  std::exception_ptr failure;
};

TEST(OperationWrapping, RegisteredOperationsFailOnlyWithTheNamespaceError) {
  FakeInvoker invoker;
  AcmeFileOperations file(invoker);
  std::shared_ptr<schema::Attachment> attachment;  // the refusals never look at it

  // A foreign ValueError gets wrapped: the wrapper takes this subclass's label, a generic message
  // naming `file.upload()`, and keeps the ValueError as its cause.
  file.failure = std::make_exception_ptr(vorn_core::ValueError("bad file"));
  auto wrapped = caught<FileOperationError>(file.upload(attachment));
  EXPECT_EQ(wrapped.invoker_class_name(), "AcmeFileOperations");
  EXPECT_EQ(wrapped.message(),
            "[AcmeFileOperations] Failed to execute `file.upload()`. Retry, and if it keeps failing, report the "
            "issue with the error code.");
  EXPECT_EQ(vorn_core::message_of(wrapped.cause()), "bad file");

  // The namespace's own error passes as the very object.
  auto own = std::make_shared<FileOperationError>(exceptions::InvokerErrorArgs{.message = "own"});
  // A copy of the namespace's own error type is rethrown; it must come out with its own message
  // and a null cause, which shows it was not wrapped a second time.
  file.failure = std::make_exception_ptr(*own);
  try {
    vorn_test::run(file.upload(attachment));
    ADD_FAILURE();
  } catch (const FileOperationError& error) {
    EXPECT_EQ(error.message(), own->message());
    EXPECT_EQ(error.cause(), nullptr);
  }

  // A refusal inside a registered operation is wrapped; an unregistered one is not.
  auto delegated = caught<FileOperationError>(file.list());
  // ASSERT stops the test here, so the class-name check below never reads a null cause.
  ASSERT_TRUE(delegated.cause());
  EXPECT_EQ(vorn_core::class_name_of(delegated.cause()), "OperationUnsupportedError");
  // download has no slot in this subclass, so its plain refusal escapes without wrapping.
  EXPECT_EQ(caught<OperationUnsupportedError>(file.download("f")).message(), unsupported("file.download()"));
  EXPECT_EQ(file.supported_methods(), (std::set<std::string>{"list", "upload"}));

  // Cancellation passes untouched.
  file.failure = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  // An aborted-operation system_error is asio's cancellation signal; it must reach the caller as
  // the same exception type and not be wrapped.
  EXPECT_THROW(vorn_test::run(file.upload(attachment)), boost::system::system_error);
}

class AcmeSkillOperations : public SkillOperations {
 public:
  explicit AcmeSkillOperations(const OperationsInvoker& invoker) : SkillOperations(invoker, "AcmeSkillOperations") {
    // make_version is the factory behind version(); the counter lets the test prove that the
    // version namespace is built once and then reused.
    make_version = [this] {
      ++versions_made;
      return std::make_unique<AcmeVersionOperations>(this->invoker());
    };
  }
  class AcmeVersionOperations : public VersionOperations {
   public:
    explicit AcmeVersionOperations(const OperationsInvoker& invoker)
        : VersionOperations(invoker, "AcmeVersionOperations") {
      // Only delete_ is filled, and it always throws, so other version operations stay refused.
      implementation.delete_ = [](std::string, std::string) -> awaitable<void> {
        throw std::runtime_error("gone");
        // The co_return makes the lambda a coroutine, so the throw happens when the result is
        // awaited, not when delete_ is called.
        co_return;
      };
    }
  };
  int versions_made = 0;
};

TEST(OperationWrapping, SkillVersionOperationsUseTheirOwnLabel) {
  FakeInvoker invoker;
  AcmeSkillOperations skill(invoker);
  auto& version = skill.version();
  // Both calls must return the same object, and the factory must have run only once.
  EXPECT_EQ(&version, &skill.version());
  EXPECT_EQ(skill.versions_made, 1);
  // Version failures surface as skill operation errors but carry the version namespace's own label
  // and the nested operation name.
  auto error = caught<SkillOperationError>(version.delete_("s", "1"));
  EXPECT_EQ(error.message(),
            "[AcmeVersionOperations] Failed to execute `skill.version.delete()`. Retry, and if it keeps failing, "
            "report the issue with the error code.");
  EXPECT_EQ(caught<OperationUnsupportedError>(version.list("s")).message(), unsupported("skill.version.list()"));
}

// ---------------------------------------------------------------------------------------
// Batch runs

class ScriptedBatch : public BatchOperations {
 public:
  explicit ScriptedBatch(const OperationsInvoker& invoker) : BatchOperations(invoker, "ScriptedBatchOperations") {
    // Job ids count up from 1, so the first submission is b-1 and a resubmission after a retry is
    // b-2.
    implementation.create = [this](BatchRequests, std::optional<Json>) -> awaitable<std::string> {
      ++creates;
      co_return "b-" + std::to_string(creates);
    };
    implementation.status = [this](std::string) -> awaitable<BatchStatus> {
      ++checks;
      // When set, every status check throws before any status is read.
      if (status_failure) std::rethrow_exception(status_failure);
      // Statuses are used front to back, but the last one is never removed and repeats on every
      // later check. For example, {IN_PROGRESS} reports in progress forever, which the
      // iteration-limit and timeout cases rely on.
      BatchStatus next = statuses.size() > 1 ? statuses.front() : statuses.back();
      if (statuses.size() > 1) statuses.pop_front();
      co_return next;
    };
    // Records which job was retrieved and returns one output keyed q1 to match the single request.
    implementation.retrieve = [this](std::string batch_id, Json) -> awaitable<BatchResults> {
      retrieved_id = batch_id;
      BatchResults results;
      results.emplace("q1", schema::LMOutput());
      co_return results;
    };
  }
  // Scripted sequence for the status slot; set before invoke runs.
  std::deque<BatchStatus> statuses;
  std::exception_ptr status_failure;
  // Counters read by the tests to prove how many submissions and status checks happened.
  int creates = 0;
  int checks = 0;
  // Stays empty unless retrieve ran, which the failure cases check.
  std::string retrieved_id;
};

// The single request uses key q1, the same key the scripted retrieve returns.
BatchRequests one_request() {
  BatchRequests requests;
  requests.emplace("q1", schema::LMInput(std::string("Hello")));
  return requests;
}

TEST(BatchInvoke, PollsUntilFinishedThenRetrieves) {
  FakeInvoker invoker;
  ScriptedBatch batch(invoker);
  batch.statuses = {BatchStatus::IN_PROGRESS, BatchStatus::IN_PROGRESS, BatchStatus::FINISHED};
  const auto started = std::chrono::steady_clock::now();
  // With a 0.02 s poll interval and the statuses in progress, in progress, finished, invoke checks
  // three times and sleeps between checks, so at least 2 × 20 ms pass before b-1 is retrieved.
  auto results = vorn_test::run(batch.invoke(one_request(), std::nullopt, 0.02, std::nullopt));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));  // two pauses
  EXPECT_EQ(batch.creates, 1);
  EXPECT_EQ(batch.checks, 3);
  EXPECT_EQ(batch.retrieved_id, "b-1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->first, "q1");
}

TEST(BatchInvoke, TerminalStatusesAndTheIterationLimitFailNamingTheJob) {
  struct Case {
    std::deque<BatchStatus> statuses;
    std::optional<long long> max_iterations;
    int checks;
    std::string message;
  };
  // A terminal status stops at the check that sees it. With a limit of 2 and a repeating
  // in-progress status, two checks run before the limit error. A limit of 0 fails before any
  // check.
  const std::vector<Case> cases = {
      {{BatchStatus::EXPIRED}, std::nullopt, 1,
       "Batch 'b-1' ended with status: <BatchStatus.EXPIRED: 'expired'>. Submit the batch again and retry."},
      {{BatchStatus::IN_PROGRESS, BatchStatus::FAILED}, std::nullopt, 2,
       "Batch 'b-1' ended with status: <BatchStatus.FAILED: 'failed'>. Submit the batch again and retry."},
      {{BatchStatus::UNKNOWN}, std::nullopt, 1,
       "Batch 'b-1' ended with status: <BatchStatus.UNKNOWN: 'unknown'>. Submit the batch again and retry."},
      {{BatchStatus::IN_PROGRESS}, 2, 2,
       "Batch 'b-1' reached the maximum number of iterations: 2. Increase the maximum iterations or check the batch "
       "status later."},
      {{BatchStatus::IN_PROGRESS}, 0, 0,
       "Batch 'b-1' reached the maximum number of iterations: 0. Increase the maximum iterations or check the batch "
       "status later."},
  };
  // A fresh capture, invoker and batch per case keep counters, scripted statuses and log records
  // from leaking between cases.
  for (const auto& c : cases) {
    vorn_test::LogCapture logs;
    FakeInvoker invoker;
    ScriptedBatch batch(invoker);
    batch.statuses = c.statuses;
    auto error = caught<InvokerRuntimeError>(batch.invoke(one_request(), std::nullopt, 0.0, c.max_iterations));
    // A substring match is used because the message may carry more text around the expected
    // sentence.
    EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    // Failures after creation must attach the job id to the error's debug info.
    EXPECT_EQ(error.debug_info().value("batch_id", ""), "b-1");
    EXPECT_EQ(batch.checks, c.checks);
    EXPECT_TRUE(batch.retrieved_id.empty());
    // Each failed run must log exactly one error record under the invoker's logger name.
    auto errors = logs.messages(vorn_core::LogLevel::ERROR, "AcmeLMInvoker");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("LM batch invocation failed:\n"));
  }
}

TEST(BatchInvoke, ProviderFailuresAreResolvedAndTimeoutsPassNamingTheJob) {
  vorn_test::LogCapture logs;
  FakeInvoker invoker;
  ScriptedBatch batch(invoker);
  batch.status_failure = std::make_exception_ptr(std::runtime_error("provider down"));
  // With only the requests given, invoke uses its defaults; the provider's runtime_error goes
  // through the invoker's resolver, so the "resolved" error comes out, keeps the original as cause
  // and gains the job id.
  auto resolved = caught<InvokerRuntimeError>(batch.invoke(one_request()));
  EXPECT_EQ(resolved.message(), "[AcmeLMInvoker] resolved");
  EXPECT_EQ(vorn_core::message_of(resolved.cause()), "provider down");
  EXPECT_EQ(resolved.debug_info().value("batch_id", ""), "b-1");

  // Cleared so the timeout check sees only its own records.
  logs.clear();
  ScriptedBatch hanging(invoker);
  // A 0.05 s overall timeout with 0.01 s polling and a status that never ends; the timeout error
  // passes unresolved with the job id, and nothing is logged at error level.
  hanging.set_invoke_timeout(0.05);
  hanging.statuses = {BatchStatus::IN_PROGRESS};
  auto timeout = caught<vorn_core::TimeoutError>(hanging.invoke(one_request(), std::nullopt, 0.01, std::nullopt));
  EXPECT_EQ(timeout.debug_info().value("batch_id", ""), "b-1");
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::ERROR).empty());

  // A repeated run submits a new job.
  invoker.retry_config.max_retries = 1;
  // One retry with no delay: the first job's check gets FAILED and removes it, and the resubmitted
  // b-2 then sees the remaining FINISHED, so there are two creates and b-2 is retrieved.
  invoker.retry_config.base_delay = 0.0;
  ScriptedBatch retried(invoker);
  retried.statuses = {BatchStatus::FAILED, BatchStatus::FINISHED};
  vorn_test::run(retried.invoke(one_request(), std::nullopt, 0.0, std::nullopt));
  EXPECT_EQ(retried.creates, 2);
  EXPECT_EQ(retried.retrieved_id, "b-2");
}

// The base namespace refuses create before any job id exists, so the debug info has no batch_id,
// yet the failure is still logged once.
TEST(BatchInvoke, BaseNamespaceFailsWithTheRefusalOfCreate) {
  vorn_test::LogCapture logs;
  FakeInvoker invoker;
  BatchOperations batch(invoker);
  auto error = caught<OperationUnsupportedError>(batch.invoke(one_request()));
  EXPECT_EQ(error.message(), unsupported("batch.create()"));
  EXPECT_FALSE(error.debug_info().contains("batch_id"));
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::ERROR, "AcmeLMInvoker").size(), 1u);
}

TEST(BatchInvoke, UnknownProviderStatusesBecomeUnknownWithAWarning) {
  vorn_test::LogCapture logs;
  FakeInvoker invoker;
  BatchOperations batch(invoker);
  // The table maps raw provider strings to statuses; a known string maps silently, and an unknown
  // one becomes UNKNOWN with a warning quoting the raw value.
  const BatchStatusMap table = {{"ended", BatchStatus::FINISHED}};
  EXPECT_EQ(batch.map_batch_status("ended", table), BatchStatus::FINISHED);
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());
  EXPECT_EQ(batch.map_batch_status("weird", table), BatchStatus::UNKNOWN);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "Found unknown processing status: 'weird'. Assigning 'BatchStatus.UNKNOWN'."));
}

// ---------------------------------------------------------------------------------------
// Skill names from SKILL.md front matter

const std::string INVALID_FORMAT = "[AcmeSkillOperations] " + std::string(INVALID_SKILL_FORMAT_MSG);

// The quoted argument is the name as the message shows it: single quotes normally, double quotes
// when the name holds an apostrophe, and an escaped newline for block scalars.
std::string invalid_name(std::string_view quoted) {
  return "[AcmeSkillOperations] Invalid skill name " + std::string(quoted) +
         ". Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or trailing hyphen, and "
         "retry.";
}

TEST(SkillFrontMatter, ReadsAndChecksTheName) {
  FakeInvoker invoker;
  AcmeSkillOperations skill(invoker);
  struct Case {
    std::string file;
    std::string expected;  // the name, or the error message
  };
  // Sixty-four characters is the longest accepted name; adding one more character gives the name
  // error.
  const std::string n64(64, 'a');
  // Non-string scalars are turned into text before the check: 123 stays 123, hex and underscore
  // integers become decimal, a date keeps its written form, and yes becomes True, which fails the
  // lowercase rule. Empty, blank or missing names, a wrong key case, anything before the opening
  // line, CRLF line ends, unclosed blocks and unreadable content give the format error instead.
  const std::vector<Case> cases = {
      {"---\nname: pdf-tools\ndescription: reads PDF files\n---\n# PDF\n", "pdf-tools"},
      {"---\nname: a\n---\n", "a"},
      {"---\nname: " + n64 + "\n---\n", n64},
      {"---\nname: " + n64 + "a\n---\n", invalid_name("'" + n64 + "a'")},
      {"---\nname: 123\n---\n", "123"},
      {"---\nname: 42\n----\n", "42"},        // four hyphens also close the block
      {"---\nname: 0x1A\n---\n", "26"},       // integers in the host's YAML 1.1 forms
      {"---\nname: 1_000\n---\n", "1000"},
      {"---\nname: 2024-01-05\n---\n", "2024-01-05"},
      {"---\nname: yes\n---\n", invalid_name("'True'")},
      {"---\nname: My Skill\n---\n", invalid_name("'My Skill'")},
      {"---\nname: ' pdf '\n---\n", invalid_name("' pdf '")},
      {"---\nname: |\n  pdf\ndescription: x\n---\n", invalid_name("'pdf\\n'")},
      {"---\nname: it's\n---\n", invalid_name("\"it's\"")},
      {"---\nname: pdf--tools\n---\n", invalid_name("'pdf--tools'")},
      {"---\nname: -pdf\n---\n", invalid_name("'-pdf'")},
      {"---\nname: pdf_tools\n---\n", invalid_name("'pdf_tools'")},
      {"---\nname: PDF\n---\n", invalid_name("'PDF'")},
      {"---\nname: caf\xc3\xa9\n---\n", invalid_name("'caf\xc3\xa9'")},
      {"---\nname:\n---\n", INVALID_FORMAT},
      {"---\nname: '   '\n---\n", INVALID_FORMAT},
      {"---\nName: pdf\n---\n", INVALID_FORMAT},
      {"---\ndescription: x\n---\n", INVALID_FORMAT},
      {"\xef\xbb\xbf---\nname: pdf\n---\n", INVALID_FORMAT},  // byte-order mark first
      {"\n---\nname: pdf\n---\n", INVALID_FORMAT},
      {"---\r\nname: pdf\r\n---\r\n", INVALID_FORMAT},
      {"---\nname: pdf\n", INVALID_FORMAT},              // never closed
      {"---\n---\nname: pdf\n", INVALID_FORMAT},         // empty block, nothing closes it later
      {"---\n- a\n- b\n---\n", INVALID_FORMAT},          // not a mapping
      {"---\njust text\n---\n", INVALID_FORMAT},
      {"---\nname: [unclosed\n---\n", INVALID_FORMAT},   // broken YAML
      {"---\nname: !!python/object:os.system x\n---\n", INVALID_FORMAT},
      {"---\nname: pdf\n---\n\xff\n", INVALID_FORMAT},   // not UTF-8
  };
  // A case may either return a name or throw the skill error, and both paths compare against the
  // same expected string; an error must also carry the subclass's label.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(skill.extract_skill_name(c.file), c.expected) << c.file;
    } catch (const SkillOperationError& error) {
      EXPECT_EQ(error.message(), c.expected) << c.file;
      EXPECT_EQ(error.invoker_class_name(), "AcmeSkillOperations");
    }
  }
}

TEST(SkillFrontMatter, ParseFailuresCarryTheirCause) {
  FakeInvoker invoker;
  AcmeSkillOperations skill(invoker);
  // A YAML syntax error and invalid UTF-8 must keep the reader's exception as the cause of the
  // skill error.
  for (std::string file : {"---\nname: [unclosed\n---\n", "---\nname: pdf\n---\n\xff"}) {
    try {
      skill.parse_frontmatter(file);
      ADD_FAILURE() << file;
    } catch (const SkillOperationError& error) {
      EXPECT_TRUE(error.cause()) << file;
    }
  }
  try {
    // A well-formed block that is not a mapping is rejected by the namespace itself, so no cause
    // is attached.
    skill.parse_frontmatter("---\n- a\n---\n");
    ADD_FAILURE();
  } catch (const SkillOperationError& error) {
    EXPECT_FALSE(error.cause());
  }
  // Values keep their YAML types: 1.5 stays a number, off becomes false and ~ becomes null.
  EXPECT_EQ(skill.parse_frontmatter("---\nname: pdf\nversion: 1.5\nbeta: off\nnone: ~\n---\n"),
            Json::parse(R"({"name": "pdf", "version": 1.5, "beta": false, "none": null})"));
}

TEST(SkillFrontMatter, ReadsTagsEscapesAndEmptyKeysAsTheHostDoes) {
  FakeInvoker invoker;
  // The expected results show that a bare !!str gives an empty string, double-quoted escapes are
  // decoded, !!int turns a quoted 42 into a number, and an empty explicit key becomes the key
  // None.
  AcmeSkillOperations skill(invoker);
  // Expected values from the host's safe loader.
  EXPECT_EQ(skill.parse_frontmatter("---\na: !!str\nb: \"\\/ \\x41\"\nc: !!int \"42\"\n? \n: empty key\n"
                                    "d: [1, {e: f}]\n---\n"),
            Json::parse(R"({"a": "", "b": "/ A", "c": 42, "None": "empty key", "d": [1, {"e": "f"}]})"));
}

// Front matter that a downloaded skill folder may hold to stall or exhaust the reader: each
// ends at once in the skill error, the reader's reason attached.
TEST(SkillFrontMatter, HostileFrontMatterEndsInTheSkillError) {
  FakeInvoker invoker;
  AcmeSkillOperations skill(invoker);
  // Ten levels of ten: 10^10 scalars if aliases were expanded.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level from b to j anchors a list of ten aliases to the level before it.
  for (char level = 'b'; level <= 'j'; ++level) {
    laughs += std::string(1, level) + ": &" + level + " [";
    // Only the first item of each list is written without a leading comma.
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + std::string(1, static_cast<char>(level - 1));
    laughs += "]\n";
  }
  std::string deep_mapping;
  // Each line is indented one space more than the last, so every "a:" opens a mapping inside the
  // previous one, 2000 levels deep.
  for (int level = 0; level < 2000; ++level) deep_mapping += std::string(static_cast<std::size_t>(level), ' ') + "a:\n";
  const std::vector<std::string> blocks = {
      ",\n",                          // a line that starts with a comma
      "name: pdf\n, more\n",
      "a: &x [*x]\n",                 // an anchor whose node holds its own alias
      laughs,
      "name: &n pdf\n",               // any anchor at all
      "name: pdf\nother: *n\n",       // an alias without its anchor
      std::string(100000, '[') + "\n",  // nesting beyond any real front matter
      deep_mapping,
  };
  // Every block is placed between the opening and closing lines so only the content varies; each
  // must end in the format error with the reader's reason attached.
  for (const auto& block : blocks) {
    const std::string file = "---\n" + block + "---\n";
    try {
      skill.parse_frontmatter(file);
      ADD_FAILURE() << block.substr(0, 80);
    } catch (const SkillOperationError& error) {
      // Only the exact format message is accepted, so a block that a different check rejects still
      // fails this expectation.
      EXPECT_EQ(error.message(), INVALID_FORMAT) << block.substr(0, 80);
      EXPECT_TRUE(error.cause()) << block.substr(0, 80);
    }
  }
  // Nesting that real front matter uses is read.
  EXPECT_EQ(skill.parse_frontmatter("---\nname: pdf\nmetadata: {a: [[[[[[[[1]]]]]]]]}\n---\n")["metadata"]["a"],
            Json::parse("[[[[[[[[1]]]]]]]]"));
}

}  // namespace
