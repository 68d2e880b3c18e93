// The OpenAI-family helpers: status coercion, embedded errors and the model-id path.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"
#include "vorn_rizurodez/utils.hpp"

namespace vorn_rizurodez::utils {
namespace {

TEST(CoerceOpenAIStatusCode, AcceptsIntegersAndDigitTextOnly) {
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
  };
  // Only JSON integers that fit a signed 64-bit value, and strings made only of ASCII digits, give
  // a code. Booleans, floats (even whole ones), signs, spaces, empty text and other types give
  // none. Leading zeros are allowed, so "0429" reads as 429.
  const Case cases[] = {
      {true, std::nullopt},
      {false, std::nullopt},
      {404, 404},
      {0, 0},
      {-3, -3},
      {1000, 1000},
      {Json(std::uint64_t{18446744073709551615ULL}), std::nullopt},
      {"404", 404},
      {"0429", 429},
      {" 404", std::nullopt},
      {"404 ", std::nullopt},
      {"+404", std::nullopt},
      {"-404", std::nullopt},
      {"40.4", std::nullopt},
      {"4o4", std::nullopt},
      {"", std::nullopt},
      {"\xd9\xa4\xd9\xa0\xd9\xa4", std::nullopt},       // Arabic-Indic digits
      {"99999999999999999999999", std::nullopt},        // beyond 64 bits
      {404.0, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({404}), std::nullopt},
      {Json::object({{"code", 404}}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coerce_openai_status_code(c.value), c.expected) << c.value.dump();
  }
}

TEST(BuildOpenAIEmbeddedError, MessageCodeStatusAndBody) {
  struct Case {
    Json message;
    Json code;
    Json status_code;
    std::string text;
    Json expected_status;
  };
  // The fallback text replaces a null or empty message, but a message of a single space is kept as
  // is.
  const std::string fallback(OPENAI_EMBEDDED_ERROR_DEFAULT_MESSAGE);
  // The status attribute comes from status_code when that coerces to a non-zero number, otherwise
  // from code when that coerces. A zero, boolean or float status falls back to code, and a
  // non-numeric code leaves the status null.
  const Case cases[] = {
      {nullptr, "server_error", nullptr, fallback, nullptr},
      {"", "server_error", nullptr, fallback, nullptr},
      {" ", nullptr, nullptr, " ", nullptr},
      {"Slow down", 429, nullptr, "Slow down", 429},
      {"x", "rate_limit_exceeded", "503", "x", 503},
      {"x", 500, 0, "x", 500},
      {"x", 500, "0", "x", 500},
      {"x", 429, "502", "x", 502},
      {"x", "rate_limit_exceeded", true, "x", nullptr},
      {"x", "503", nullptr, "x", 503},
      {"x", nullptr, 404.0, "x", nullptr},
  };
  for (const Case& c : cases) {
    const auto error = build_openai_embedded_error(c.message, c.code, c.status_code);
    EXPECT_EQ(error.what(), c.text) << c.message.dump();
    EXPECT_EQ(error.type_name(), "builtins.Exception");
    EXPECT_FALSE(error.has_response());
    ASSERT_NE(error.attribute("code"), nullptr);
    // code is stored exactly as passed, even when it is a digit string; only status_code holds the
    // coerced number.
    EXPECT_EQ(*error.attribute("code"), c.code) << "code unchanged, not coerced";
    ASSERT_NE(error.attribute("status_code"), nullptr);
    EXPECT_EQ(*error.attribute("status_code"), c.expected_status) << c.code.dump() << " " << c.status_code.dump();
    ASSERT_NE(error.attribute("body"), nullptr);
    // Without a body argument, the body attribute exists but is null.
    EXPECT_TRUE(error.attribute("body")->is_null());
  }

  const Json body = {{"error", {{"message", "boom"}, {"metadata", {{"raw", "x"}}}}}};
  const auto with_body = build_openai_embedded_error("boom", "server_error", nullptr, body);
  EXPECT_EQ(*with_body.attribute("body"), body);
}

// The error is raised inside the retry loop, where the OpenAI extractor reads it like any
// failure of the client: by status, then by a non-numeric code, then by its message.
TEST(BuildOpenAIEmbeddedError, TheTranslatorClassifiesIt) {
  const exceptions::InvokerErrorTranslator translator(schema::ModelProvider::OPENAI, "OpenAILMInvoker");
  // The translator takes the raw error as an exception_ptr and returns another one, which
  // rethrow_as inspects for its invoker error class.
  const auto translate = [&](const exceptions::RawProviderError& raw) {
    return translator(std::make_exception_ptr(raw));
  };
  const auto rethrow_as = [](const std::exception_ptr& error) -> std::string {
    try {
      std::rethrow_exception(error);
    } catch (const exceptions::BaseInvokerError& invoker_error) {
      return std::string(invoker_error.class_name());
    } catch (...) {
      return "not an invoker error";
    }
  };
  // The digit-string code "429" becomes a rate-limit status, and a status of "503" maps to
  // overloaded. With neither a status nor a code, the error falls back to InvokerRuntimeError.
  EXPECT_EQ(rethrow_as(translate(build_openai_embedded_error("Too many requests", "429"))), "ProviderRateLimitError");
  EXPECT_EQ(rethrow_as(translate(build_openai_embedded_error("Upstream down", "server_error", "503"))),
            "ProviderOverloadedError");
  EXPECT_EQ(rethrow_as(translate(build_openai_embedded_error("Something odd", nullptr))), "InvokerRuntimeError");
}

TEST(GetOpenAIModelIdPath, OnlyTheDefaultEndpointHasNoPath) {
  struct Case {
    std::string base_url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1", std::nullopt},
      {"https://api.openai.com/v1/", std::nullopt},
      {"https://api.openai.com/v1///", std::nullopt},
      {"http://localhost:8000/v1/", "http://localhost:8000/v1/"},
      {"https://API.openai.com/v1", "https://API.openai.com/v1"},
      {"http://api.openai.com/v1", "http://api.openai.com/v1"},
      {"https://api.openai.com/v1?x=1", "https://api.openai.com/v1?x=1"},
      {"https://api.openai.com", "https://api.openai.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_openai_model_id_path(c.base_url), c.expected) << c.base_url;
  }
}

}  // namespace
}  // namespace vorn_rizurodez::utils
