// Shell-style patterns as the host's fnmatch module reads them.
//
//   pystyle::fnmatchcase("gpt-4o-mini", "gpt-4o*");     // true
//   pystyle::fnmatchcase("b.txt", "[!a]?txt");           // true
//   pystyle::Glob tools("search_*");                      // compile once, match many names
//   tools.matches("search_web");                          // true
//
// `*` matches any run of characters (slashes and newlines included), `?` one character,
// `[seq]` / `[!seq]` a character in or out of the set, with ranges; a `[` without its `]`
// is an ordinary character. `fnmatch` is `fnmatchcase`, as on POSIX hosts.
#pragma once

#include <string>
#include <string_view>

#include "pystyle/regex.hpp"

namespace pystyle {

// The host's fnmatch.translate, as a pattern for Regex (without the host's flag wrapper).
std::string fnmatch_translate(std::string_view pattern);

class Glob {
 public:
  explicit Glob(std::string_view pattern);
  bool matches(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  Regex regex_;
};

bool fnmatchcase(std::string_view name, std::string_view pattern);
inline bool fnmatch(std::string_view name, std::string_view pattern) { return fnmatchcase(name, pattern); }

}  // namespace pystyle
