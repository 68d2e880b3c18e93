#pragma once
// Everything a language-model invocation, a token count or a batch request takes as input:
// a conversation (a list of messages), the contents of one user message, or text.
//
//   LMInput conversation = std::vector<Message>{Message::system("Be brief."), Message::user("Hi")};
//   LMInput contents = std::vector<MessageContent>{"Describe this", image};
//   LMInput text = std::string("Hello");
//   auto messages = to_messages(contents);   // one user message
//
// An empty list of messages is an empty conversation, not empty contents.

#include <string>
#include <variant>
#include <vector>

#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::schema {

using LMInput = std::variant<std::vector<Message>, std::vector<MessageContent>, std::string>;

// The conversation an input stands for: the messages themselves, or one user message made
// of the contents or the text.
std::vector<Message> to_messages(LMInput input);

}  // namespace vorn_rizurodez::schema
