#pragma once
// The staged extraction strategy: the base of every strategy that turns a raw provider
// error into an error of the package.
//
// A strategy runs four stages in order. Each stage pulls one value out of the raw error
// through a hook and looks it up in one table; the first hit builds the error:
//
//   stage            hook                        table                       debug key
//   response detail  extract_response_detail     response_detail_mapping     "response_detail"
//   message pattern  match_message_pattern       message_pattern_mapping     "message"
//   status code      extract_status_code         status_code_mapping         "status_code"
//   exception name   extract_exception_name      exception_mapping           "exception_name"
//
// With no hit, `default_error_factory` (if any) builds the error. A retryable error whose
// status (from `extract_status_code`) is 429 or 503 then gets the response's retry-after
// hint in its recovery information.
//
// A provider strategy overrides hooks and tables, never the pipeline:
//
//   class AcmeExtractionStrategy : public BaseExtractionStrategy {
//    public:
//     VORN_EXTRACTION_STRATEGY(AcmeExtractionStrategy)
//     const ErrorTable& exception_mapping() const override {
//       static const ErrorTable table{{"acme.RateLimited", error_factory<ProviderRateLimitError>()}};
//       return table;
//     }
//     std::optional<int> extract_status_code(const RaisedError& error) const override {
//       return error.response_status();
//     }
//   };
//
// A hook that throws an ordinary error makes its stage yield nothing; cancellation and
// non-standard exceptions pass through. Errors thrown while the resolved error is built
// propagate. Strategies hold no state: one instance serves concurrent resolutions.

#include <array>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pystyle/enumeration.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raised_error.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace pystyle {
class Regex;
}

namespace vorn_rizurodez::exceptions::extractor_strategy {

using Json = nlohmann::ordered_json;

// The stages, named by the key under which each records its value in the built error's
// debug information.
VORN_STRING_ENUM(ErrorResolverType, (RESPONSE_DETAIL, "response_detail"), (MESSAGE_PATTERN, "message"),
                 (STATUS_CODE, "status_code"), (EXCEPTION_NAME, "exception_name"))

// HTTP statuses that the standard list lacks. Members convert to their integers.
enum ExtendedHTTPStatus : int {
  SERVICE_OVERLOADED = 529,
};

// Only these statuses carry a retry-after hint (529 does not).
inline constexpr std::array<int, 2> RETRY_AFTER_STATUS_CODES{429, 503};

// Builds the error that a table entry stands for, from the invoker's class name, the raw
// error and the stage's debug information.
using ErrorFactory =
    std::function<std::exception_ptr(const std::string& class_name, const std::exception_ptr& error, DebugInfo debug_info)>;

// The factory of an error class: the class's constructor with `class_name`, `debug_info`
// and `error` (package-root errors take no class name).
template <class E>
ErrorFactory error_factory() {
  return [](const std::string& class_name, const std::exception_ptr& error, DebugInfo debug_info) {
    if constexpr (std::is_base_of_v<BaseInvokerError, E>) {
      return std::make_exception_ptr(
          E(InvokerErrorArgs{.class_name = class_name, .debug_info = std::move(debug_info), .error = error}));
    } else {
      return std::make_exception_ptr(E(std::nullopt, std::move(debug_info), error));
    }
  };
}

// An ordered table from a stage's value (text or integer) to an error factory. Keys compare
// exactly: the integer 429 never equals the text "429". Setting an existing key replaces its
// factory in place.
class ErrorTable {
 public:
  using Row = std::pair<Json, ErrorFactory>;

  ErrorTable() = default;
  ErrorTable(std::initializer_list<Row> rows);

  const ErrorFactory* find(const Json& key) const noexcept;
  void set(Json key, ErrorFactory factory);
  bool erase(const Json& key);

  const std::vector<Row>& rows() const noexcept { return rows_; }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }

 private:
  std::vector<Row> rows_;
};

// An ordered table from a regular-expression pattern to an error factory; the order is the
// matching priority. Patterns are compiled once, case-insensitively, with the host's `re`
// semantics (`.` stops at a line feed); each match is anchored at the start of the message.
// The pattern text is the key, kept byte for byte.
class PatternTable {
 public:
  struct Row {
    std::string pattern;
    ErrorFactory factory;
    std::shared_ptr<const pystyle::Regex> compiled;  // null when the pattern does not compile
  };

