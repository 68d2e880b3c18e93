#pragma once
// Reading a provider client's options where an invoker is built or makes its client. The
// thin clients refuse an option they cannot take with std::invalid_argument; the invoker's
// caller gets the package's RizurodezValueError instead, naming the option, with the
// client's refusal as its cause.
//
//   auto options = utils::read_client_options(
//       [&] { return OpenAIClientOptions::from_client_kwargs(client_kwargs); });
//   // {"max_retries": 3}: RizurodezValueError "Invalid client options: OpenAI client option
//   //   'max_retries' must be 0: retries belong to the invoker. Fix `model_kwargs` and retry."

#include <exception>
#include <stdexcept>
#include <utility>

namespace vorn_rizurodez::utils {

// Raises the RizurodezValueError for `refusal`, a client's std::invalid_argument.
[[noreturn]] void raise_refused_client_options(std::exception_ptr refusal);

template <class Read>
decltype(auto) read_client_options(Read&& read) {
  try {
    return std::forward<Read>(read)();
  } catch (const std::invalid_argument&) {
    raise_refused_client_options(std::current_exception());
  }
}

}  // namespace vorn_rizurodez::utils
