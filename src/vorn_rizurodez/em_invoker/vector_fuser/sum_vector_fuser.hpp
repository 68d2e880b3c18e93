#pragma once
// Fuses vectors by their element-wise sum.
//
//   SumVectorFuser fuser;
//   Vector fused = co_await fuser.fuse(std::vector<Vector>{{1, 2}, {3, 4}});   // {4, 6}

#include "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

class SumVectorFuser : public BaseVectorFuser {
 protected:
  schema::Vector _fuse(std::span<const schema::Vector* const> vectors) const override;
};

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
