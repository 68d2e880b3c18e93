/*
 * Tests the staged extraction that turns a raw provider error into a package error. TableStrategy
 * fills every stage's table and reads detail, status and headers from the raw error's attributes,
 * so each case chooses its stage through the raw error alone. The cases show response detail and
 * message patterns being tried before the status code, the status code before the exception name,
 * and a null result when nothing resolves. Failing hooks skip their stage, while factory errors
 * and cancellation propagate out of parse. The CommonExtractionStrategy tests map transport type
 * names, response statuses and vorn_net transport failures.
 */
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "extractor_strategy/strategy_test_support.hpp"
#include "net/errors.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

using testing::raw;

// A strategy whose hooks read the raw error's attributes ("detail", "status") and headers, with
// tables of every stage filled, so that each stage can be switched on by the raw error alone.
class TableStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(TableStrategy)

  const ErrorTable& response_detail_mapping() const override {
    // "quota" uses the variant factory, so its error carries the insufficient-quota message while
    // keeping ProviderRateLimitError's class and retryability.
    static const ErrorTable table{{"overloaded_error", error_factory<ProviderOverloadedError>()},
                                  {"auth_error", error_factory<ProviderAuthError>()},
                                  {"quota", [](const std::string& class_name, const std::exception_ptr& error,
                                               DebugInfo debug_info) {
                                     return std::make_exception_ptr(ProviderRateLimitError::insufficient_quota(
                                         class_name, std::move(debug_info), error));
                                   }}};
    return table;
  }
  const PatternTable& message_pattern_mapping() const override {
    // Patterns are tried in order, case-insensitively and from the start of the message, so ".*too
    // many requests" must stay ahead of ".*too many" or rate limits would resolve as overload; "."
    // does not cross a line feed.
    static const PatternTable table{{".*context length", error_factory<ContextOverflowError>()},
                                    {".*too many requests", error_factory<ProviderRateLimitError>()},
                                    {".*too many", error_factory<ProviderOverloadedError>()},
                                    {"quota", error_factory<ProviderBillingError>()}};
    return table;
  }
  const ErrorTable& exception_mapping() const override {
    // Type names match exactly, so "other.Unavailable" resolves nothing.
    static const ErrorTable table{{"acme.Unavailable", error_factory<ProviderInternalError>()}};
    return table;
  }
  std::optional<std::string> extract_response_detail(const RaisedError& error) const override {
    const Json* detail = error.attribute("detail");
    if (detail == nullptr) return std::nullopt;
    // "boom" makes the hook throw, which the tests use to show that a failing hook skips only the
    // detail stage.
    if (detail->is_string() && *detail == "boom") throw std::runtime_error("unreadable detail");
    return detail->get<std::string>();
  }
  std::optional<int> extract_status_code(const RaisedError& error) const override {
    // A missing attribute gives no status; the tests show a present status of 0 also counts as
    // none and falls through to the exception name.
    if (const Json* status = error.attribute("status")) return status->get<int>();
    return std::nullopt;
  }
  HeaderFields extract_headers(const RaisedError& error) const override {
    // The headers_fail attribute makes this hook throw, which drops only the retry-after hint
    // while the error is still built.
    if (error.attribute("headers_fail") != nullptr) throw std::runtime_error("no headers");
    return error.raw() != nullptr ? error.raw()->headers() : HeaderFields{};
  }
};

struct StageCase {
  std::string label;
  RawProviderErrorArgs args;
  std::string_view expected_class;  // "" when nothing resolves
  Json expected_debug;              // the stage entry at the head of the debug information
};