  PatternTable() = default;
  PatternTable(std::initializer_list<std::pair<std::string, ErrorFactory>> rows);

  const ErrorFactory* find(const Json& pattern) const noexcept;
  void set(std::string pattern, ErrorFactory factory);

  const std::vector<Row>& rows() const noexcept { return rows_; }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }

 private:
  std::vector<Row> rows_;
};

// The default status table: 404, 400, 401, 402, 403, 429, 500, 503, 422 and 529. Provider
// strategies copy it and extend the copy; the table itself never changes.
const ErrorTable& HTTP_STATUS_TO_EXCEPTION_MAP();

// One stage of the pipeline: its resolver type, the hook that extracts its value and the
// lookup in its table.
struct ResolutionStage {
  ErrorResolverType resolver_type;
  std::function<std::optional<Json>(const RaisedError&)> extractor;
  std::function<const ErrorFactory*(const Json&)> lookup;
};

// Declares a strategy class's own name (used to name the extractors made from it).
#define VORN_EXTRACTION_STRATEGY(Name)                           \
  static constexpr std::string_view strategy_name = #Name;       \
  std::string_view class_name() const noexcept override { return strategy_name; }

class BaseExtractionStrategy {
 public:
  static constexpr std::string_view strategy_name = "BaseExtractionStrategy";

  BaseExtractionStrategy() = default;
  BaseExtractionStrategy(const BaseExtractionStrategy&) = default;
  BaseExtractionStrategy& operator=(const BaseExtractionStrategy&) = default;
  virtual ~BaseExtractionStrategy() = default;

  virtual std::string_view class_name() const noexcept { return strategy_name; }

  // The resolved error, or a null pointer when no stage resolves the raw error.
  std::exception_ptr parse(const std::exception_ptr& error, const std::string& class_name) const;
  virtual std::exception_ptr parse(const RaisedError& error, const std::string& class_name) const;

  // ---- Tables (class-level; override to replace) ----
  virtual const ErrorTable& response_detail_mapping() const;
  virtual const PatternTable& message_pattern_mapping() const;
  virtual const ErrorTable& status_code_mapping() const;
  virtual const ErrorTable& exception_mapping() const;
  // Null when the strategy leaves unresolved errors unresolved.
  virtual const ErrorFactory* default_error_factory() const;

  // ---- The pipeline ----
  virtual std::exception_ptr run_resolution_stages(const RaisedError& error, const std::string& class_name) const;
  virtual std::vector<ResolutionStage> get_resolution_stages() const;

  // ---- Hooks ----
  // The first pattern of `message_pattern_mapping` that matches the message, or nothing.
  virtual std::optional<std::string> match_message_pattern(const RaisedError& error) const;
  // The provider's own error code or type; nothing by default.
  virtual std::optional<std::string> extract_response_detail(const RaisedError& error) const;
  // The text the patterns are matched against: the error's text by default.
  virtual std::string extract_message(const RaisedError& error) const;
  // The HTTP status of the failed response; nothing by default.
  virtual std::optional<int> extract_status_code(const RaisedError& error) const;
  // The response headers; empty by default.
  virtual HeaderFields extract_headers(const RaisedError& error) const;
  // "module.ClassName" of the error's own class.
  virtual std::string extract_exception_name(const RaisedError& error) const;

  // ---- Building ----
  // Nothing for a blank value (absent, "", 0, false) or a value without a table entry; else
  // the entry's error, with `{resolver type value: value}` as its debug information.
  virtual std::exception_ptr map_error(const RaisedError& error, const std::string& class_name,
                                       ErrorResolverType resolver_type,
                                       const std::function<const ErrorFactory*(const Json&)>& mapping,
                                       const Json& value) const;
  virtual std::exception_ptr build_error(const ErrorFactory& error_factory, const RaisedError& error,
                                         const std::string& class_name, DebugInfo debug_info) const;
  // Records "retry_after_seconds" on a retryable error built for status 429 or 503.
  virtual void apply_retry_after(const std::exception_ptr& built, const RaisedError& error) const;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
