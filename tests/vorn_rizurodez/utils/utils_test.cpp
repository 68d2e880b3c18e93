// Payload sizes, base64 media decoding and the validation helpers.

#include <cmath>

#include <gtest/gtest.h>

#include "pystyle/base64.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils.hpp"

namespace vorn_rizurodez::utils {
namespace {

using namespace std::string_literals;
using exceptions::RizurodezOSError;
using exceptions::RizurodezValueError;

// A short fixed byte string that the default allowed types recognise as media; the s suffix keeps
// its embedded zero bytes inside the string.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s;

TEST(GetSize, UnitsDivideByPowersOf1024) {
  // Sizes are byte counts divided by 1024 per unit step: 2048 bytes is 2 KB, and 2048 / 1048576 =
  // 0.001953125 MB.
  const std::string payload(2048, 'x');
  EXPECT_EQ(get_size(std::string_view(payload)), 2048.0);
  EXPECT_EQ(get_size(std::string_view(payload), SizeUnit::KB), 2.0);
  EXPECT_EQ(get_size(std::string_view(payload), SizeUnit::MB), 0.001953125);
  const std::string mebibyte(1 << 20, 'x');
  EXPECT_EQ(get_size(std::string_view(mebibyte), SizeUnit::MB), 1.0);
  EXPECT_EQ(get_size(std::string_view(mebibyte), SizeUnit::KB), 1024.0);
  // A unit value outside the enum's members raises ValueError.
  EXPECT_THROW(get_size(std::string_view(payload), static_cast<SizeUnit>(7)), vorn_core::ValueError);
}

TEST(GetSize, MessagesCountAttachmentBytesTextAndStructuredValues) {
  auto image = schema::Attachment::from_bytes(kPng, "a.png");
  const auto message = schema::Message::user({"hello", image});
  // A message counts its text bytes plus the attachment's raw bytes, 5 for hello plus the image
  // length. A list sums its messages, adding 3 for abc. A JSON value counts its serialized text,
  // which for {"a":1} is 7 characters.
  EXPECT_EQ(get_size(message), 5.0 + static_cast<double>(kPng.size()));
  const std::vector<schema::Message> messages{message, schema::Message::user("abc")};
  EXPECT_EQ(get_size(messages), 8.0 + static_cast<double>(kPng.size()));
  EXPECT_EQ(get_size(Json{{"a", 1}}), 7.0);
}

TEST(GetSize, UnwritablePayloadsRaiseWithTheirCause) {
  // The invalid UTF-8 bytes cannot be serialized, so get_size raises RizurodezValueError with the
  // original failure kept as its cause.
  const Json broken = Json::array({"\xff\xfe"});
  try {
    get_size(broken);
    ADD_FAILURE() << "no error";
  } catch (const RizurodezValueError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to measure the size of the object."), std::string::npos);
    EXPECT_TRUE(error.cause() != nullptr);
  }
}

TEST(Base64ToBytes, MediaDecodesEverythingElseStaysText) {
  const std::string png64 = pystyle::b64encode(kPng);
  vorn_test::LogCapture logs;
  EXPECT_EQ(base64_to_bytes(png64), kPng);
  EXPECT_EQ(base64_to_bytes(png64, std::vector<std::string>{"audio/*"}), std::nullopt);
  EXPECT_EQ(base64_to_bytes(png64, std::vector<std::string>{"IMAGE/*"}), std::nullopt);
  EXPECT_EQ(base64_to_bytes(png64, std::vector<std::string>{"*"}), kPng);
  EXPECT_EQ(base64_to_bytes(png64, std::vector<std::string>{}), std::nullopt);
  // Text that is valid base64 but not recognised as media is refused without any log record.
  EXPECT_EQ(base64_to_bytes("word"), std::nullopt);  // valid base64, but not media
  EXPECT_TRUE(logs.records().empty());

  // Passing nullopt turns the media check off, so any strict base64 decodes, and empty text
  // decodes to empty bytes.
  EXPECT_EQ(base64_to_bytes("word", std::nullopt), "\xc2\x8a\xdd"s);
  EXPECT_EQ(base64_to_bytes("", std::nullopt), "");
}

TEST(Base64ToBytes, NonStrictFormsAreNotDecodedAndLogged) {
  const std::string png64 = pystyle::b64encode(kPng);
  const std::string unpadded = png64.substr(0, png64.find('='));
  // Each form is refused with a DEBUG record: bad length, an embedded newline, surrounding spaces,
  // the URL-safe alphabet, missing padding, a data URL prefix and misplaced padding.
  for (const std::string& text : {"hello"s, png64.substr(0, 8) + "\n" + png64.substr(8), " " + png64 + " ",
                                  "ab-_"s, unpadded, "data:image/png;base64," + png64, "=abc"s, "ab=c"s}) {
    vorn_test::LogCapture logs;
    EXPECT_EQ(base64_to_bytes(text, std::nullopt), std::nullopt) << text;
    EXPECT_TRUE(logs.contains(vorn_core::LogLevel::DEBUG, "Value is not valid base64, returning original string."))
        << text;
  }
  // Non-string JSON values raise RizurodezValueError instead of returning nullopt.
  for (const Json& value : {Json(1), Json(nullptr), Json::array()}) {
    try {
      base64_to_bytes(value, DEFAULT_BASE64_ALLOWED_MIMETYPES());
      ADD_FAILURE() << value.dump();
    } catch (const RizurodezValueError& error) {
      EXPECT_NE(std::string(error.what()).find("Input must be a string. Pass a string and retry."), std::string::npos);
    }
  }
}

// Returns the RizurodezOSError message validate_os raises for this platform name, or an empty
// string when the platform is accepted.
std::string os_error(const std::vector<std::string>& supported, std::string_view platform) {
  try {
    validate_os(supported, "MicInput", platform);
  } catch (const RizurodezOSError& error) {
    return error.what();
  }
  return "";
}

TEST(ValidateOs, PrefixesOfThePlatformName) {
  // Each supported entry matches as a prefix of the platform name, so an empty entry accepts any
  // platform; an empty list gets its own message.
  EXPECT_EQ(os_error({"linux"}, "linux"), "");
  EXPECT_EQ(os_error({"lin"}, "linux"), "");
  EXPECT_EQ(os_error({""}, "win32"), "");
  EXPECT_EQ(os_error({"win"}, "win32"), "");
  EXPECT_NE(os_error({"win"}, "linux")
                .find("The 'MicInput' is only supported on the following systems: win. Run it on a supported system."),
            std::string::npos);
  EXPECT_NE(os_error({"win", "darwin"}, "linux").find("following systems: win, darwin. Run"), std::string::npos);
  EXPECT_NE(os_error({}, "linux").find("The 'MicInput' is not supported on any operating system. Use a different "
                                       "component."),
            std::string::npos);
  // Without an explicit platform the current one is used, so listing that platform's own name is
  // accepted.
  EXPECT_NO_THROW(validate_os(std::string(current_platform()), "Here"));
}

TEST(ValidateTraceAttributes, KeepsScalarsInOrderAndWarnsForTheRest) {
  vorn_test::LogCapture logs;
  const auto logger = vorn_core::LoggerManager().get_logger("trace-test");
  // An absent or empty attribute map yields an empty result and logs nothing.
  EXPECT_TRUE(validate_trace_attributes(std::nullopt, *logger).empty());
  EXPECT_TRUE(validate_trace_attributes(Json::object(), *logger).empty());
  EXPECT_TRUE(logs.records().empty());

  // Null and array values are dropped with one WARNING each naming the value's type. Integers,
  // booleans, floats and strings keep their order and become typed entries.
  const Json input = {{"a", 1}, {"b", nullptr}, {"c", Json::array({1})}, {"d", true}, {"e", 2.5}, {"f", "x"}};
  const TraceAttributes expected{{"a", std::int64_t{1}}, {"d", true}, {"e", 2.5}, {"f", std::string("x")}};
  EXPECT_EQ(validate_trace_attributes(input, *logger), expected);
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING),
            (std::vector<std::string>{"Skipping trace attribute 'b' with unsupported value type 'NoneType'.",
                                      "Skipping trace attribute 'c' with unsupported value type 'list'."}));
}

TEST(DeprecatedIsValidUrl, WarnsOnEveryCallAndDelegates) {
  vorn_test::LogCapture logs;
  EXPECT_TRUE(is_valid_url("https://example.com/a"));
  // The call delegates to the URL check, which refuses the loopback address, and each call logs
  // its own deprecation warning, two here.
  EXPECT_FALSE(is_valid_url("http://127.0.0.1/a"));
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING).size(), 2u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "Importing 'is_valid_url' from 'vorn_rizurodez.utils.validation' is deprecated."));
}

}  // namespace
}  // namespace vorn_rizurodez::utils
