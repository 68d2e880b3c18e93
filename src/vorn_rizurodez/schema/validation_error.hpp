#pragma once
// The error a record raises when a field fails its type or bound at construction, in the
// record library's form:
//
//   throw ValidationError("AutoUploadConfig", "max_concurrency",
//                         "Input should be greater than or equal to 1");
//   // what(): 1 validation error for AutoUploadConfig
//   //         max_concurrency
//   //           Input should be greater than or equal to 1
//
// It is a value-kind error of the core layer and not one of the package's own errors, so
// error translation treats a reply that fails to become a record as a foreign failure.
// Rules of a record that the package states itself (token details that do not add up, a
// client config that would close a client it does not own) raise the package error.

#include <string>
#include <string_view>

#include "vorn_core/exceptions.hpp"

namespace vorn_rizurodez::schema {

class ValidationError : public vorn_core::BaseError, public vorn_core::ValueErrorKind {
 public:
  ValidationError(std::string_view record, std::string_view field, std::string_view problem);

  const std::string& record() const noexcept { return record_; }
  const std::string& field() const noexcept { return field_; }

  VORN_ERROR_CLASS(ValidationError)

 private:
  std::string record_;
  std::string field_;
};

}  // namespace vorn_rizurodez::schema
