// The two strategies. Rows are added into one double accumulator of the vectors' dimension
// (24 KB for 3,072 dimensions, so it stays in the first-level cache while the rows stream
// past), then scaled and rounded to single precision once.

#include <cmath>
#include <memory>
#include <string>

#include "vorn_rizurodez/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/sum_vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

using exceptions::RizurodezValueError;
using schema::Vector;

namespace fusion_arithmetic_detail {

// The weighted sum of the rows (weights null: all 1) in double: the accumulator starts as
// the first row, then takes the others four at a time, so that it is read and written
// once per four rows. Every loop is a plain one that the compiler vectorises (this file is
// built with -O3, see CMakeLists.txt).
std::unique_ptr<double[]> weighted_sum(std::span<const Vector* const> rows, const double* weights) {
  const std::size_t dimension = rows.front()->size();
  std::unique_ptr<double[]> sum(new double[dimension]);  // every element is written first
  double* __restrict accumulator = sum.get();
  {
    const float* __restrict first = rows.front()->data();
    const double weight = weights == nullptr ? 1.0 : weights[0];
    for (std::size_t j = 0; j < dimension; ++j) accumulator[j] = weight * static_cast<double>(first[j]);
  }
  std::size_t i = 1;
  for (; i + 4 <= rows.size(); i += 4) {
    const float* __restrict a = rows[i]->data();
    const float* __restrict b = rows[i + 1]->data();
    const float* __restrict c = rows[i + 2]->data();
    const float* __restrict d = rows[i + 3]->data();
    if (weights == nullptr) {
      for (std::size_t j = 0; j < dimension; ++j) {
        accumulator[j] += (static_cast<double>(a[j]) + static_cast<double>(b[j])) +
                          (static_cast<double>(c[j]) + static_cast<double>(d[j]));
      }
    } else {
      const double wa = weights[i], wb = weights[i + 1], wc = weights[i + 2], wd = weights[i + 3];
      for (std::size_t j = 0; j < dimension; ++j) {
        accumulator[j] += (wa * static_cast<double>(a[j]) + wb * static_cast<double>(b[j])) +
                          (wc * static_cast<double>(c[j]) + wd * static_cast<double>(d[j]));
      }
    }
  }
  for (; i < rows.size(); ++i) {
    const float* __restrict row = rows[i]->data();
    const double weight = weights == nullptr ? 1.0 : weights[i];
    for (std::size_t j = 0; j < dimension; ++j) accumulator[j] += weight * static_cast<double>(row[j]);
  }
  return sum;
}

// The sum scaled by `scale`, rounded to single precision once. Scaling by the reciprocal
// of a count or weight sum may be one double ulp off the quotient, far below what the
// rounding to float keeps.
Vector rounded(const double* sum, std::size_t dimension, double scale) {
  Vector out(dimension);
  for (std::size_t j = 0; j < dimension; ++j) out[j] = static_cast<float>(sum[j] * scale);
  return out;
}

}  // namespace fusion_arithmetic_detail

Vector SumVectorFuser::_fuse(std::span<const Vector* const> vectors) const {
  return fusion_arithmetic_detail::rounded(fusion_arithmetic_detail::weighted_sum(vectors, nullptr).get(),
                                           vectors.front()->size(), 1.0);
}

Vector AverageVectorFuser::_fuse(std::span<const Vector* const> vectors) const {
  if (!weights) {
    return fusion_arithmetic_detail::rounded(fusion_arithmetic_detail::weighted_sum(vectors, nullptr).get(),
                                             vectors.front()->size(), 1.0 / static_cast<double>(vectors.size()));
  }
  if (weights->size() != vectors.size()) {
    throw RizurodezValueError("Number of weights (" + std::to_string(weights->size()) +
                              ") must match number of vectors (" + std::to_string(vectors.size()) +
                              "). Provide one weight per vector and retry.");
  }
  double weight_sum = 0.0;
  for (double weight : *weights) {
    if (!std::isfinite(weight)) {
      throw RizurodezValueError("Weights must be finite numbers. Provide finite weights and retry.");
    }
    weight_sum += weight;
  }
  if (weight_sum == 0.0) {
    throw RizurodezValueError("Weights must not add up to zero. Provide weights with a non-zero sum and retry.");
  }
  return fusion_arithmetic_detail::rounded(fusion_arithmetic_detail::weighted_sum(vectors, weights->data()).get(),
                                           vectors.front()->size(), 1.0 / weight_sum);
}

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