TEST(StagedExtraction, FirstStageThatResolvesWins) {
  // TableStrategy overrides no status table, so the status results come from the base defaults:
  // 402 auth, 404 model not found, 422 invalid arguments, 429 rate limit, 529 overloaded, and 502
  // unmapped. An empty detail string counts as no detail.
  const StageCase cases[] = {
      {"detail wins over status", {.type_name = "acme.Unavailable", .attributes = {{"detail", "auth_error"}, {"status", 429}}},
       "ProviderAuthError", {{"response_detail", "auth_error"}}},
      {"unknown detail falls to status", {.type_name = "acme.X", .attributes = {{"detail", "other"}, {"status", 404}}},
       "ModelNotFoundError", {{"status_code", 404}}},
      {"empty detail counts as none", {.type_name = "acme.X", .attributes = {{"detail", ""}, {"status", 422}}},
       "ProviderInvalidArgsError", {{"status_code", 422}}},
      {"throwing detail hook skips the stage", {.type_name = "acme.X", .attributes = {{"detail", "boom"}, {"status", 429}}},
       "ProviderRateLimitError", {{"status_code", 429}}},
      {"pattern wins over status", {.type_name = "acme.X", .message = "Input exceeds context length of 8k", .attributes = {{"status", 400}}},
       "ContextOverflowError", {{"message", ".*context length"}}},
      {"earlier pattern wins", {.type_name = "acme.X", .message = "Too Many Requests, slow down"},
       "ProviderRateLimitError", {{"message", ".*too many requests"}}},
      {"pattern anchored at the start", {.type_name = "acme.X", .message = "over quota"}, "", nullptr},
      {"bare pattern at the start matches", {.type_name = "acme.X", .message = "QUOTA exceeded"},
       "ProviderBillingError", {{"message", "quota"}}},
      {"dot stops at a line feed", {.type_name = "acme.X", .message = "error:\ncontext length"}, "", nullptr},
      {"402 is an auth error", {.type_name = "acme.X", .attributes = {{"status", 402}}}, "ProviderAuthError", {{"status_code", 402}}},
      {"529 is overloaded", {.type_name = "acme.X", .attributes = {{"status", 529}}}, "ProviderOverloadedError", {{"status_code", 529}}},
      {"502 has no default entry", {.type_name = "acme.X", .attributes = {{"status", 502}}}, "", nullptr},
      {"status zero is no status", {.type_name = "acme.Unavailable", .attributes = {{"status", 0}}},
       "ProviderInternalError", {{"exception_name", "acme.Unavailable"}}},
      {"unmapped status falls to the name", {.type_name = "acme.Unavailable", .attributes = {{"status", 504}}},
       "ProviderInternalError", {{"exception_name", "acme.Unavailable"}}},
      {"names match exactly", {.type_name = "other.Unavailable"}, "", nullptr},
      {"factory variant", {.type_name = "acme.X", .attributes = {{"detail", "quota"}}}, "ProviderRateLimitError",
       {{"response_detail", "quota"}}},
  };
  const TableStrategy strategy;
  for (const StageCase& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    // A null result means no stage resolved the raw error.
    const std::exception_ptr built = strategy.parse(raw(test_case.args), "AcmeLMInvoker");
    if (test_case.expected_class.empty()) {
      EXPECT_EQ(built, nullptr);
      continue;
    }
    ASSERT_NE(built, nullptr);
    // package_error_of yields the package error held by built, or null when there is none.
    const BaseRizurodezError* error = package_error_of(built);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->class_name(), test_case.expected_class);
    // The stage's entry first, then what every error built from a raw error records.
    const Json& debug = error->debug_info();
    // Exactly four entries are expected: the stage entry, class_name, error_type and
    // original_message.
    ASSERT_EQ(debug.size(), 4u);
    Json stage_entry = Json::object();
    // Only the first entry is copied, so the stage's key and value are compared apart from the
    // others.
    stage_entry[debug.begin().key()] = debug.begin().value();
    EXPECT_EQ(stage_entry, test_case.expected_debug);
    EXPECT_EQ(debug["class_name"], "AcmeLMInvoker");
    // error_type is the raw error's class name as RawProviderError reports it for the same
    // arguments.
    EXPECT_EQ(debug["error_type"], RawProviderError(test_case.args).class_name());
    EXPECT_EQ(debug["original_message"], test_case.args.message);
    // The invoker name is passed to parse, so every built message takes the "[AcmeLMInvoker] "
    // prefix.
    EXPECT_TRUE(error->message().starts_with("[AcmeLMInvoker] "));
  }
}

struct RetryAfterCase {
  std::string label;
  RawProviderErrorArgs args;
  std::optional<std::int64_t> expected_seconds;
};

