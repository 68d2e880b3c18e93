#pragma once
// A model-name constant whose model its provider has retired or superseded. It reads as
// the model name, and its first read in the process logs one warning naming the constant,
// the model and why it is deprecated.
//
//   std::string model = AnthropicLM::CLAUDE_OPUS_4_1;  // "claude-opus-4-1", and once:
//   // Model constant 'AnthropicLM.CLAUDE_OPUS_4_1' (claude-opus-4-1) is deprecated. Retired August 01, 2026.
//   AnthropicLM::CLAUDE_OPUS_4_1.value();             // the same string, never a warning
//   Deprecated::reset_warnings();                      // every constant warns again once
//
// Warnings are remembered per qualified name ("Class.ATTRIBUTE"), not per model name: two
// constants that read as one model each warn once.

#include <chrono>
#include <string>
#include <string_view>

namespace vorn_rizurodez::model {

class Deprecated {
 public:
  // An unbound constant: its name is "" until `bind` names it, and it is never remembered.
  Deprecated(std::string value, std::string reason);

  // Reason "Retired <Month> <DD>, <YYYY>." (day with a leading zero below 10).
  static Deprecated retired(std::string value, std::chrono::year_month_day retired_on);
  // Reason "Superseded by <replacement>.".
  static Deprecated superseded(std::string value, std::string_view replacement);
  // The same reason as `superseded`.
  static Deprecated preview(std::string value, std::string_view replacement);

  // Names the constant "<owner>.<attribute>"; its warnings go to the logger of `module`.
  Deprecated&& bind(std::string_view owner, std::string_view attribute, std::string_view module) &&;

  // Forgets every warned constant.
  static void reset_warnings();

  // The model name; the first read of this constant in the process logs its warning.
  const std::string& get() const;
  operator const std::string&() const { return get(); }
  operator std::string_view() const { return get(); }

  // The fields themselves, read without a warning.
  const std::string& value() const { return value_; }
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }

 private:
  std::string value_;
  std::string reason_;
  std::string name_;
  std::string logger_name_;
};

}  // namespace vorn_rizurodez::model

// Defines a deprecated entry of a catalogue class, bound to its class and attribute names.
#define VORN_DEPRECATED_MODEL(Owner, ATTRIBUTE, module, made)                       \
  const ::vorn_rizurodez::model::Deprecated Owner::ATTRIBUTE =                      \
      ::vorn_rizurodez::model::Deprecated::made.bind(#Owner, #ATTRIBUTE, module)
