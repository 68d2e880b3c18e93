/*
 * Tests pystyle::Regex against fixture cases covering search, match, fullmatch, finditer, sub and
 * split. Hand-written checks then cover named groups, findall, replacement templates, compile and
 * template errors, invalid UTF-8 text, one compiled Regex shared across threads, and escape. The
 * helpers turn matches and optional group lists into Json arrays, with null for groups that did
 * not take part. This lets a whole result be compared to a fixture array in one EXPECT_EQ.
 */
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"

using pystyle::Json;
using pystyle::Regex;

namespace {

Json match_row(const pystyle::Match& m) {
  // A row is the whole match followed by every group, with unmatched groups as null.
  Json row = Json::array({std::string(m.group(0))});
  for (const auto& g : m.groups()) row.push_back(g ? Json(*g) : Json(nullptr));
  return row;
}

Json optional_strings(const std::vector<std::optional<std::string>>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item ? Json(*item) : Json(nullptr));
  return out;
}

// Maps the fixture's integer flag bits to pystyle flags one bit at a time; any bit not listed here
// is dropped.
unsigned flags_of(int host_flags) {
  unsigned flags = pystyle::NOFLAG;
  if (host_flags & 2) flags |= pystyle::IGNORECASE;
  if (host_flags & 8) flags |= pystyle::MULTILINE;
  if (host_flags & 16) flags |= pystyle::DOTALL;
  if (host_flags & 64) flags |= pystyle::VERBOSE;
  return flags;
}

}  // namespace

TEST(Regex, MatchesAsHost) {
  for (const auto& c : pystyle_test::load_fixture("regex_cases.json")) {
    const std::string text = c["text"].get<std::string>();
    const std::string repl = c["repl"].get<std::string>();
    const Regex re(c["pattern"].get<std::string>(), flags_of(c["flags"].get<int>()));
    // Prefix for failure messages: the pattern and the text in repr form, so control characters
    // stay visible.
    const std::string where = pystyle::repr(re.pattern()) + " on " + pystyle::repr(text);

    const auto found = re.search(text);
    EXPECT_EQ(found ? match_row(*found) : Json(nullptr), c["search"]) << where;
    const auto anchored = re.match(text);
    EXPECT_EQ(anchored ? Json(std::string(anchored->group())) : Json(nullptr), c["match"]) << where;
    EXPECT_EQ(re.fullmatch(text).has_value(), c["fullmatch"].get<bool>()) << where;
    Json all = Json::array();
    for (const auto& m : re.finditer(text)) all.push_back(match_row(m));
    EXPECT_EQ(all, c["finditer"]) << where;
    EXPECT_EQ(re.sub(repl, text), c["sub"].get<std::string>()) << where;
    // A count of 1 replaces only the first match.
    EXPECT_EQ(re.sub(repl, text, 1), c["sub1"].get<std::string>()) << where;
    EXPECT_EQ(optional_strings(re.split(text)), c["split"]) << where;
    // A maxsplit of 1 makes at most one split and keeps the remainder whole.
    EXPECT_EQ(optional_strings(re.split(text, 1)), c["split1"]) << where;
  }
}

TEST(Regex, GroupsByNameAndFindall) {
  // Group 3 is an optional ';', so the last pair, c=3, leaves it unmatched.
  const Regex re(R"((?P<key>\w+)=(?P<value>\w*)(;)?)");
  const std::string text = "a=1;b=;c=3";
  const auto m = re.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("key"), "a");
  // In "a=1;b=;c=3" the value group of the first match starts at offset 2.
  EXPECT_EQ(m->start(2), 2u);
  EXPECT_EQ(re.group_index("value"), 2u);
  EXPECT_EQ(re.group_index("nope"), std::nullopt);
  // The third match is c=3. groupdict lists only the two named groups, in pattern order, with key
  // first.
  const auto dict = re.finditer(text)[2].groupdict();
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict[0], (std::pair<std::string, std::optional<std::string>>{"key", "c"}));
  // group_if_matched yields nullopt for a group that did not take part, here the missing ';'.
  EXPECT_EQ(re.finditer(text)[2].group_if_matched(3), std::nullopt);
  // An unknown group name throws out_of_range, whereas group_index returns nullopt for it.
  EXPECT_THROW((void)m->group("nope"), std::out_of_range);
  EXPECT_EQ(Regex(R"(\d+)").findall("a1b22c333"), (std::vector<std::string>{"1", "22", "333"}));
  // With exactly one group, findall returns that group's text rather than the whole match.
  EXPECT_EQ(Regex(R"(<(\w+)>)").findall("<a><bc>"), (std::vector<std::string>{"a", "bc"}));
  // findall_groups gives each match's groups, with an unmatched group as the empty string.
  EXPECT_EQ(re.findall_groups("x=1"), (std::vector<std::vector<std::string>>{{"x", "1", ""}}));
  EXPECT_EQ(Regex(R"(\w+)").sub([](const pystyle::Match& w) { return "<" + std::string(w.group()) + ">"; }, "ab cd"),
            "<ab> <cd>");
  // The position argument starts the search at offset 2, past the only b.
  EXPECT_EQ(Regex("b").search("abc", 2), std::nullopt);
  EXPECT_EQ(Regex("^b").search("ab", 1), std::nullopt);  // ^ is the start of the text, not of the search
}

TEST(Regex, ErrorsNameThePattern) {
  try {
    // An unclosed group must throw at construction. The error must carry the pattern, a position,
    // and the quoted pattern in its message.
    Regex bad("a(b");
    FAIL() << "compiled";
  } catch (const pystyle::RegexError& e) {
    EXPECT_EQ(e.pattern(), "a(b");
    EXPECT_TRUE(e.position().has_value());
    EXPECT_NE(std::string(e.what()).find("'a(b'"), std::string::npos) << e.what();
  }
  const Regex re("(a)");
  // Template \2 names a group the pattern lacks and \q is an unknown escape; both raise
  // RegexError. An unknown named group raises out_of_range instead.
  EXPECT_THROW(re.sub(R"(\2)", "a"), pystyle::RegexError);
  EXPECT_THROW(re.sub(R"(\q)", "a"), pystyle::RegexError);
  EXPECT_THROW(re.sub(R"(\g<name>)", "a"), std::out_of_range);
  // In the template, \. is kept as written and \1 inserts group 1, so "xa" becomes "x\.a".
  EXPECT_EQ(re.sub(R"(\.\1)", "xa"), R"(x\.a)");
}

TEST(Regex, InvalidUtf8TextDoesNotBreakMatching) {
  const std::string text = "ok \xff\xfe bytes";
  // The bytes \xff\xfe are not taken as word characters and do not stop the later match.
  EXPECT_EQ(Regex(R"(\w+)").findall(text), (std::vector<std::string>{"ok", "bytes"}));
}

TEST(Regex, SharedBetweenThreads) {
  const Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  // Four threads share one const Regex and each checks 2000 matches. Mismatches are counted
  // atomically, so a race shows up as a nonzero total.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = "id " + std::to_string(t) + "-" + std::to_string(i);
        const auto m = re.search(text);
        if (!m || m->group(2) != std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, EscapeQuotesEverySpecialCharacter) {
  const std::string text = "a.b*c (d) [e] {f} ?+|^$\\ x-y&~#\t";
  // Spaces are escaped too, not only metacharacters.
  EXPECT_EQ(pystyle::escape("1.5 (x)"), R"(1\.5\ \(x\))");
  // The escaped text must match the original exactly, tab and backslash included.
  EXPECT_TRUE(Regex(pystyle::escape(text)).fullmatch(text));
}