TEST(StagedExtraction, RetryAfterHintOnRetryableErrorsFor429And503Only) {
  const HeaderFields seven{{"Retry-After", "7"}};
  // A hint is recorded only for status 429 or 503 and only when the built error is retryable,
  // whatever stage resolved it; the header name is matched without regard to case; a non-numeric
  // value or a throwing header hook drops the hint. Status 529 resolves to a retryable overload
  // but gets no hint.
  const RetryAfterCase cases[] = {
      {"429 by status", {.type_name = "acme.X", .headers = seven, .attributes = {{"status", 429}}}, 7},
      {"503 by status", {.type_name = "acme.X", .headers = seven, .attributes = {{"status", 503}}}, 7},
      {"lower-case header name", {.type_name = "acme.X", .headers = {{"retry-after", "3"}}, .attributes = {{"status", 429}}}, 3},
      {"529 never", {.type_name = "acme.X", .headers = seven, .attributes = {{"status", 529}}}, std::nullopt},
      {"found by pattern, status 429", {.type_name = "acme.X", .message = "too many requests", .headers = seven, .attributes = {{"status", 429}}}, 7},
      {"found by detail, status 503", {.type_name = "acme.X", .headers = seven, .attributes = {{"detail", "overloaded_error"}, {"status", 503}}}, 7},
      {"not retryable", {.type_name = "acme.X", .headers = seven, .attributes = {{"detail", "auth_error"}, {"status", 429}}}, std::nullopt},
      {"unreadable value", {.type_name = "acme.X", .headers = {{"Retry-After", "soon"}}, .attributes = {{"status", 429}}}, std::nullopt},
      {"header hook throws", {.type_name = "acme.X", .headers = seven, .attributes = {{"status", 429}, {"headers_fail", true}}}, std::nullopt},
      {"no header", {.type_name = "acme.X", .attributes = {{"status", 429}}}, std::nullopt},
  };
  const TableStrategy strategy;
  for (const RetryAfterCase& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    const std::exception_ptr built = strategy.parse(raw(test_case.args), "AcmeLMInvoker");
    const BaseRizurodezError* error = package_error_of(built);
    ASSERT_NE(error, nullptr);
    if (test_case.expected_seconds) {
      // The hint is stored as an integer next to retryable in the instance's recovery.
      EXPECT_EQ(error->recovery(), Json({{"retryable", true}, {"retry_after_seconds", *test_case.expected_seconds}}));
      // retry_after_seconds gives the same value as a double.
      EXPECT_EQ(error->retry_after_seconds(), static_cast<double>(*test_case.expected_seconds));
    } else {
      EXPECT_FALSE(error->recovery().contains("retry_after_seconds"));
      EXPECT_FALSE(error->retry_after_seconds().has_value());
    }
  }
  // The class-level recovery information is untouched by the hint given to one instance.
  EXPECT_EQ(ProviderRateLimitError().recovery(), Json({{"retryable", true}}));
}

TEST(StagedExtraction, BareStrategyResolvesNothingUnlessItHasADefaultFactory) {
  // A bare strategy has no filled tables and no default factory.
  const BaseExtractionStrategy bare;
  // Even a raw error with a status code resolves nothing.
  EXPECT_EQ(bare.parse(raw({.type_name = "acme.X", .status_code = 429}), "X"), nullptr);
  // A standard error that is not a raw provider error also yields null.
  EXPECT_EQ(bare.parse(std::make_exception_ptr(std::runtime_error("x")), "X"), nullptr);

  class FallbackStrategy : public BaseExtractionStrategy {
   public:
    // A non-null factory here builds the error when no stage resolves; the static keeps the
    // returned pointer valid after the call.
    const ErrorFactory* default_error_factory() const override {
      static const ErrorFactory factory = error_factory<ProviderInternalError>();
      return &factory;
    }
  };
  const std::exception_ptr built =
      FallbackStrategy().parse(raw({.type_name = "acme.X", .status_code = 503, .headers = {{"retry-after", "9"}}}), "X");
  const BaseRizurodezError* error = package_error_of(built);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->class_name(), "ProviderInternalError");
  EXPECT_EQ(error->recovery(), Json({{"retryable", true}}));  // the default status hook gives nothing
  // The invoker name passed to parse still becomes class_name.
  EXPECT_EQ(error->debug_info()["class_name"], "X");
  // No stage resolved, so there is no stage entry such as response_detail.
  EXPECT_FALSE(error->debug_info().contains("response_detail"));
}

