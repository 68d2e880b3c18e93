/*
 * Checks the catalogue of package error classes against their class-level facts: name, code,
 * default message, retryability, the recovery information that follows from it, and the bare debug
 * information. Rows build errors through maker, whose heap objects the loop owns with unique_ptr,
 * and caught_as checks which host exception kinds each class can be caught as. The remaining tests
 * cover per-instance recovery, the variant factories, and a subclass that inherits what its info
 * leaves out.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::exceptions {
namespace {

// One row per class: make builds a default-constructed instance, and the other fields hold what
// that instance must report.
struct CatalogueRow {
  std::function<const BaseRizurodezError*()> make;
  std::string_view name;
  std::string_view code;
  std::string_view default_message;
  bool retryable;
};

template <class E>
std::function<const BaseRizurodezError*()> maker() {
  // The caller owns the returned object; the loop below takes it into a unique_ptr at once.
  return [] { return new E(); };
}

TEST(ErrorCatalogue, EveryClassHasItsCodeDefaultMessageAndRetryability) {
  // Exactly five rows are retryable: the connection, timeout, provider internal, overloaded and
  // rate-limit errors.
  const CatalogueRow rows[] = {
      {maker<APIConnectionError>(), "APIConnectionError", "VORN-INF-API-CONNECTION",
       "Unable to connect to the provider due to network issues or service downtime. Please try again later.", true},
      {maker<APITimeoutError>(), "APITimeoutError", "VORN-INF-API-TIMEOUT",
       "The request to the model provider timed out. Try again or adjust the timeout setting.", true},
      {maker<ContextOverflowError>(), "ContextOverflowError", "VORN-INF-CONTEXT-OVERFLOW",
       "The input size is too large. Please reduce the input size and try again.", false},
      {maker<FileOperationError>(), "FileOperationError", "VORN-INF-FILE-OPERATION",
       "File operation failed. Check the file and its status, then try again.", false},
      {maker<RizurodezAttributeError>(), "RizurodezAttributeError", "VORN-INF-ATTRIBUTE",
       "A required attribute is not available. Initialize the component before use and retry.", false},
      {maker<RizurodezFileNotFoundError>(), "RizurodezFileNotFoundError", "VORN-INF-FILE-NOT-FOUND",
       "The file was not found. Check the file path and retry.", false},
      {maker<RizurodezNotImplementedError>(), "RizurodezNotImplementedError", "VORN-INF-NOT-IMPLEMENTED",
       "This functionality is not implemented. Override it in a subclass.", false},
      {maker<RizurodezOSError>(), "RizurodezOSError", "VORN-INF-OS",
       "An operating system or environment error occurred. Check the environment and resources, then retry.", false},
      {maker<RizurodezRuntimeError>(), "RizurodezRuntimeError", "VORN-INF-RUNTIME-ERR",
       "The operation failed unexpectedly. Retry, and if it keeps failing, report the issue with the error code.",
       false},
      {maker<RizurodezTypeError>(), "RizurodezTypeError", "VORN-INF-TYPE",
       "The value has an unsupported type. Provide a supported type and try again.", false},
      {maker<RizurodezValueError>(), "RizurodezValueError", "VORN-INF-VALIDATION",
       "The value or configuration is invalid. Check the provided values and try again.", false},
      {maker<InvokerRuntimeError>(), "InvokerRuntimeError", "VORN-INF-RUNTIME",
       "An unexpected error occurred during model invocation. Please try again or contact support if the problem "
       "persists.",
       false},
      {maker<MissingOutputItemError>(), "MissingOutputItemError", "VORN-INF-MISSING-OUTPUT-ITEM",
       "The model output is missing required output item types. Please try again or adjust the requested output "
       "types.",
       false},
      {maker<ModelNotFoundError>(), "ModelNotFoundError", "VORN-INF-MODEL-NOT-FOUND",
       "Model not found. Please check your model configuration and try again.", false},
      {maker<OperationUnsupportedError>(), "OperationUnsupportedError", "VORN-INF-UNSUPPORTED-OPERATION",
       "Operation is unsupported. Please use a supported operation or provider and try again.", false},
      {maker<ProviderAuthError>(), "ProviderAuthError", "VORN-INF-AUTH",
       "Authorization failed due to issue with API Key. Check your API key and try again.", false},
      {maker<ProviderBillingError>(), "ProviderBillingError", "VORN-INF-BILLING",
       "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has been reached. "
       "Update the account billing details and try again.",
       false},
      {maker<ProviderConflictError>(), "ProviderConflictError", "VORN-INF-CONFLICT",
       "The request could not be completed due to a conflict with the current state of the resource. Please "
       "refresh the resource state and try again.",
       false},
      {maker<ProviderInternalError>(), "ProviderInternalError", "VORN-INF-PROVIDER-INTERNAL",
       "Internal server error from the model provider. Please try again later.", true},
      {maker<ProviderInvalidArgsError>(), "ProviderInvalidArgsError", "VORN-INF-INVALID-ARGS",
       "Invalid model parameters format or structure. Check your request and try again.", false},
      {maker<ProviderOverloadedError>(), "ProviderOverloadedError", "VORN-INF-OVERLOADED",
       "The model provider engine is currently overloaded. Please try again later.", true},
      {maker<ProviderRateLimitError>(), "ProviderRateLimitError", "VORN-INF-RATE-LIMIT",
       "The request was rate limited. Please try again later.", true},
      {maker<SkillOperationError>(), "SkillOperationError", "VORN-INF-SKILL-OPERATION",
       "Skill operation failed. Please check the skill and operation status and try again.", false},
  };
  for (const CatalogueRow& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // Owning the object immediately frees it at the end of each iteration, even when an assertion
    // fails.
    std::unique_ptr<const BaseRizurodezError> error(row.make());
    EXPECT_EQ(error->class_name(), row.name);
    EXPECT_EQ(error->code(), row.code);
    EXPECT_EQ(error->default_message(), row.default_message);
    // Built without a message and without a raising class: the bare default message.
    EXPECT_EQ(error->message(), row.default_message);
    EXPECT_EQ(error->is_retryable(), row.retryable);
    // Recovery follows retryability: retryable classes report {"retryable": true} from both
    // accessors, while the others give a null recovery and an empty recovery_info.
    if (row.retryable) {
      EXPECT_EQ(error->recovery(), Json({{"retryable", true}}));
      EXPECT_EQ(error->recovery_info(), Json({{"retryable", true}}));
    } else {
      EXPECT_TRUE(error->recovery().is_null());
      EXPECT_FALSE(error->recovery_info().has_value());
    }
    // With no caller entries and no raw error, debug information holds only the class's own name.
    EXPECT_EQ(error->debug_info(), Json({{"class_name", row.name}}));
  }
}

// Throws a copy of error with static type E and reports whether a handler for Kind catches it; any
// other exception yields false.
template <class Kind, class E>
bool caught_as(E error) {
  try {
    throw error;
  } catch (const Kind&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(ErrorCatalogue, MirrorsBelongToTheirHostKinds) {
  using namespace vorn_core;
  // Mirror classes are caught as their host kind and as both package bases, but
  // RizurodezValueError is not an invoker error.
  EXPECT_TRUE(caught_as<ValueErrorKind>(RizurodezValueError()));
  EXPECT_TRUE(caught_as<BaseRizurodezError>(RizurodezValueError()));
  EXPECT_TRUE(caught_as<BaseError>(RizurodezValueError()));
  EXPECT_FALSE(caught_as<BaseInvokerError>(RizurodezValueError()));
  EXPECT_TRUE(caught_as<TypeErrorKind>(RizurodezTypeError()));
  EXPECT_TRUE(caught_as<OSErrorKind>(RizurodezFileNotFoundError()));
  EXPECT_TRUE(caught_as<OSErrorKind>(RizurodezOSError()));
  EXPECT_TRUE(caught_as<RuntimeErrorKind>(RizurodezRuntimeError()));

  // OperationUnsupportedError is an invoker error that is also caught as both the not-implemented
  // and runtime host kinds; RizurodezNotImplementedError shares those kinds but is not an invoker
  // error.
  EXPECT_TRUE(caught_as<NotImplementedErrorKind>(OperationUnsupportedError()));
  EXPECT_TRUE(caught_as<RuntimeErrorKind>(OperationUnsupportedError()));
  EXPECT_TRUE(caught_as<BaseInvokerError>(OperationUnsupportedError()));
  EXPECT_TRUE(caught_as<NotImplementedErrorKind>(RizurodezNotImplementedError()));
  EXPECT_TRUE(caught_as<RuntimeErrorKind>(RizurodezNotImplementedError()));
  EXPECT_FALSE(caught_as<BaseInvokerError>(RizurodezNotImplementedError()));

  // Invoker errors whose names echo host kinds are not caught as those kinds.
  EXPECT_FALSE(caught_as<RuntimeErrorKind>(InvokerRuntimeError()));
  EXPECT_FALSE(caught_as<ValueErrorKind>(ProviderInvalidArgsError()));
}

TEST(ErrorCatalogue, RecoveryOfOneInstanceIsItsOwn) {
  APIConnectionError first;
  const APIConnectionError second;
  // Only first is given the hint; second is a separate instance of the same class.
  first.set_recovery({{"retryable", true}, {"retry_after_seconds", 7}});
  EXPECT_EQ(first.recovery(), Json({{"retryable", true}, {"retry_after_seconds", 7}}));
  // retry_after_seconds reads the hint as a double, so 7 becomes 7.0.
  EXPECT_EQ(first.retry_after_seconds(), 7.0);
  // The other instance and a fresh one keep the class-level recovery without a hint.
  EXPECT_EQ(second.recovery(), Json({{"retryable", true}}));
  EXPECT_FALSE(second.retry_after_seconds().has_value());
  EXPECT_EQ(APIConnectionError().recovery(), Json({{"retryable", true}}));
}

TEST(ErrorCatalogue, VariantFactoriesKeepTheClassCodeAndRecovery) {
  // Built with no class name, so the variant message carries no prefix, while code and
  // retryability stay those of ProviderRateLimitError.
  const auto quota = ProviderRateLimitError::insufficient_quota();
  EXPECT_EQ(quota.message(), "The account has insufficient quota. Check your plan and billing details.");
  EXPECT_EQ(quota.code(), "VORN-INF-RATE-LIMIT");
  EXPECT_TRUE(quota.is_retryable());

  const auto raw = std::make_exception_ptr(std::runtime_error("no org"));
  // A nullptr debug argument counts as none, so the debug information holds the invoker class name
  // plus the error_type and original_message of the raw error.
  const auto auth = ProviderAuthError::no_organization("OpenAILMInvoker", nullptr, raw);
  EXPECT_EQ(auth.message(), "[OpenAILMInvoker] Ensure the API key belongs to a valid organization.");
  EXPECT_EQ(auth.code(), "VORN-INF-AUTH");
  EXPECT_FALSE(auth.is_retryable());
  EXPECT_EQ(auth.debug_info(), Json({{"class_name", "OpenAILMInvoker"},
                                     {"error_type", "Exception"},
                                     {"original_message", "no org"}}));
}

class TenantAuthError : public ProviderAuthError {
 public:
  // Its info sets a name and a code but no default message, so the default message comes from
  // ProviderAuthError.
  static constexpr ErrorClassInfo info{
      .name = "TenantAuthError", .code = "VORN-INF-TENANT-AUTH", .parent = &ProviderAuthError::info};
  explicit TenantAuthError(InvokerErrorArgs args = {}) : ProviderAuthError(info, std::move(args)) {}
};

TEST(ErrorCatalogue, SubclassesInheritWhatTheyLeaveOutAndFactoriesBuildThem) {
  // The template argument makes the variant factory build a TenantAuthError, which keeps its own
  // name and code.
  const TenantAuthError error = ProviderAuthError::no_organization<TenantAuthError>();
  EXPECT_EQ(error.class_name(), "TenantAuthError");
  EXPECT_EQ(error.code(), "VORN-INF-TENANT-AUTH");
  EXPECT_EQ(error.default_message(), ProviderAuthError::info.default_message);
  EXPECT_EQ(TenantAuthError().message(), ProviderAuthError::info.default_message);
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions
