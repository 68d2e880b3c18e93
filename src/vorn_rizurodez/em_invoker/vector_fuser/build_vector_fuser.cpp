/*
 * Turns a fuser type and a mapping of constructor arguments into a new fuser through a two-entry
 * table of factories. The enumeration overload scans the table and otherwise hands the type's text
 * to the text overload, so both raise the same "Invalid vector fuser type" error. Each factory
 * first rejects argument names its fuser does not take, then checks the values.
 */
#include "vorn_rizurodez/em_invoker/vector_fuser/build_vector_fuser.hpp"

#include <string>
#include <vector>

#include "pystyle/enumeration.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/sum_vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using schema::VectorFuserType;

namespace build_vector_fuser_detail {

// A null mapping passes. Otherwise every key must equal `accepted`, and an empty `accepted` admits
// no key, so {"weights": [1]} for SumVectorFuser throws.
void reject_other_arguments(const Json& kwargs, std::string_view class_name, std::string_view accepted) {
  if (kwargs.is_null()) return;
  if (!kwargs.is_object()) {
    throw RizurodezTypeError("The arguments of " + std::string(class_name) +
                             " must be a mapping of names to values. Pass a mapping and retry.");
  }
  for (const auto& [name, value] : kwargs.items()) {
    if (accepted.empty() || name != accepted) {
      throw RizurodezTypeError(std::string(class_name) + " got an unexpected argument " + pystyle::repr(name) +
                               ". Remove the argument and retry.");
    }
  }
}

std::shared_ptr<BaseVectorFuser> make_average(const Json& kwargs) {
  reject_other_arguments(kwargs, "AverageVectorFuser", "weights");
  AverageVectorFuser::Options options;
  // An absent or null "weights" leaves the plain mean. Only the types are checked here; the
  // length, finiteness and non-zero sum are checked when fusing.
  if (kwargs.is_object() && kwargs.contains("weights") && !kwargs.at("weights").is_null()) {
    const Json& weights = kwargs.at("weights");
    if (!weights.is_array()) {
      throw RizurodezTypeError("`weights` must be a list of numbers. Invalid weights: " + pystyle::repr(weights) +
                               ". Pass a list of numbers and retry.");
    }
    std::vector<double> values;
    values.reserve(weights.size());
    for (const auto& weight : weights) {
      if (!weight.is_number()) {
        throw RizurodezTypeError("`weights` must be a list of numbers. Invalid weight: " + pystyle::repr(weight) +
                                 ". Pass a list of numbers and retry.");
      }
      // Integers become doubles, so [3, 1] gives {3.0, 1.0}.
      values.push_back(weight.get<double>());
    }
    options.weights = std::move(values);
  }
  return std::make_shared<AverageVectorFuser>(std::move(options));
}

std::shared_ptr<BaseVectorFuser> make_sum(const Json& kwargs) {
  reject_other_arguments(kwargs, "SumVectorFuser", {});
  return std::make_shared<SumVectorFuser>();
}

// Lists the table's types in order, comma-separated inside braces; `out.size() > 1` is true only
// once an entry has been written.
std::string valid_options() {
  std::string out = "{";
  for (const auto& [type, factory] : VECTOR_FUSER_TYPE_MAP) {
    if (out.size() > 1) out += ", ";
    out += pystyle::repr(type);
  }
  return out + "}";
}

}  // namespace build_vector_fuser_detail

const std::pair<VectorFuserType, VectorFuserFactory> VECTOR_FUSER_TYPE_MAP[2] = {
    {VectorFuserType::AVERAGE, &build_vector_fuser_detail::make_average},
    {VectorFuserType::SUM, &build_vector_fuser_detail::make_sum},
};

std::shared_ptr<BaseVectorFuser> build_vector_fuser(VectorFuserType type_, const Json& kwargs) {
  for (const auto& [type, factory] : VECTOR_FUSER_TYPE_MAP) {
    if (type == type_) return factory(kwargs);
  }
  // A type missing from the table is retried by its text, so the error comes from the text lookup.
  return build_vector_fuser(Json(std::string(to_string(type_))), kwargs);
}

std::shared_ptr<BaseVectorFuser> build_vector_fuser(const Json& type_, const Json& kwargs) {
  // Only a string is compared, by exact value; a number, null or "SUM" reaches the throw.
  if (type_.is_string()) {
    for (const auto& [type, factory] : VECTOR_FUSER_TYPE_MAP) {
      if (to_string(type) == type_.get_ref<const std::string&>()) return factory(kwargs);
    }
  }
  throw RizurodezValueError("Invalid vector fuser type: " + pystyle::repr(type_) + ". Valid options: " +
                            build_vector_fuser_detail::valid_options() + ". Use one of the valid options and retry.");
}

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
