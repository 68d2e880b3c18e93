/*
 * Tests how package errors build their debug information, messages and string forms, and how
 * invoker errors handle deprecated positional arguments, a process-wide string mode and missing
 * codes. WarningCapture reads the WARNING entries of the error module's logger so tests can count
 * deprecation and fallback warnings. raised_chain supplies a thrown ValueError caused by a
 * runtime_error, whose traceback text the tests compare exactly. Several checks depend on order:
 * debug entries must appear in the order they were placed, and the process-wide mode is saved and
 * restored around the test that changes it.
 */
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/module_logger.hpp"

namespace vorn_rizurodez::exceptions {
namespace {

// Collects the warnings of the error tree's logger while a test runs.
class WarningCapture {
 public:
  // Only WARNING-level entries from the logger named kModuleLoggerName are returned, so output
  // from other loggers or levels cannot change the counts compared below.
  std::vector<std::string> messages() const {
    return logs_.messages(vorn_core::LogLevel::WARNING, kModuleLoggerName);
  }

 private:
  // The tests treat each capture as seeing only what is logged while it exists: the quiet capture
  // built after the deprecated calls is expected to stay empty.
  vorn_test::LogCapture logs_;
};

// Each error is really thrown and caught so that std::current_exception can capture it; the outer
// ValueError carries the runtime_error as its cause, which gives the two-part traceback checked in
// the first test.
std::exception_ptr raised_chain() {
  try {
    try {
      throw std::runtime_error("socket closed");
    } catch (...) {
      throw vorn_core::with_cause(vorn_core::ValueError("bad frame"), std::current_exception());
    }
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DebugInfo, CallerEntriesFirstThenClassNameThenTheRawError) {
  const Json caller = {{"request_id", "r-1"}};
  const ProviderRateLimitError error({.class_name = "OpenAILMInvoker", .debug_info = caller, .error = raised_chain()});
  const Json& debug = error.debug_info();
  std::vector<std::string> keys;
  // The key list relies on items() yielding entries in the order they were placed, which is what
  // the ordering check below compares.
  for (const auto& item : debug.items()) keys.push_back(item.key());
  // Caller entries come first, then class_name, then the three entries taken from the raw error.
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "class_name", "error_type", "original_message", "traceback"}));
  EXPECT_EQ(debug["class_name"], "OpenAILMInvoker");
  // error_type and original_message describe the outer ValueError, not its runtime_error cause.
  EXPECT_EQ(debug["error_type"], "ValueError");
  EXPECT_EQ(debug["original_message"], "bad frame");
  // The cause is rendered first, under the name Exception, then the chaining sentence, then the
  // outer error; every line ends in a line feed.
  EXPECT_EQ(debug["traceback"],
            "Exception: socket closed\n"
            "\nThe above exception was the direct cause of the following exception:\n\n"
            "ValueError: bad frame\n");
  // The caller's mapping is checked to be unchanged after the error is built from it.
  EXPECT_EQ(caller, Json({{"request_id", "r-1"}}));
}

TEST(DebugInfo, ClassNameRules) {
  struct Case {
    std::string label;
    std::function<Json()> debug_of;
    Json expected;
  };
  // Rules the cases pin down: a non-empty caller class_name is kept; otherwise the invoker class
  // name is used, else the error's own class name; an empty caller class_name is replaced where it
  // stands; an empty mapping counts as none; entries from the raw error overwrite caller keys in
  // place and new ones are appended. None of these make_exception_ptr errors expect a traceback
  // entry.
  const Case cases[] = {
      {"mirror without arguments", [] { return RizurodezValueError().debug_info(); },
       {{"class_name", "RizurodezValueError"}}},
      {"empty caller class_name replaced in place",
       [] { return RizurodezValueError("m", {{"a", 1}, {"class_name", ""}, {"b", 2}}).debug_info(); },
       {{"a", 1}, {"class_name", "RizurodezValueError"}, {"b", 2}}},
      {"caller class_name kept", [] { return ModelNotFoundError({.class_name = "X", .debug_info = {{"class_name", "Mine"}}}).debug_info(); },
       {{"class_name", "Mine"}}},
      {"invoker class name", [] { return ModelNotFoundError({.class_name = "X"}).debug_info(); }, {{"class_name", "X"}}},
      {"no invoker class name", [] { return ModelNotFoundError().debug_info(); }, {{"class_name", "ModelNotFoundError"}}},
      {"empty mapping as absent", [] { return ModelNotFoundError({.debug_info = Json::object()}).debug_info(); },
       {{"class_name", "ModelNotFoundError"}}},
      {"an 'error' key is an ordinary entry",
       [] {
         // An empty raw message still yields an original_message entry holding an empty string,
         // and a std::runtime_error is reported as Exception.
         return RizurodezValueError("m", {{"error", "mine"}}, std::make_exception_ptr(std::runtime_error(""))).debug_info();
       },
       {{"error", "mine"}, {"class_name", "RizurodezValueError"}, {"error_type", "Exception"}, {"original_message", ""}}},
      {"raw entries replace the caller's in place",
       [] {
         // original_message keeps its first position but takes the raw value "new"; error_type is
         // new, so it lands after class_name.
         return ModelNotFoundError({.debug_info = {{"original_message", "old"}, {"x", 1}},
                                    .error = std::make_exception_ptr(std::runtime_error("new"))})
             .debug_info();
       },
       {{"original_message", "new"}, {"x", 1}, {"class_name", "ModelNotFoundError"}, {"error_type", "Exception"}}},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    EXPECT_EQ(test_case.debug_of(), test_case.expected);
  }
  // Debug information must be a JSON object; an array makes the constructor throw
  // RizurodezTypeError.
  EXPECT_THROW(RizurodezValueError("m", Json::array({1})), RizurodezTypeError);
}

