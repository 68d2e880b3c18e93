/*
 * Turns a provider client's std::invalid_argument into a RizurodezValueError whose text embeds the
 * refusal's message and which carries that refusal as its cause.
 */
#include "vorn_rizurodez/utils/client_options.hpp"

#include <string>

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::utils {

void raise_refused_client_options(std::exception_ptr refusal) {
  throw vorn_core::with_cause(
      exceptions::RizurodezValueError("Invalid client options: " + vorn_core::message_of(refusal) +
                                          ". Fix `model_kwargs` and retry.",
                                      nullptr, refusal),
      refusal);
}

}  // namespace vorn_rizurodez::utils
