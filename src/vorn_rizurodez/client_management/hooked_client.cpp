/*
 * Defines the thrower that default hook resolution reaches for a client type with neither an
 * aclose nor a close operation.
 */
#include "vorn_rizurodez/client_management/hooked_client.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::client_management::detail {

void throw_no_close_method() {
  throw exceptions::RizurodezValueError(
      "The client does not expose a standard close method (aclose, coroutine close, or sync close). Provide an "
      "explicit teardown hook or pass noop_hook for unmanaged clients.");
}

}  // namespace vorn_rizurodez::client_management::detail
