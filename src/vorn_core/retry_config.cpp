/*
 * Validation, JSON reading and the back-off formula of RetryConfig. model_validate and model_copy
 * both run apply_fields over a JSON mapping and then validate. apply_fields checks only types, and
 * validate checks ranges, so every record built from JSON is range-checked. from_json goes through
 * model_validate, while to_json writes only the data fields.
 */
#include "vorn_core/retry_config.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "vorn_core/clock.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_core {
namespace {

// Every error here is a ValueError prefixed "RetryConfig: ". [[noreturn]] lets read_count and
// read_seconds end without a return after calling it.
[[noreturn]] void invalid(const std::string& message, const Json& debug_info = Json::object()) {
  throw ValueError("RetryConfig: " + message, debug_info);
}

// The JSON text followed by its type name, for example "3.5 (number)" or "\"x\" (string)".
std::string describe(const Json& value) {
  std::string text = value.dump();
  return text + " (" + value.type_name() + ")";
}

// Accepts integers and whole-valued floats in [0, INT_MAX]. For example 3 and 3.0 both give 3,
// while 3.5, -1 and 3000000000 raise.
int read_count(const Json& value, const char* field) {
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && number <= std::numeric_limits<int>::max()) return static_cast<int>(number);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::floor(number) && number >= 0 &&
        number <= std::numeric_limits<int>::max()) {
      return static_cast<int>(number);
    }
  }
  invalid(std::string(field) + " must be a non-negative integer, got " + describe(value));
}

double read_seconds(const Json& value, const char* field) {
  // Any number is accepted here, negative ones included; ranges are left to validate.
  if (value.is_number()) return value.get<double>();
  invalid(std::string(field) + " must be a number, got " + describe(value));
}

// Reads the given fields of `mapping` into `config`; fields not named stay as they are.
void apply_fields(const Json& mapping, RetryConfig& config) {
  // Only a JSON object is accepted; an array or scalar raises before any field is read.
  if (!mapping.is_object()) invalid("expected a mapping of field names, got " + describe(mapping));
  for (const auto& [key, value] : mapping.items()) {
    if (key == "max_retries") {
      config.max_retries = read_count(value, "max_retries");
    } else if (key == "timeout") {
      // A null timeout clears it, meaning no per-attempt limit.
      config.timeout = value.is_null() ? std::nullopt : std::optional<double>(read_seconds(value, "timeout"));
    } else if (key == "base_delay") {
      config.base_delay = read_seconds(value, "base_delay");
    } else if (key == "max_delay") {
      config.max_delay = read_seconds(value, "max_delay");
    } else if (key == "exponential_base") {
      config.exponential_base = read_seconds(value, "exponential_base");
    } else if (key == "max_retry_after") {
      config.max_retry_after = read_seconds(value, "max_retry_after");
    } else if (key == "jitter") {
      if (!value.is_boolean()) invalid("jitter must be a boolean, got " + describe(value));
      config.jitter = value.get<bool>();
    } else if (key == "error_translators" || key == "retry_on_exceptions") {
      // Callables cannot travel in JSON; only "none given" can.
      if (!(value.is_null() || (value.is_array() && value.empty()))) {
        invalid(key + " holds callables and cannot be read from JSON, got " + describe(value));
      }
      // Null or an empty list resets the callable, so model_copy with {"error_translators": []}
      // drops translators the original record held.
      if (key == "error_translators") {
        config.error_translators.clear();
      } else {
        config.retry_on_exceptions = nullptr;
      }
    } else {
      // Unlike ContextConfig's reader, unknown keys are refused. The key is also carried in
      // debug_info as "field".
      invalid("unknown field '" + key + "'", Json{{"field", key}});
    }
  }
}

}  // namespace

// Checks fields in order and raises on the first failure. NaN and infinity fail every check, and
// timeout must be strictly positive when present, so 0 is refused.
void RetryConfig::validate() const {
  auto finite_at_least = [](double value, double minimum) { return std::isfinite(value) && value >= minimum; };
  if (max_retries < 0) invalid("max_retries must be >= 0, got " + std::to_string(max_retries));
  if (timeout && !(std::isfinite(*timeout) && *timeout > 0)) {
    invalid("timeout must be a positive number of seconds or absent, got " + Json(*timeout).dump());
  }
  if (!finite_at_least(base_delay, 0)) invalid("base_delay must be >= 0, got " + Json(base_delay).dump());
  if (!finite_at_least(max_delay, 0)) invalid("max_delay must be >= 0, got " + Json(max_delay).dump());
  if (!finite_at_least(exponential_base, 1)) {
    invalid("exponential_base must be >= 1, got " + Json(exponential_base).dump());
  }
  if (!finite_at_least(max_retry_after, 0)) {
    invalid("max_retry_after must be >= 0, got " + Json(max_retry_after).dump());
  }
}

// Starts from the defaults, so fields not named in the mapping take their default values.
RetryConfig RetryConfig::model_validate(const Json& mapping) {
  RetryConfig config;
  apply_fields(mapping, config);
  config.validate();
  return config;
}

// The copy keeps this record's callables unless `update` resets them. A null update counts as an
// empty mapping, giving a validated copy unchanged.
RetryConfig RetryConfig::model_copy(const Json& update) const {
  RetryConfig copy = *this;
  apply_fields(update.is_null() ? Json::object() : update, copy);
  copy.validate();
  return copy;
}

std::chrono::duration<double> RetryConfig::backoff(int retry_index, RandomSource& random) const {
  // With base_delay 1 and exponential_base 2, index 3 gives 8 s, and index 4 gives 16 s, which is
  // cut to max_delay 10 s. An overflow to infinity is also cut to max_delay.
  double delay = base_delay * std::pow(exponential_base, retry_index);
  if (!std::isfinite(delay) || delay > max_delay) delay = max_delay;
  // Takes off 0.5 * uniform() of the delay; a draw of 0.5 turns 8 s into 6 s.
  if (jitter) delay *= 1.0 - 0.5 * random.uniform();
  return std::chrono::duration<double>(delay);
}

// An absent timeout is written as null. Callables are left out, so a round trip through from_json
// gives a record with no translators and no predicate.
void to_json(Json& json, const RetryConfig& config) {
  json = Json{{"max_retries", config.max_retries},
              {"timeout", config.timeout ? Json(*config.timeout) : Json(nullptr)},
              {"base_delay", config.base_delay},
              {"max_delay", config.max_delay},
              {"exponential_base", config.exponential_base},
              {"jitter", config.jitter},
              {"max_retry_after", config.max_retry_after}};
}

// Replaces the whole record: fields missing from `json` return to their defaults rather than
// keeping the target's values.
void from_json(const Json& json, RetryConfig& config) { config = RetryConfig::model_validate(json); }

}  // namespace vorn_core
