/*
 * Implements UsesLM's processor slot and its tolerant readers of structured output.
 * set_lm_request_processor stores a copy of the processor rebound to _get_trace_component_name(),
 * and lm_request_processor throws until that has happened. An LMOutput goes to
 * _extract_from_lm_output, which unwraps its structured output as a JSON map or a record. A JSON
 * value goes to _extract_from_dict when it is a map. Each path that finds no value logs one
 * warning through _logger() and returns the fallback as given.
 */
#include "vorn_rizurodez/request_processor/uses_lm_mixin.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/class_name.hpp"

namespace vorn_rizurodez::request_processor {

namespace {

// The host's name of a JSON value's type, as `str(type(value))` prints it.
std::string host_type_text(const Json& value) {
  // Both integer kinds print as int; objects, and any kind not listed, fall to the default.
  switch (value.type()) {
    case Json::value_t::null:
      return "<class 'NoneType'>";
    case Json::value_t::boolean:
      return "<class 'bool'>";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "<class 'int'>";
    case Json::value_t::number_float:
      return "<class 'float'>";
    case Json::value_t::string:
      return "<class 'str'>";
    case Json::value_t::array:
      return "<class 'list'>";
    case Json::value_t::binary:
      return "<class 'bytes'>";
    default:
      return "<class 'dict'>";
  }
}

std::string own_class_name(const UsesLM& component) { return utils::dynamic_class_name(component); }

}  // namespace

const std::shared_ptr<LMRequestProcessor>& UsesLM::lm_request_processor() const {
  // An empty slot, before any set_lm_request_processor call, reports the missing attribute with
  // the quoted class name.
  if (!_lm_request_processor) {
    throw exceptions::RizurodezAttributeError(pystyle::repr(own_class_name(*this)) +
                                              " object has no attribute '_lm_request_processor'");
  }
  return _lm_request_processor;
}

void UsesLM::set_lm_request_processor(const std::shared_ptr<LMRequestProcessor>& processor) {
  if (!processor) {
    throw exceptions::RizurodezValueError("The LM request processor is missing. Provide a processor and retry.");
  }
  // The null check comes first because the processor is dereferenced here; a rejected processor
  // leaves any earlier one in place.
  _lm_request_processor = processor->with_trace_component_name(_get_trace_component_name());
}

std::string UsesLM::_get_trace_component_name() const { return own_class_name(*this); }

const vorn_core::Logger& UsesLM::_logger() const {
  // Function-local static: made once on first use and shared by every instance that does not
  // override _logger.
  static const auto logger = vorn_core::LoggerManager().get_logger("vorn_rizurodez.request_processor.uses_lm_mixin");
  return *logger;
}

Json UsesLM::_parse_structured_output(const schema::LMOutput& lm_output, std::string_view target_key,
                                      const Json& fallback_output) const {
  return _extract_from_lm_output(lm_output, target_key, fallback_output);
}

Json UsesLM::_parse_structured_output(const Json& lm_output, std::string_view target_key,
                                      const Json& fallback_output) const {
  // Only a map is searched; an array, say, is named in the warning as "<class 'list'>" and yields
  // the fallback.
  if (lm_output.is_object()) return _extract_from_dict(lm_output, target_key, fallback_output);
  _logger().warning("Invalid LM output type: " + host_type_text(lm_output) + ". Defaulting to " +
                    pystyle::repr(fallback_output) + ".");
  return fallback_output;
}

Json UsesLM::_extract_from_dict(const Json& data, std::string_view target_key, const Json& fallback_output) const {
  if (data.is_object()) {
    // A key that is present is returned even when its value is null, so the fallback covers only
    // absent keys.
    auto found = data.find(std::string(target_key));
    if (found != data.end()) return *found;
  }
  _logger().warning("Missing key " + pystyle::repr(target_key) + " in LM output. Defaulting to " +
                    pystyle::repr(fallback_output) + ".");
  return fallback_output;
}

Json UsesLM::_extract_from_lm_output(const schema::LMOutput& lm_output, std::string_view target_key,
                                     const Json& fallback_output) const {
  auto structured = lm_output.structured_output();
  const Json* as_map = structured ? std::get_if<Json>(&*structured) : nullptr;
  // A record is always present; a map counts only when it holds something.
  if (!structured || (as_map && !pystyle::truthy(*as_map))) {
    _logger().warning("Missing structured output in LM output. Defaulting to " + pystyle::repr(fallback_output) + ".");
    return fallback_output;
  }
  // A non-empty JSON value that is not a map also goes here, where it finds no key and logs the
  // missing-key warning.
  if (as_map) return _extract_from_dict(*as_map, target_key, fallback_output);

  // A record of the caller's own: its fields are those of its JSON form.
  const Json fields = std::get<schema::StructuredRecord>(*structured).to_json();
  if (fields.is_object()) {
    auto found = fields.find(std::string(target_key));
    if (found != fields.end()) return *found;
  }
  // The record case words its warning as a missing attribute, not a missing key.
  _logger().warning("Missing attribute " + pystyle::repr(target_key) + " in structured output. Defaulting to " +
                    pystyle::repr(fallback_output) + ".");
  return fallback_output;
}

}  // namespace vorn_rizurodez::request_processor
