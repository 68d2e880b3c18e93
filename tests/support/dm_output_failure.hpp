#pragma once
// What a decision invoker reports for a reply it cannot use: the output-assembly error
// ("The decision model returned output that could not be parsed. Retry the request.") and
// the message of the failure it carries.
//
//   EXPECT_EQ(vorn_test::unparsable_output_cause([&] { peer.process_output(reply); }),
//             "Answer does not contain a question name. Retry the request.");
//
// "<no error>" when the action succeeds, "<other error: ...>" when it fails otherwise, so
// either fails a comparison with an expected cause.

#include <exception>
#include <string>

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_test {

template <class Action>
std::string unparsable_output_cause(Action&& action) {
  try {
    action();
  } catch (const vorn_rizurodez::exceptions::InvokerRuntimeError& error) {
    if (std::string(error.what()).find("The decision model returned output that could not be parsed. Retry the "
                                       "request.") == std::string::npos) {
      return std::string("<other error: ") + error.what() + ">";
    }
    return error.cause() ? vorn_core::message_of(error.cause()) : "<no cause>";
  } catch (const std::exception& error) {
    return std::string("<other error: ") + error.what() + ">";
  }
  return "<no error>";
}

}  // namespace vorn_test
