/*
 * Tests BaseError: its message, its debug and recovery info, kind markers that let a catch site
 * reach the error, wrapping with with_cause, and class names read without runtime type
 * information.
 */
#include "vorn_core/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using vorn_core::BaseError;
using vorn_core::Json;

// Also deriving from ValueErrorKind lets a catch on that marker take QuotaError; the tests expect
// class_name to give QuotaError.
class QuotaError : public BaseError, public vorn_core::ValueErrorKind {
 public:
  using BaseError::BaseError;
  VORN_ERROR_CLASS(QuotaError)
};

TEST(BaseError, KeepsMessageAndDebugInfoInInsertionOrder) {
  BaseError error("boom", Json{{"zeta", 1}, {"alpha", 2}}, Json{{"hint", "retry"}});
  EXPECT_STREQ(error.what(), "boom");
  EXPECT_EQ(error.message(), "boom");
  // Debug info keeps insertion order, zeta before alpha, and does not sort the keys.
  EXPECT_EQ(error.debug_info().dump(), R"({"zeta":1,"alpha":2})");
  ASSERT_TRUE(error.recovery_info().has_value());
  EXPECT_EQ((*error.recovery_info())["hint"], "retry");
  // Without a third argument there is no recovery info, and a null debug info still comes back as
  // an object.
  EXPECT_FALSE(BaseError("x").recovery_info().has_value());
  EXPECT_TRUE(BaseError("x", nullptr).debug_info().is_object());
}

TEST(BaseError, KindMarkerCatchesAndLeadsBackToTheError) {
  try {
    throw QuotaError("over quota");
  } catch (const vorn_core::ValueErrorKind& kind) {
    const BaseError* error = vorn_core::as_base_error(kind);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->class_name(), "QuotaError");
    EXPECT_EQ(error->message(), "over quota");
  }
}

TEST(BaseError, WithCauseKeepsTheThrownTypeAndTheCause) {
  std::exception_ptr thrown;
  try {
    try {
      throw std::runtime_error("socket closed");
    } catch (...) {
      throw vorn_core::with_cause(QuotaError("wrapped"), std::current_exception());
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  EXPECT_EQ(vorn_core::class_name_of(thrown), "QuotaError");
  try {
    std::rethrow_exception(thrown);
  } catch (const QuotaError& error) {
    EXPECT_EQ(vorn_core::message_of(error.cause()), "socket closed");
    // A cause that is not a BaseError is named Exception.
    EXPECT_EQ(vorn_core::class_name_of(error.cause()), "Exception");
  }
}

TEST(BaseError, ClassNamesWithoutRuntimeTypeNames) {
  EXPECT_EQ(vorn_core::class_name_of(std::make_exception_ptr(vorn_core::TimeoutError("t"))), "TimeoutError");
  EXPECT_EQ(vorn_core::class_name_of(std::make_exception_ptr(BaseError("b"))), "BaseError");
  // A thrown value outside the hierarchy, and a null pointer, are both named UnknownError.
  EXPECT_EQ(vorn_core::class_name_of(std::make_exception_ptr(42)), "UnknownError");
  EXPECT_EQ(vorn_core::class_name_of(nullptr), "UnknownError");
}

}  // namespace