TEST(StagedExtraction, InvalidPatternEndsTheMessageStageAndTheStatusDecides) {
  class BrokenPatterns : public TableStrategy {
   public:
    const PatternTable& message_pattern_mapping() const override {
      // "(unclosed" is not a valid pattern; once it fails, the later catch-all ".*" is not tried
      // and the message stage ends.
      static const PatternTable table{{"(unclosed", error_factory<ContextOverflowError>()},
                                      {".*", error_factory<ProviderBillingError>()}};
      return table;
    }
  };
  const std::exception_ptr built =
      BrokenPatterns().parse(raw({.type_name = "acme.X", .message = "anything", .attributes = {{"status", 400}}}), "X");
  ASSERT_NE(package_error_of(built), nullptr);
  // With the message stage ended, status 400 decides and maps to ProviderInvalidArgsError.
  EXPECT_EQ(package_error_of(built)->class_name(), "ProviderInvalidArgsError");
}

TEST(StagedExtraction, ErrorsWhileBuildingPropagateAndCancellationPassesHooks) {
  class ThrowingFactory : public TableStrategy {
   public:
    const ErrorTable& status_code_mapping() const override {
      // A factory that throws, unlike a throwing hook, is expected to make parse throw.
      static const ErrorTable table{{429, [](const std::string&, const std::exception_ptr&, DebugInfo) -> std::exception_ptr {
                                       throw std::logic_error("factory failed");
                                     }}};
      return table;
    }
  };
  // The logic_error from the factory propagates out of parse instead of being treated as a skipped
  // stage.
  EXPECT_THROW(ThrowingFactory().parse(raw({.type_name = "acme.Unavailable", .attributes = {{"status", 429}}}), "X"),
               std::logic_error);

  class CancelledHook : public TableStrategy {
   public:
    std::optional<std::string> extract_response_detail(const RaisedError&) const override {
      // operation_aborted is the Boost.Asio cancellation error.
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  };
  // Unlike the "boom" detail failure, cancellation from a hook propagates out of parse rather than
  // skipping the stage.
  EXPECT_THROW(CancelledHook().parse(raw({.type_name = "acme.X", .attributes = {{"status", 429}}}), "X"),
               boost::system::system_error);
}

TEST(CommonStrategy, TransportNamesAndResponseStatuses) {
  struct Case {
    std::string label;
    RawProviderErrorArgs args;
    std::string_view expected_class;
  };
  // Transport names match exactly, module included, so "aiohttp.ConnectError" and unlisted
  // subclass names resolve nothing; the four timeout names give APITimeoutError and the other
  // transport names APIConnectionError. A response status is read only from the status_code field
  // and is checked before the name, so a ReadTimeout with status 500 becomes
  // ProviderInternalError.
  const Case cases[] = {
      {"connect timeout", {.type_name = "httpx.ConnectTimeout"}, "APITimeoutError"},
      {"read timeout", {.type_name = "httpx.ReadTimeout"}, "APITimeoutError"},
      {"write timeout", {.type_name = "httpx.WriteTimeout"}, "APITimeoutError"},
      {"pool timeout", {.type_name = "httpx.PoolTimeout"}, "APITimeoutError"},
      {"remote protocol", {.type_name = "httpx.RemoteProtocolError"}, "APIConnectionError"},
      {"connect", {.type_name = "httpx.ConnectError"}, "APIConnectionError"},
      {"read", {.type_name = "httpx.ReadError"}, "APIConnectionError"},
      {"write", {.type_name = "httpx.WriteError"}, "APIConnectionError"},
      {"close", {.type_name = "httpx.CloseError"}, "APIConnectionError"},
      {"proxy", {.type_name = "httpx.ProxyError"}, "APIConnectionError"},
      {"same name, other module", {.type_name = "aiohttp.ConnectError"}, ""},
      {"subclass name not listed", {.type_name = "httpx.ConnectTimeoutSubclass"}, ""},
      {"status error 429", {.type_name = "httpx.HTTPStatusError", .status_code = 429}, "ProviderRateLimitError"},
      {"status error 404", {.type_name = "httpx.HTTPStatusError", .status_code = 404}, "ModelNotFoundError"},
      {"status error 418", {.type_name = "httpx.HTTPStatusError", .status_code = 418}, ""},
      {"status before name", {.type_name = "httpx.ReadTimeout", .status_code = 500}, "ProviderInternalError"},
      {"status attribute is not a response", {.type_name = "acme.X", .attributes = {{"status_code", 429}}}, ""},
  };
  const CommonExtractionStrategy strategy;
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    const std::exception_ptr built = strategy.parse(raw(test_case.args), "AcmeLMInvoker");
    if (test_case.expected_class.empty()) {
      EXPECT_EQ(built, nullptr);
    } else {
      ASSERT_NE(package_error_of(built), nullptr);
      EXPECT_EQ(package_error_of(built)->class_name(), test_case.expected_class);
    }
  }
}

