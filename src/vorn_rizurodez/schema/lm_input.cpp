/*
 * Turns an LMInput into a conversation: a message list is moved out as it is, while contents or a
 * text become one user message.
 */
#include "vorn_rizurodez/schema/lm_input.hpp"

namespace vorn_rizurodez::schema {

std::vector<Message> to_messages(LMInput input) {
  if (auto* messages = std::get_if<std::vector<Message>>(&input)) return std::move(*messages);
  if (auto* contents = std::get_if<std::vector<MessageContent>>(&input)) {
    return {Message::user(std::move(*contents))};
  }
  return {Message::user(std::move(std::get<std::string>(input)))};
}

}  // namespace vorn_rizurodez::schema
