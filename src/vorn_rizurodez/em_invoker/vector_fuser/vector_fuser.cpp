/*
 * Both `fuse` overloads turn their input into a span of row pointers and finish at once through
 * `fuse_now`, which validates and then hands the rows to the subclass's `_fuse`.
 */
#include "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

using exceptions::RizurodezValueError;
using schema::Vector;

boost::asio::awaitable<Vector> BaseVectorFuser::fuse(std::vector<Vector> vectors) const {
  std::vector<const Vector*> rows;
  rows.reserve(vectors.size());
  // The pointers address elements of the coroutine's own parameter copy, which lives in the frame
  // until `fuse_now` has returned.
  for (const auto& vector : vectors) rows.push_back(&vector);
  co_return fuse_now(rows);
}

boost::asio::awaitable<Vector> BaseVectorFuser::fuse(std::vector<const Vector*> vectors) const {
  co_return fuse_now(vectors);
}

Vector BaseVectorFuser::fuse_now(std::span<const Vector* const> vectors) const {
  _validate_input(vectors);
  return _fuse(vectors);
}

void BaseVectorFuser::_validate_input(std::span<const Vector* const> vectors) {
  // A null first pointer is reported as an empty input, before any dimension is read from it.
  if (vectors.empty() || vectors.front() == nullptr || vectors.front()->empty()) {
    throw RizurodezValueError("Vectors cannot be empty. Provide at least one vector and retry.");
  }
  const std::size_t dimension = vectors.front()->size();
  // The first row is checked again against itself; any later null row or size mismatch, e.g. sizes
  // 3 then 2, throws the dimension error.
  for (const Vector* vector : vectors) {
    if (vector == nullptr || vector->size() != dimension) {
      throw RizurodezValueError(
          "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.");
    }
  }
}

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
