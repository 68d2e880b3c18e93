/*
 * Checks the option reader used in client setup, and the choice between a given key and one taken
 * from the environment. The reader test runs each option reader on a JSON value through
 * refusal_of, so one table holds both accepted and refused values. Values the reader returns,
 * headers copied into a map and the refusal of an unknown option are then checked directly. The
 * key test sets, empties and then removes one environment variable, and each expectation depends
 * on the state the step before it left.
 */
#include "provider_clients/common/client_setup.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"

namespace provider_clients {
namespace {

using Json = nlohmann::ordered_json;

// Turns a read into a comparable string: the refusal message when std::invalid_argument is thrown,
// or the empty string on success, which the table reads as accepted. Any other exception is not
// caught and fails the test.
std::string refusal_of(void (*read)(const ClientOptionReader&, const Json&), const Json& value) {
  // Every expected message in the table names this provider, "Acme".
  const ClientOptionReader reader("Acme");
  try {
    read(reader, value);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(ClientOptionReader, RefusesWithTheProviderAndOptionNamed) {
  using Read = void (*)(const ClientOptionReader&, const Json&);
  struct Case {
    Read read;
    Json value;
    std::string message;  // empty: accepted
  };
  // Each lambda discards what the reader returns, because the table checks only whether a value is
  // refused and how; the returned values are checked after the loop.
  const Read text = [](const ClientOptionReader& r, const Json& v) { (void)r.text(v, "base_url"); };
  const Read seconds = [](const ClientOptionReader& r, const Json& v) { (void)r.positive_number(v, "timeout"); };
  // The third argument names the unit in the refusal, so -5 gives "milliseconds" where timeout
  // gives "seconds".
  const Read milliseconds = [](const ClientOptionReader& r, const Json& v) {
    (void)r.positive_number(v, "request_timeout", "milliseconds");
  };
  // no_retries takes only the integer 0: 2 is refused, and so is 0.0, so a float zero counts as a
  // different value from an integer zero.
  const Read retries = [](const ClientOptionReader& r, const Json& v) { r.no_retries(v); };
  // retry_count takes 0 and 3 but refuses -1, the float 2.0 and null. Unlike positive_number, it
  // does not accept a missing value.
  const Read count = [](const ClientOptionReader& r, const Json& v) { (void)r.retry_count(v); };
  // Headers are written into a throwaway map. null is accepted, a list is refused under the
  // option's name, and a value that is not text is refused under the header's own key.
  const Read headers = [](const ClientOptionReader& r, const Json& v) {
    vorn_net::Headers into;
    r.headers(v, "default_headers", into);
  };
  // 1e400 is parsed with exceptions off, so it arrives as a discarded value instead of a number,
  // and it must be refused just as the text "30" and true are.
  const Case cases[] = {
      {text, "https://example.test", ""},
      {text, 3, "Acme client option 'base_url' must be a text"},
      {text, nullptr, "Acme client option 'base_url' must be a text"},
      {seconds, 2.5, ""},
      {seconds, nullptr, ""},
      {seconds, 0, "Acme client option 'timeout' must be a positive number of seconds"},
      {seconds, -1.0, "Acme client option 'timeout' must be a positive number of seconds"},
      {seconds, true, "Acme client option 'timeout' must be a positive number of seconds"},
      {seconds, "30", "Acme client option 'timeout' must be a positive number of seconds"},
      {seconds, Json::parse("1e400", nullptr, false), "Acme client option 'timeout' must be a positive number of seconds"},
      {milliseconds, -5, "Acme client option 'request_timeout' must be a positive number of milliseconds"},
      {retries, 0, ""},
      {retries, 2, "Acme client option 'max_retries' must be 0: retries belong to the invoker"},
      {retries, 0.0, "Acme client option 'max_retries' must be 0: retries belong to the invoker"},
      {count, 0, ""},
      {count, 3, ""},
      {count, -1, "Acme client option 'max_retries' must be a whole number of 0 or more"},
      {count, 2.0, "Acme client option 'max_retries' must be a whole number of 0 or more"},
      {count, nullptr, "Acme client option 'max_retries' must be a whole number of 0 or more"},
      {headers, nullptr, ""},
      {headers, Json{{"X-Team", "a"}}, ""},
      {headers, Json::array({"X-Team"}), "Acme client option 'default_headers' must be an object"},
      {headers, Json{{"X-Team", 1}}, "Acme client option 'X-Team' must be a text"},
  };
  // The dumped value labels a failure, since many rows share the same reader and message.
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.read, c.value), c.message) << c.value.dump();

  // null means the option is absent: positive_number returns nothing instead of refusing, and the
  // integer 7 comes back as the double 7.0.
  EXPECT_EQ(ClientOptionReader("Acme").positive_number(Json(nullptr), "timeout"), std::nullopt);
  EXPECT_EQ(ClientOptionReader("Acme").positive_number(Json(7), "timeout"), 7.0);
  EXPECT_EQ(ClientOptionReader("Acme").retry_count(Json(3)), 3);
  // 2^40 does not fit in an int, and retry_count clamps it to the largest int instead of refusing
  // it.
  EXPECT_EQ(ClientOptionReader("Acme").retry_count(Json(std::uint64_t{1} << 40)), std::numeric_limits<int>::max());
  vorn_net::Headers into;
  // Both members land in the one map passed in, each under its own name.
  ClientOptionReader("Acme").headers(Json{{"X-Team", "a"}, {"X-Env", "b"}}, "default_headers", into);
  EXPECT_EQ(into.get("X-Team"), "a");
  EXPECT_EQ(into.get("X-Env"), "b");
  try {
    // This message puts "unknown" before the provider's name, unlike the reader's other refusals.
    ClientOptionReader("Acme").unknown("colour");
    // Reached only when unknown returns normally.
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "unknown Acme client option 'colour'");
  }
}

// The key from the environment goes to the provider's own address only.
TEST(KeyOrEnvironment, TheEnvironmentServesOnlyTheDefaultAddress) {
  constexpr const char* kVariable = "VORN_TEST_CLIENT_SETUP_KEY";
  constexpr const char* kDefault = "https://api.acme.test/v1";
  ::setenv(kVariable, "from-env", 1);
  // A given key wins even though the variable is set.
  EXPECT_EQ(key_or_environment("given", kDefault, kDefault, kVariable), "given");
  // With no key given and the default address in use, the variable's value is used.
  EXPECT_EQ(key_or_environment(std::nullopt, kDefault, kDefault, kVariable), "from-env");
  // An empty given key counts as no key, and trailing slashes after the default address still
  // count as that address.
  EXPECT_EQ(key_or_environment(std::string(), "https://api.acme.test/v1//", kDefault, kVariable), "from-env");
  // Any other address gets no key from the environment, so the variable's key is never sent
  // elsewhere.
  EXPECT_EQ(key_or_environment(std::nullopt, "https://proxy.example.test/v1", kDefault, kVariable), std::nullopt);
  // The same holds for an empty key sent to a local address.
  EXPECT_EQ(key_or_environment(std::string(), "http://127.0.0.1:9/v1", kDefault, kVariable), std::nullopt);
  ::setenv(kVariable, "", 1);
  // A variable set to the empty string counts as unset.
  EXPECT_EQ(key_or_environment(std::nullopt, kDefault, kDefault, kVariable), std::nullopt);
  ::unsetenv(kVariable);
  // Removing the variable gives the same result and leaves the environment as it was before the
  // test.
  EXPECT_EQ(key_or_environment(std::nullopt, kDefault, kDefault, kVariable), std::nullopt);
}

}  // namespace
}  // namespace provider_clients