TEST(InvokerErrorMessage, PrefixAndDefaultMessage) {
  // With no message and no class name, the bare default message is returned.
  EXPECT_EQ(ProviderAuthError().message(), ProviderAuthError::info.default_message);
  // An empty class name adds no prefix.
  EXPECT_EQ(ProviderAuthError({.class_name = ""}).message(), ProviderAuthError::info.default_message);
  // An empty message falls back to the default message, which still gets the "[X] " prefix.
  EXPECT_EQ(ProviderAuthError({.message = "", .class_name = "X"}).message(),
            "[X] " + std::string(ProviderAuthError::info.default_message));
  EXPECT_EQ(ProviderAuthError({.message = "key revoked", .class_name = "X"}).message(), "[X] key revoked");
  EXPECT_EQ(ProviderAuthError({.class_name = "X"}).invoker_class_name(), "X");
  // BaseInvokerError has its own default message but an empty code.
  EXPECT_EQ(BaseInvokerError().message(),
            "An error occurred during model invocation. Check the request and try again.");
  EXPECT_EQ(BaseInvokerError().code(), "");
}

TEST(InvokerErrorMessage, DeprecatedPositionalForms) {
  WarningCapture capture;
  const std::string deprecation =
      "Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments instead.";

  // A one-element positional list supplies the class name, which wins over the keyword class_name
  // "Ignored"; the keyword message is still used.
  const ProviderAuthError one({.values = {"X"}}, {.message = "m", .class_name = "Ignored"});
  EXPECT_EQ(one.invoker_class_name(), "X");
  EXPECT_EQ(one.message(), "[X] m");

  // A null second positional value leaves the keyword message in place.
  const ProviderAuthError two_with_none({.values = {"X", std::nullopt}}, {.message = "m"});
  EXPECT_EQ(two_with_none.message(), "[X] m");

  // A non-null second positional value replaces the keyword message.
  const ProviderAuthError two({.values = {"X", "positional"}}, {.message = "m"});
  EXPECT_EQ(two.message(), "[X] positional");

  try {
    // Three positional values exceed the limit of two, so the constructor throws before an error
    // exists.
    ProviderAuthError({.values = {"X", "a", "b"}});
    ADD_FAILURE() << "no error";
  } catch (const RizurodezTypeError& error) {
    EXPECT_EQ(error.message(),
              "BaseInvokerError() takes at most 2 positional arguments but 3 were given. Pass at most one positional "
              "argument and retry.");
  }
  // Four deprecated constructions, including the one that threw, each log the same warning once,
  // giving four identical messages.
  EXPECT_EQ(capture.messages(), std::vector<std::string>(4, deprecation));

  const WarningCapture quiet;
  // Keyword-only arguments must not log the deprecation warning.
  ProviderAuthError keyword({.class_name = "X"});
  EXPECT_TRUE(quiet.messages().empty());
}

