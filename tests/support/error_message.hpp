#pragma once
// The message of the error an action throws, for tests that compare it with the exact text.
//
//   EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { Message::user(""); }), "...");
//   EXPECT_EQ(vorn_test::message_of([&] { parse("x"); }), "...");   // any std::exception
//
// When the action throws nothing, the result is "<no error>", which no expected message
// equals; an error of another kind propagates and fails the test.

#include <exception>
#include <string>

namespace vorn_test {

template <class Error = std::exception, class Action>
std::string message_of(Action&& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

}  // namespace vorn_test
