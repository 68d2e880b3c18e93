/*
 * Tests pystyle's urlsplit and urlunsplit, fnmatch globbing and mimetype guessing against fixture
 * cases. A few direct checks cover the default scheme, turning fragments off, and the Glob
 * wrapper. optional_json maps absent results to null so they compare with the fixture values
 * directly.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/fnmatch.hpp"
#include "pystyle/mimetypes.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/urlsplit.hpp"

using pystyle::Json;

namespace {
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
}  // namespace

TEST(UrlSplit, MatchesHost) {
  for (const auto& c : pystyle_test::load_fixture("urlsplit_cases.json")) {
    const std::string url = c["url"].get<std::string>();
    const std::string where = pystyle::repr(url);
    // Error cases must throw invalid_argument with the fixture's exact message; every other case
    // must split.
    if (c.contains("error")) {
      try {
        (void)pystyle::urlsplit(url);
        ADD_FAILURE() << "accepted " << where;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>()) << where;
      }
      continue;
    }
    const pystyle::SplitResult parts = pystyle::urlsplit(url);
    // The five parts are compared as one array, in the order scheme, netloc, path, query,
    // fragment.
    EXPECT_EQ(Json({parts.scheme, parts.netloc, parts.path, parts.query, parts.fragment}), c["parts"]) << where;
    EXPECT_EQ(optional_json(parts.hostname()), c["hostname"]) << where;
    EXPECT_EQ(optional_json(parts.username()), c["username"]) << where;
    EXPECT_EQ(optional_json(parts.password()), c["password"]) << where;
    // A URL can split successfully and still throw invalid_argument once port() is read.
    if (c.contains("port_error")) {
      try {
        (void)parts.port();
        ADD_FAILURE() << "port accepted in " << where;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c["port_error"].get<std::string>()) << where;
      }
    } else {
      const auto port = parts.port();
      EXPECT_EQ(port ? Json(*port) : Json(nullptr), c["port"]) << where;
    }
    // Joining the parts again must give the fixture's unsplit text.
    EXPECT_EQ(pystyle::urlunsplit(parts), c["unsplit"].get<std::string>()) << where;
  }
}

TEST(UrlSplit, DefaultSchemeAndFragmentsOff) {
  // The default scheme is used only when the URL has none of its own.
  EXPECT_EQ(pystyle::urlsplit("//h/p", "https").scheme, "https");
  EXPECT_EQ(pystyle::urlsplit("ftp://h/p", "https").scheme, "ftp");
  // With fragments off, the # and what follows stay in the query.
  const auto parts = pystyle::urlsplit("http://h/p?q#f", "", false);
  EXPECT_EQ(parts.query, "q#f");
  EXPECT_EQ(parts.fragment, "");
}

TEST(Fnmatch, MatchesHost) {
  for (const auto& c : pystyle_test::load_fixture("fnmatch_cases.json")) {
    const std::string name = c[0].get<std::string>();
    const std::string pattern = c[1].get<std::string>();
    EXPECT_EQ(pystyle::fnmatchcase(name, pattern), c[2].get<bool>())
        << pystyle::repr(name) << " against " << pystyle::repr(pattern) << " as " << pystyle::fnmatch_translate(pattern);
  }
  const pystyle::Glob tools("search_*");
  EXPECT_TRUE(tools.matches("search_web"));
  // A glob must match the whole name, not a substring of it.
  EXPECT_FALSE(tools.matches("web_search"));
}

TEST(MimeTypes, MatchesHost) {
  const Json cases = pystyle_test::load_fixture("mimetypes_cases.json");
  for (const auto& c : cases["extension"]) {
    EXPECT_EQ(optional_json(pystyle::guess_extension(c[0].get<std::string>())), c[1]) << c[0];
  }
  for (const auto& c : cases["type"]) {
    const pystyle::GuessedType guessed = pystyle::guess_type(c[0].get<std::string>());
    EXPECT_EQ(Json({optional_json(guessed.type), optional_json(guessed.encoding)}), c[1]) << c[0];
  }
  // The extensions for a type come back in a fixed order, and that order is part of the check.
  EXPECT_EQ(pystyle::guess_all_extensions("image/jpeg"), (std::vector<std::string>{".jpg", ".jpe", ".jpeg"}));
}
