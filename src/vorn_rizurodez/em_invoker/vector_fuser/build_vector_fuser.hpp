#pragma once
// Builds a vector fuser from its type and the arguments of its constructor.
//
//   auto sum = build_vector_fuser(VectorFuserType::SUM);
//   auto weighted = build_vector_fuser("average", Json{{"weights", {0.7, 0.3}}});
//
// The type is a VectorFuserType or its value ("average", "sum"; values are lower case, so
// "SUM" is no type). Arguments: "weights" (a list of numbers, or null) for the averaging
// fuser, none for the summing one. Each call makes a new fuser.
//
// Errors: RizurodezValueError "Invalid vector fuser type: ..." for an unknown type;
// RizurodezTypeError for an argument the fuser does not take or a weight list that is not
// a list of numbers.

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

using Json = nlohmann::ordered_json;

// The fuser classes by type, in the table's order: average, then sum.
using VectorFuserFactory = std::shared_ptr<BaseVectorFuser> (*)(const Json& kwargs);
extern const std::pair<schema::VectorFuserType, VectorFuserFactory> VECTOR_FUSER_TYPE_MAP[2];

std::shared_ptr<BaseVectorFuser> build_vector_fuser(schema::VectorFuserType type_, const Json& kwargs = Json::object());
// `type_` as given in a configuration: a text is looked up by value; anything else is an
// invalid type, shown in the error as the host shows values.
std::shared_ptr<BaseVectorFuser> build_vector_fuser(const Json& type_, const Json& kwargs = Json::object());

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
