#include "vorn_core/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/recording_log_sink.hpp"
#include "vorn_core/event.hpp"

namespace {

using vorn_core::Json;

TEST(IsValidUrl, AcceptsOnlyPublicHttpAddresses) {
  struct Case {
    const char* url;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.org/image.png", true},
           {"http://example.org:8080/a?b=c#d", true},
           {"HTTPS://Example.ORG", true},
           {"https://8.8.8.8/", true},
           {"https://[2606:4700:4700::1111]/", true},
           {"https://user@example.org/", true},
           {"https://xn--bcher-kva.example/", true},
           // not http(s), or not a URL at all
           {"ftp://example.org/file", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"example.org/path", false},
           {"https://", false},
           {"http:///path", false},
           {"", false},
           {" https://example.org", false},
           {"https://exa mple.org", false},
           // names that stay on this machine
           {"http://localhost:8000/", false},
           {"http://LOCALHOST./", false},
           {"http://api.localhost/", false},
           {"http://LocalHost.:8080/", false},
           {"http://API.LOCALHOST./", false},
           {"http://localhost.localdomain/", false},
           {"http://LOCALHOST.LOCALDOMAIN./", false},
           {"http://db.localdomain/", false},
           {"http://ip6-localhost/", false},
           {"http://IP6-LOOPBACK./", false},
           {"http://localhost../", false},
           {"http://.example.org/", false},
           {"http://a..example.org/", false},
           {"http://notlocalhost.example/", true},
           {"http://localdomain.example/", true},
           // IPv4 ranges
           {"http://127.0.0.1/", false},
           {"http://127.9.9.9/", false},
           {"http://10.1.2.3/", false},
           {"http://172.16.0.1/", false},
           {"http://172.32.0.1/", true},
           {"http://192.168.1.1/", false},
           {"http://169.254.169.254/latest/meta-data", false},
           {"http://100.64.0.1/", false},
           {"http://0.0.0.0/", false},
           {"http://224.0.0.1/", false},
           {"http://255.255.255.255/", false},
           {"http://198.51.100.7/", false},
           // numeric host forms that resolvers read as addresses
           {"http://127.1/", false},
           {"http://2130706433/", false},
           {"http://0x7f000001/", false},
           {"http://017700000001/", false},
           {"http://127.0.0.%31/", false},
           {"http://134744072/", true},  // 8.8.8.8
           // IPv6 ranges and IPv4 carried inside IPv6
           {"http://[::1]/", false},
           {"http://[::]/", false},
           {"http://[::ffff:127.0.0.1]/", false},
           {"http://[::ffff:7f00:1]/", false},
           {"http://[::ffff:8.8.8.8]/", true},
           {"http://[::127.0.0.1]/", false},
           {"http://[64:ff9b::a00:1]/", false},
           {"http://[2002:7f00:1::]/", false},
           {"http://[fe80::1]/", false},
           {"http://[fc00::1]/", false},
           {"http://[fd12:3456::1]/", false},
           {"http://[ff02::1]/", false},
           {"http://[2001:db8::1]/", false},
           {"http://[2001::1]/", false},
       }) {
    EXPECT_EQ(vorn_core::is_valid_url(c.url), c.valid) << c.url;
  }
}

TEST(ValidateEnum, AcceptsMemberValuesAndListsThemWhenRejecting) {
  using vorn_core::EventType;
  EXPECT_NO_THROW(vorn_core::validate_enum<EventType>("thinking"));
  EXPECT_NO_THROW(vorn_core::validate_enum<EventType>(EventType::CODE));
  EXPECT_NO_THROW(vorn_core::validate_enum<EventType>(Json("activity")));
  for (const Json& bad : {Json("THINKING"), Json("reply"), Json(3)}) {
    try {
      vorn_core::validate_enum<EventType>(bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const vorn_core::ValueError& error) {
      const std::string value = bad.is_string() ? bad.get<std::string>() : bad.dump();
      EXPECT_EQ(error.message(), "Invalid value '" + value +
                                     "' for EventType. Valid values: 'activity', 'code', 'response', 'thinking'");
    }
  }
}

TEST(Deprecated, WrapperForwardsAndWarnsOnceWithTheVersions) {
  vorn_test::LogCapture logs;
  auto old_sum = vorn_core::deprecated({.deprecated_in = "0.4", .removed_in = "0.6", .details = "Use sum instead."},
                                       "old_sum", [](int a, int b) { return a + b; });
  auto copy = old_sum;
  EXPECT_EQ(old_sum(2, 3), 5);
  EXPECT_EQ(copy(4, 5), 9);
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING, "vorn_core.deprecation"),
            std::vector<std::string>{
                "'old_sum' is deprecated since version 0.4 and will be removed in version 0.6. Use sum instead."});

  for (int i = 0; i < 3; ++i) vorn_core::warn_deprecated("loop_site", {.deprecated_in = "1", .removed_in = "2"});
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING).size(), 2u);
}

TEST(GetValueRepr, GivesTheHostText) {
  EXPECT_EQ(vorn_core::get_value_repr(Json{{"a", 1}, {"b", Json::array({true, nullptr})}}), "{'a': 1, 'b': [True, None]}");
  EXPECT_EQ(vorn_core::get_value_repr(std::string("it")), "'it'");
}

TEST(CheckOptionalPackages, PassesBuiltPackagesAndNamesTheExtraAndOptionOtherwise) {
  EXPECT_NO_THROW(vorn_core::check_optional_packages("openai", std::nullopt, "openai"));
  vorn_core::mark_optional_package_unavailable("transformers", "VORN_WITH_CHAT_TEMPLATES");
  try {
    vorn_core::check_optional_packages("transformers", std::nullopt, "huggingface");
    ADD_FAILURE() << "no error";
  } catch (const vorn_core::ImportError& error) {
    EXPECT_EQ(error.message(),
              "Optional package 'transformers' is not part of this build. Install the 'huggingface' extra: "
              "rebuild with -DVORN_WITH_CHAT_TEMPLATES=ON.");
    EXPECT_EQ(error.debug_info()["extras"], "huggingface");
  }
  try {
    vorn_core::check_optional_packages(std::vector<std::string>{"openai", "transformers"}, "custom text");
    ADD_FAILURE() << "no error";
  } catch (const vorn_core::ImportError& error) {
    EXPECT_EQ(error.message(), "custom text");
    EXPECT_EQ(error.debug_info()["packages"], Json::array({"transformers"}));
  }
  vorn_core::mark_optional_package_available("transformers");
  EXPECT_NO_THROW(vorn_core::check_optional_packages("transformers"));
}

TEST(Cosine, ScoresEachCandidateAndGivesZeroForZeroVectors) {
  const std::vector<double> reference{1, 0, 0};
  auto scores = vorn_core::cosine(reference, {{2, 0, 0}, {0, 3, 0}, {-1, 0, 0}, {1, 1, 0}, {0, 0, 0}});
  ASSERT_EQ(scores.size(), 5u);
  EXPECT_DOUBLE_EQ(scores[0], 1.0);
  EXPECT_DOUBLE_EQ(scores[1], 0.0);
  EXPECT_DOUBLE_EQ(scores[2], -1.0);
  EXPECT_NEAR(scores[3], std::sqrt(0.5), 1e-12);
  EXPECT_EQ(scores[4], 0.0);
  const std::vector<double> zero{0, 0, 0};
  EXPECT_EQ(vorn_core::cosine(zero, {{1, 2, 3}}), std::vector<double>{0.0});
  EXPECT_THROW(vorn_core::cosine(reference, {{1, 2}}), vorn_core::ValueError);
}

}  // namespace
