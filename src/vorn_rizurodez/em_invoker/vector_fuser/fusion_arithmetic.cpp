// The two strategies. Rows are added into one double accumulator of the vectors' dimension
// (24 KB for 3,072 dimensions, so it stays in the first-level cache while the rows stream
// past), then rounded to single precision once.

#include <cmath>
#include <string>

#include "vorn_rizurodez/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/sum_vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

using exceptions::RizurodezValueError;
using schema::Vector;

namespace fusion_arithmetic_detail {

// accumulator[j] += weight * row[j]; kept apart so that the compiler sees one plain loop.
void add_scaled_row(double* __restrict accumulator, const float* __restrict row, std::size_t dimension,
                    double weight) {
  for (std::size_t j = 0; j < dimension; ++j) accumulator[j] += weight * static_cast<double>(row[j]);
}

void add_row(double* __restrict accumulator, const float* __restrict row, std::size_t dimension) {
  for (std::size_t j = 0; j < dimension; ++j) accumulator[j] += static_cast<double>(row[j]);
}

Vector rounded(const std::vector<double>& accumulator) {
  Vector out(accumulator.size());
  for (std::size_t j = 0; j < accumulator.size(); ++j) out[j] = static_cast<float>(accumulator[j]);
  return out;
}

}  // namespace fusion_arithmetic_detail

Vector SumVectorFuser::_fuse(std::span<const Vector* const> vectors) const {
  const std::size_t dimension = vectors.front()->size();
  std::vector<double> accumulator(dimension, 0.0);
  for (const Vector* row : vectors) fusion_arithmetic_detail::add_row(accumulator.data(), row->data(), dimension);
  return fusion_arithmetic_detail::rounded(accumulator);
}

Vector AverageVectorFuser::_fuse(std::span<const Vector* const> vectors) const {
  const std::size_t dimension = vectors.front()->size();
  std::vector<double> accumulator(dimension, 0.0);
  if (!weights) {
    for (const Vector* row : vectors) fusion_arithmetic_detail::add_row(accumulator.data(), row->data(), dimension);
    // Divided, not multiplied by the reciprocal, so that the mean of equal values is exact.
    Vector out(dimension);
    const double count = static_cast<double>(vectors.size());
    for (std::size_t j = 0; j < dimension; ++j) out[j] = static_cast<float>(accumulator[j] / count);
    return out;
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
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    fusion_arithmetic_detail::add_scaled_row(accumulator.data(), vectors[i]->data(), dimension, (*weights)[i]);
  }
  Vector out(dimension);
  for (std::size_t j = 0; j < dimension; ++j) out[j] = static_cast<float>(accumulator[j] / weight_sum);
  return out;
}

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