TEST(CommonStrategy, ReadsNoHeadersSoNeverRecordsAHint) {
  // Status 429 with a retry-after header still yields recovery without a hint, because this
  // strategy does not read headers.
  const std::exception_ptr built = CommonExtractionStrategy().parse(
      raw({.type_name = "httpx.HTTPStatusError", .status_code = 429, .headers = {{"retry-after", "5"}}}), "X");
  ASSERT_NE(package_error_of(built), nullptr);
  EXPECT_EQ(package_error_of(built)->recovery(), Json({{"retryable", true}}));
}

TEST(CommonStrategy, TransportFailuresAreNamedAsTheHttpClientNamesThem) {
  using vorn_net::FailureKind;
  struct Case {
    FailureKind kind;
    int status;
    std::string_view expected_class;
  };
  // Timeout kinds map to APITimeoutError and the other connection-level kinds to
  // APIConnectionError; http_status is decided by its status, where 503 maps to
  // ProviderOverloadedError and 418 to nothing; redirect and too_large resolve nothing.
  const Case cases[] = {
      {FailureKind::connect, 0, "APIConnectionError"},        {FailureKind::tls, 0, "APIConnectionError"},
      {FailureKind::connect_timeout, 0, "APITimeoutError"},   {FailureKind::proxy, 0, "APIConnectionError"},
      {FailureKind::write, 0, "APIConnectionError"},          {FailureKind::write_timeout, 0, "APITimeoutError"},
      {FailureKind::read, 0, "APIConnectionError"},           {FailureKind::read_timeout, 0, "APITimeoutError"},
      {FailureKind::remote_protocol, 0, "APIConnectionError"}, {FailureKind::http_status, 503, "ProviderOverloadedError"},
      {FailureKind::http_status, 418, ""},                    {FailureKind::redirect, 0, ""},
      {FailureKind::too_large, 0, ""},
  };
  const CommonExtractionStrategy strategy;
  for (const Case& test_case : cases) {
    // The trace names the failure kind and status so a failing row can be told apart.
    SCOPED_TRACE(std::string(vorn_net::to_string(test_case.kind)) + " " + std::to_string(test_case.status));
    const auto error = std::make_exception_ptr(
        vorn_net::TransportError(test_case.kind, "failed", "https://api.example.com/v1", test_case.status));
    const std::exception_ptr built = strategy.parse(error, "X");
    if (test_case.expected_class.empty()) {
      EXPECT_EQ(built, nullptr);
    } else {
      ASSERT_NE(package_error_of(built), nullptr);
      EXPECT_EQ(package_error_of(built)->class_name(), test_case.expected_class);
    }
  }
}

TEST(CommonStrategy, TimeoutOfTheCoreLayerAndStandardErrorsAreNotTransportFailures) {
  const CommonExtractionStrategy strategy;
  // The core layer's TimeoutError is not a transport failure, and neither is a plain
  // std::runtime_error; both yield null.
  EXPECT_EQ(strategy.parse(std::make_exception_ptr(vorn_core::TimeoutError("slow")), "X"), nullptr);
  EXPECT_EQ(strategy.parse(std::make_exception_ptr(std::runtime_error("x")), "X"), nullptr);
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::extractor_strategy