TEST(InvokerErrorStrings, VerboseAndMessageForms) {
  const ModelNotFoundError error({.message = "no 'gpt-9'", .class_name = "X", .debug_info = {{"model", "gpt-9"}, {"n", 2}}});
  // The verbose form is "Class: message", then "Debug Info:", then one "  key: value" line per
  // entry in order, with no trailing line feed; strings appear without quotes.
  EXPECT_EQ(error.verbose(),
            "ModelNotFoundError: [X] no 'gpt-9'\n"
            "Debug Info:\n"
            "  model: gpt-9\n"
            "  n: 2\n"
            "  class_name: X");

  // Copies carry their own string mode, so changing it leaves error itself as it was for the
  // checks below.
  ModelNotFoundError message_mode = error;
  message_mode.set_str_mode(ErrorStrMode::MESSAGE);
  // MESSAGE mode makes to_string return the prefixed message alone.
  EXPECT_EQ(message_mode.to_string(), "[X] no 'gpt-9'");
  // A single quote and no double quote: the host quotes with double quotes.
  EXPECT_EQ(message_mode.repr(), "ModelNotFoundError(\"[X] no 'gpt-9'\")");

  ModelNotFoundError verbose_mode = error;
  verbose_mode.set_str_mode(ErrorStrMode::VERBOSE);
  // VERBOSE mode makes both to_string and repr return the verbose dump.
  EXPECT_EQ(verbose_mode.to_string(), error.verbose());
  EXPECT_EQ(verbose_mode.repr(), error.verbose());
  // what() gives the plain prefixed message, not the verbose dump.
  EXPECT_STREQ(error.what(), "[X] no 'gpt-9'");

  const ModelNotFoundError traced({.class_name = "X", .error = raised_chain()});
  // Each line after the first of a multi-line value is indented by four spaces, so the traceback's
  // final line feed leaves a trailing "\n    ".
  EXPECT_TRUE(traced.verbose().ends_with("ValueError: bad frame\n    "));
  EXPECT_NE(traced.verbose().find("  traceback: Exception: socket closed\n    \n    The above exception"),
            std::string::npos);
}

TEST(InvokerErrorStrings, ProcessWideModeAndOneTimeVerboseWarning) {
  // The process-wide mode is saved because it applies to every error built afterwards, including
  // those in later tests.
  const ErrorStrMode before = BaseInvokerError::default_str_mode();
  WarningCapture capture;
  BaseInvokerError::set_default_str_mode(ErrorStrMode::MESSAGE);
  // Under the process-wide MESSAGE mode, to_string returns the prefixed message without any
  // instance setting a mode.
  EXPECT_EQ(ProviderInternalError({.class_name = "X"}).to_string(),
            "[X] " + std::string(ProviderInternalError::info.default_message));
  (void)ProviderInternalError().verbose();
  // Neither MESSAGE mode nor an explicit verbose() call logs the verbose-dump warning.
  EXPECT_TRUE(capture.messages().empty());

  // to_string and repr under VERBOSE mode are the calls that can log the warning.
  BaseInvokerError::set_default_str_mode(ErrorStrMode::VERBOSE);
  (void)ProviderInternalError().to_string();
  (void)APITimeoutError().repr();
  // Restored before the checks, so the original mode is back for later tests whatever the checks
  // find.
  BaseInvokerError::set_default_str_mode(before);
  // Logged at most once per process: earlier tests may already have logged it.
  EXPECT_LE(capture.messages().size(), 1u);
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message,
              "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will return only the "
              "clean message in v0.7. Use `.verbose()` to get the debug dump explicitly.");
  }
}

class UncodedError : public BaseInvokerError {
 public:
  // The info omits a code, and its parent BaseInvokerError has an empty one, so the fallback
  // VORN-INF-UNKNOWN is used with a warning.
  static constexpr ErrorClassInfo info{.name = "UncodedError", .parent = &BaseInvokerError::info};
  UncodedError() : BaseInvokerError(info, InvokerErrorArgs{}) {}
};

class UncodedRateLimitError : public ProviderRateLimitError {
 public:
  // The info omits a code, so the parent's VORN-INF-RATE-LIMIT and its retryability are inherited,
  // still with a warning.
  static constexpr ErrorClassInfo info{.name = "UncodedRateLimitError", .parent = &ProviderRateLimitError::info};
  UncodedRateLimitError() : ProviderRateLimitError(info, InvokerErrorArgs{}) {}
};

class AbstractFamilyError : public BaseInvokerError {
 public:
  // Marked abstract, so the missing code stays empty and no warning is logged.
  static constexpr ErrorClassInfo info{.name = "AbstractFamilyError", .parent = &BaseInvokerError::info, .abstract = true};
  AbstractFamilyError() : BaseInvokerError(info, InvokerErrorArgs{}) {}
};

TEST(InvokerErrorSubclasses, MissingCodeFallsBackWithOneWarningPerClass) {
  WarningCapture capture;
  EXPECT_EQ(UncodedError().code(), "VORN-INF-UNKNOWN");
  EXPECT_EQ(UncodedError().message(), BaseInvokerError::info.default_message);
  EXPECT_EQ(UncodedRateLimitError().code(), "VORN-INF-RATE-LIMIT");
  EXPECT_TRUE(UncodedRateLimitError().is_retryable());
  EXPECT_EQ(AbstractFamilyError().code(), "");
  // Each non-abstract class is built twice but warns only once, giving two messages in all; the
  // abstract class adds none.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "UncodedError does not define a `code`. Using VORN-INF-UNKNOWN. Define a `code` such as "
                "`VORN-INF-<NAME>` to make this error identifiable.",
                "UncodedRateLimitError does not define a `code`. Using VORN-INF-RATE-LIMIT. Define a `code` such as "
                "`VORN-INF-<NAME>` to make this error identifiable."}));
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions
