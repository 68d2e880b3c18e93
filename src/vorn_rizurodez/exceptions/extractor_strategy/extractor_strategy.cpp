/*
 * Implements the two ordered tables and the staged pipeline. parse wraps the raw error, and
 * run_resolution_stages takes the four stage records from get_resolution_stages. For each stage it
 * runs the hook under swallow_ordinary_errors and passes the value to map_error, which looks it up
 * and calls build_error; build_error invokes the factory, then apply_retry_after. The base tables
 * are empty function-local statics, except the status table, which is a one-time copy of the
 * default map.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

#include <algorithm>

#include "pystyle/text.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/retry_after_hint.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {


// Runs `guarded`; an ordinary error it throws counts as "no value". Cancellation and
// exceptions outside the standard hierarchy pass through.
template <class Guarded>
auto swallow_ordinary_errors(Guarded&& guarded) -> decltype(guarded()) {
  // The return type is the guarded call's own, which must be an optional for the nullopt branch to
  // compile; only errors derived from std::exception are caught.
  try {
    return guarded();
  } catch (const std::exception& exception) {
    if (is_cancellation(exception)) throw;
    return std::nullopt;
  }
}

}  // namespace

// ---- ErrorTable ----

ErrorTable::ErrorTable(std::initializer_list<Row> rows) {
  // A repeated key in the list replaces the earlier factory but keeps the earlier position: {{400,
  // A}, {400, B}} gives one row, 400 to B.
  for (const Row& row : rows) set(row.first, row.second);
}

const ErrorFactory* ErrorTable::find(const Json& key) const noexcept {
  for (const Row& row : rows_) {
    // Json equality treats 429 and 429.0 alike but never a number and a text.
    if (row.first == key) return row.second ? &row.second : nullptr;
  }
  return nullptr;
}

void ErrorTable::set(Json key, ErrorFactory factory) {
  for (Row& row : rows_) {
    if (row.first == key) {
      row.second = std::move(factory);
      return;
    }
  }
  // New keys go to the end, so rows() keeps insertion order.
  rows_.emplace_back(std::move(key), std::move(factory));
}

bool ErrorTable::erase(const Json& key) {
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.first == key; });
  // Only the first equal row is removed; set never makes duplicates, so it is the only one.
  if (found == rows_.end()) return false;
  rows_.erase(found);
  return true;
}

const ErrorTable& HTTP_STATUS_TO_EXCEPTION_MAP() {
  // The row order is not numeric. Lookups go by key equality, so the order shows only through
  // rows().
  static const ErrorTable table{
      {404, error_factory<ModelNotFoundError>()},
      {400, error_factory<ProviderInvalidArgsError>()},
      {401, error_factory<ProviderAuthError>()},
      {402, error_factory<ProviderAuthError>()},
      {403, error_factory<ProviderAuthError>()},
      {429, error_factory<ProviderRateLimitError>()},
      {500, error_factory<ProviderInternalError>()},
      {503, error_factory<ProviderOverloadedError>()},
      {422, error_factory<ProviderInvalidArgsError>()},
      {static_cast<int>(ExtendedHTTPStatus::SERVICE_OVERLOADED), error_factory<ProviderOverloadedError>()},
  };
  return table;
}

// ---- BaseExtractionStrategy ----

std::exception_ptr BaseExtractionStrategy::parse(const std::exception_ptr& error, const std::string& class_name) const {
  return parse(RaisedError(error), class_name);
}

std::exception_ptr BaseExtractionStrategy::parse(const RaisedError& error, const std::string& class_name) const {
  return run_resolution_stages(error, class_name);
}

const ErrorTable& BaseExtractionStrategy::response_detail_mapping() const {
  // An empty table makes its stage's lookup always miss, so a strategy that overrides no table
  // resolves nothing at that stage.
  static const ErrorTable empty;
  return empty;
}

const PatternTable& BaseExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable empty;
  return empty;
}

const ErrorTable& BaseExtractionStrategy::status_code_mapping() const {
  // A copy of the default table taken once: later changes to either do not reach the other.
  static const ErrorTable copy = HTTP_STATUS_TO_EXCEPTION_MAP();
  return copy;
}

const ErrorTable& BaseExtractionStrategy::exception_mapping() const {
  static const ErrorTable empty;
  return empty;
}

const ErrorFactory* BaseExtractionStrategy::default_error_factory() const { return nullptr; }

std::exception_ptr BaseExtractionStrategy::run_resolution_stages(const RaisedError& error,
                                                                 const std::string& class_name) const {
  for (const ResolutionStage& stage : get_resolution_stages()) {
    const std::optional<Json> value =
        swallow_ordinary_errors([&]() -> std::optional<Json> { return stage.extractor(error); });
    if (!value) continue;
    // The first stage whose value maps to a built error ends the loop; a value with no entry falls
    // through to the next stage.
    if (auto built = map_error(error, class_name, stage.resolver_type, stage.lookup, *value)) return built;
  }
  if (const ErrorFactory* fallback = default_error_factory(); fallback != nullptr && *fallback) {
    // The fallback error gets an empty debug object, since no stage supplied a value.
    return build_error(*fallback, error, class_name, Json::object());
  }
  return nullptr;
}

std::vector<ResolutionStage> BaseExtractionStrategy::get_resolution_stages() const {
  auto table_lookup = [](const ErrorTable& table) {
    // The lookups hold references to the tables the getters return at this call; the stage list is
    // rebuilt on every resolution.
    return [&table](const Json& key) { return table.find(key); };
  };
  const PatternTable& patterns = message_pattern_mapping();
  return {
      {ErrorResolverType::RESPONSE_DETAIL,
       [this](const RaisedError& error) -> std::optional<Json> {
         if (auto detail = extract_response_detail(error)) return Json(std::move(*detail));
         return std::nullopt;
       },
       table_lookup(response_detail_mapping())},
      {ErrorResolverType::MESSAGE_PATTERN,
       [this](const RaisedError& error) -> std::optional<Json> {
         if (auto pattern = match_message_pattern(error)) return Json(std::move(*pattern));
         return std::nullopt;
       },
       [&patterns](const Json& key) { return patterns.find(key); }},
      {ErrorResolverType::STATUS_CODE,
       [this](const RaisedError& error) -> std::optional<Json> {
         if (auto status = extract_status_code(error)) return Json(*status);
         return std::nullopt;
       },
       table_lookup(status_code_mapping())},
      {ErrorResolverType::EXCEPTION_NAME,
       [this](const RaisedError& error) -> std::optional<Json> { return Json(extract_exception_name(error)); },
       table_lookup(exception_mapping())},
  };
}

std::optional<std::string> BaseExtractionStrategy::extract_response_detail(const RaisedError&) const {
  return std::nullopt;
}

std::string BaseExtractionStrategy::extract_message(const RaisedError& error) const { return error.message(); }

std::optional<int> BaseExtractionStrategy::extract_status_code(const RaisedError&) const { return std::nullopt; }

HeaderFields BaseExtractionStrategy::extract_headers(const RaisedError&) const { return {}; }

std::string BaseExtractionStrategy::extract_exception_name(const RaisedError& error) const {
  return error.qualified_name();
}

std::exception_ptr BaseExtractionStrategy::map_error(const RaisedError& error, const std::string& class_name,
                                                     ErrorResolverType resolver_type,
                                                     const std::function<const ErrorFactory*(const Json&)>& mapping,
                                                     const Json& value) const {
  if (!pystyle::truthy(value)) return nullptr;
  const ErrorFactory* factory = mapping(value);
  if (factory == nullptr || !*factory) return nullptr;
  DebugInfo debug_info = Json::object();
  // Example: status 429 resolved here gives the debug information {"status_code": 429}.
  debug_info[std::string(to_string(resolver_type))] = value;
  return build_error(*factory, error, class_name, std::move(debug_info));
}

std::exception_ptr BaseExtractionStrategy::build_error(const ErrorFactory& error_factory, const RaisedError& error,
                                                       const std::string& class_name, DebugInfo debug_info) const {
  // The factory receives the raw error's exception pointer, so the built error is handed the
  // original one.
  std::exception_ptr built = error_factory(class_name, error.error(), std::move(debug_info));
  apply_retry_after(built, error);
  return built;
}

void BaseExtractionStrategy::apply_retry_after(const std::exception_ptr& built, const RaisedError& error) const {
  BaseRizurodezError* package_error = package_error_of(built);
  if (package_error == nullptr || !package_error->is_retryable()) return;
  const std::optional<std::int64_t> seconds =
      swallow_ordinary_errors([&]() -> std::optional<std::int64_t> {
        // The status is read again from the raw error rather than taken from the stage that hit.
        // An error resolved by pattern or exception name therefore also gets the hint when its
        // status is 429 or 503; a 529 or a missing status gets none.
        const std::optional<int> status = extract_status_code(error);
        if (!status || std::find(RETRY_AFTER_STATUS_CODES.begin(), RETRY_AFTER_STATUS_CODES.end(), *status) ==
                           RETRY_AFTER_STATUS_CODES.end()) {
          return std::nullopt;
        }
        // A failure while reading the headers or the hint drops only the hint; the built error is
        // still returned.
        return retry_after_hint(extract_headers(error));
      });
  if (!seconds) return;
  // A new mapping: the class-level one stays as it is.
  RecoveryInfo recovery = package_error->recovery().is_object() ? package_error->recovery() : Json::object();
  // Other recovery keys are kept, and an earlier retry_after_seconds is overwritten.
  recovery["retry_after_seconds"] = *seconds;
  package_error->set_recovery(std::move(recovery));
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
