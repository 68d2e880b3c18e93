#pragma once
// Fuses vectors by their element-wise mean, or by a weighted mean.
//
//   AverageVectorFuser mean;
//   co_await mean.fuse(std::vector<Vector>{{1, 2}, {3, 4}});                // {2, 3}
//   AverageVectorFuser caption_first({.weights = std::vector<double>{3, 1}});
//   co_await caption_first.fuse(std::vector<Vector>{{1, 2}, {3, 4}});       // {1.5, 2.5}
//
// Weight i belongs to the i-th vector fused, so one list serves contents of that many
// parts. The weights are normalised by their sum (they need not add up to 1) and may be
// negative. They are checked when fusing, after the vectors: a list of another length than
// the vectors (an empty list included), a weight that is not finite, and weights that add
// up to zero fail with RizurodezValueError.

#include <optional>
#include <vector>

#include "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

class AverageVectorFuser : public BaseVectorFuser {
 public:
  struct Options {
    std::optional<std::vector<double>> weights;  // absent: the plain mean
  };

  AverageVectorFuser() = default;
  explicit AverageVectorFuser(Options options) : weights(std::move(options.weights)) {}

  const std::optional<std::vector<double>> weights;

 protected:
  schema::Vector _fuse(std::span<const schema::Vector* const> vectors) const override;
};

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
