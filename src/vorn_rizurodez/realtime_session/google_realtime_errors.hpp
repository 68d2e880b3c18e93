#pragma once
// The Google live session's signal that the server announced the end of the current
// connection: the conversation goes on over a new connection that resumes the
// provider-side session.
//
//   throw ReconnectNeededError();   // "The connection is closing soon; session resumption should be attempted."

#include <optional>
#include <string>

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::realtime_session {

class ReconnectNeededError : public exceptions::RizurodezRuntimeError {
 public:
  static constexpr exceptions::ErrorClassInfo info{
      .name = "ReconnectNeededError",
      .code = "VORN-INF-RECONNECT-NEEDED",
      .default_message = "The connection is closing soon; session resumption should be attempted.",
      .parent = &exceptions::RizurodezRuntimeError::info};
  explicit ReconnectNeededError(std::optional<std::string> message = std::nullopt)
      : RizurodezRuntimeError(info, std::move(message)) {}
};

}  // namespace vorn_rizurodez::realtime_session
