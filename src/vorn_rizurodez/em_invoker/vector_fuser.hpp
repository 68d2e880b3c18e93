#pragma once
// The vector fuser package: AverageVectorFuser, SumVectorFuser, build_vector_fuser.
//
//   #include "vorn_rizurodez/em_invoker/vector_fuser.hpp"
//   auto fuser = vorn_rizurodez::em_invoker::vector_fuser::build_vector_fuser("average");
//
// BaseVectorFuser, which a custom fuser derives from, is in
// "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp".

#include "vorn_rizurodez/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/sum_vector_fuser.hpp"
