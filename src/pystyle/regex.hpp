// Regular expressions with the host's `re` semantics, over PCRE2 (UTF and Unicode properties).
//
//   static const pystyle::Regex kVersion(R"((?P<major>\d+)\.(?P<minor>\d+))");
//   if (auto m = kVersion.search("gpt-4.1-mini")) {
//     m->group("major");                 // "4"
//     m->group(2);                       // "1"
//   }
//   kVersion.sub(R"(\g<minor>.\1)", text);              // template with \1 and \g<name>
//   kVersion.sub([](const pystyle::Match& m) { return std::string(m.group(0)); }, text);
//   pystyle::Regex("[,;]\\s*").split("a, b;c");          // {"a", "b", "c"}
//
// `match` is anchored at the start (or at `pos`), `fullmatch` must cover the text, `search`
// finds the first match anywhere. Positions are byte offsets into the UTF-8 text. Empty
// matches next to a previous match are handled as the host does (`sub("x*", "-", "abxd")`
// gives "-a-b--d-"). Patterns in the host's syntax are accepted: `\Z`, `\uXXXX`,
// `\UXXXXXXXX` and `{,n}` are translated, and `\s`/`\S` mean the host's whitespace set
// (`\S` inside a character class keeps PCRE2's meaning). A compiled Regex is immutable and can be shared
// between threads; each call uses its own match data.
//
// A Match refers to the text it was found in (string views): keep that text alive while
// the Match is used.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pystyle {

class RegexError : public std::invalid_argument {
 public:
  RegexError(const std::string& message, std::string pattern, std::optional<std::size_t> position);
  const std::string& pattern() const { return pattern_; }
  std::optional<std::size_t> position() const { return position_; }

 private:
  std::string pattern_;
  std::optional<std::size_t> position_;
};

enum RegexFlag : unsigned {
  NOFLAG = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
  // \w, \d, \s, \b and case folding for ASCII only.
  ASCII = 1u << 4,
};

namespace detail {
struct CompiledRegex;
}

class Match {
 public:
  // The text of group `index` (0 is the whole match); empty when the group did not take part.
  std::string_view group(std::size_t index = 0) const;
  std::string_view group(std::string_view name) const;
  // std::nullopt when the group did not take part in the match (the host's None).
  std::optional<std::string_view> group_if_matched(std::size_t index) const;
  std::optional<std::string_view> group_if_matched(std::string_view name) const;
  // Groups 1..n.
  std::vector<std::optional<std::string>> groups() const;
  // Named groups in pattern order.
  std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;
  // Byte offsets; std::string_view::npos for a group that did not take part.
  std::size_t start(std::size_t index = 0) const;
  std::size_t end(std::size_t index = 0) const;
  std::size_t group_count() const;
  // The replacement template with \1, \g<1>, \g<name> and escapes filled in.
  std::string expand(std::string_view replacement_template) const;

 private:
  friend class Regex;
  Match(std::shared_ptr<const detail::CompiledRegex> regex, std::string_view subject, std::vector<std::size_t> offsets)
      : regex_(std::move(regex)), subject_(subject), offsets_(std::move(offsets)) {}
  std::size_t index_of(std::string_view name) const;

  std::shared_ptr<const detail::CompiledRegex> regex_;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start, end per group
};

class Regex {
 public:
  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = NOFLAG);

  const std::string& pattern() const;
  unsigned flags() const;
  std::size_t group_count() const;
  // Group index of a named group, or std::nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;

  std::optional<Match> match(std::string_view text, std::size_t pos = 0) const;
  std::optional<Match> fullmatch(std::string_view text, std::size_t pos = 0) const;
  std::optional<Match> search(std::string_view text, std::size_t pos = 0) const;
  std::vector<Match> finditer(std::string_view text) const;
  // The host's findall for patterns with at most one group: the group's text (or the whole
  // match without groups) of every match.
  std::vector<std::string> findall(std::string_view text) const;
  // findall for any number of groups: one row of group texts per match (unmatched as "").
  std::vector<std::vector<std::string>> findall_groups(std::string_view text) const;

  // count 0 replaces every match.
  std::string sub(std::string_view replacement_template, std::string_view text, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& replacement, std::string_view text,
                  std::size_t count = 0) const;
  // The host's split: captured groups are included (std::nullopt for a group that did not
  // take part); maxsplit 0 splits at every match.
  std::vector<std::optional<std::string>> split(std::string_view text, std::size_t maxsplit = 0) const;

  // Literals: they live for the whole program.
  std::optional<Match> match(const char* text, std::size_t pos = 0) const { return match(std::string_view(text), pos); }
  std::optional<Match> fullmatch(const char* text, std::size_t pos = 0) const {
    return fullmatch(std::string_view(text), pos);
  }
  std::optional<Match> search(const char* text, std::size_t pos = 0) const { return search(std::string_view(text), pos); }
  std::vector<Match> finditer(const char* text) const { return finditer(std::string_view(text)); }

  // Matches found in a temporary string would refer to freed memory.
  std::optional<Match> match(std::string&&, std::size_t = 0) const = delete;
  std::optional<Match> fullmatch(std::string&&, std::size_t = 0) const = delete;
  std::optional<Match> search(std::string&&, std::size_t = 0) const = delete;
  std::vector<Match> finditer(std::string&&) const = delete;

 private:
  template <class Visit>
  void for_each_match(std::string_view text, std::size_t limit, Visit visit) const;
  std::optional<Match> run(std::string_view text, std::size_t pos, unsigned options) const;

  std::shared_ptr<const detail::CompiledRegex> compiled_;
};

// The host's re.escape: every character that has a meaning in a pattern gets a backslash.
std::string escape(std::string_view text);

}  // namespace pystyle
