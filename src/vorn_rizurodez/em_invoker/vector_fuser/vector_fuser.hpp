#pragma once
// The base of the vector fusers: several embedding vectors of one dimension in, one vector
// out. Every fuser validates its input the same way before its strategy runs.
//
//   auto fuser = std::make_shared<SumVectorFuser>();
//   Vector fused = co_await fuser->fuse(std::vector<Vector>{{1, 2}, {3, 4}});   // {4, 6}
//
//   std::vector<const Vector*> parts{&vectors[2], &vectors[3]};              // read in place
//   Vector caption_and_image = co_await fuser->fuse(parts);
//
// Vectors hold single-precision values; the strategies add up in double and round the
// result once. A strategy never suspends, so `fuse` completes without leaving the caller's
// thread, and a fuser keeps no state that a call changes: one fuser serves any number of
// concurrent calls. NaN and infinite elements are numbers like any other and take part in
// the arithmetic.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::em_invoker::vector_fuser {

class BaseVectorFuser {
 public:
  virtual ~BaseVectorFuser() = default;

  // Validates `vectors` (RizurodezValueError: none, an empty first vector, or unequal
  // dimensions), then fuses them. The input is not changed.
  boost::asio::awaitable<schema::Vector> fuse(std::vector<schema::Vector> vectors) const;
  // The same over vectors that the caller keeps; they must outlive the call.
  boost::asio::awaitable<schema::Vector> fuse(std::vector<const schema::Vector*> vectors) const;
  // The same without the event loop.
  schema::Vector fuse_now(std::span<const schema::Vector* const> vectors) const;

 protected:
  // The strategy, over validated rows of one dimension (at least one row, not empty).
  virtual schema::Vector _fuse(std::span<const schema::Vector* const> vectors) const = 0;

  static void _validate_input(std::span<const schema::Vector* const> vectors);
};

}  // namespace vorn_rizurodez::em_invoker::vector_fuser
