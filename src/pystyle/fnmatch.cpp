/*
 * Turns a shell glob into a regular expression for Regex, working on UTF-8 characters rather than
 * bytes. `*`, `?` and bracket sets are rewritten; every other character goes through escape. Glob
 * compiles that text once with DOTALL, and fnmatchcase builds a temporary Glob on each call.
 */
#include "pystyle/fnmatch.hpp"

#include <vector>

#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace {

// Code points of a pattern piece, so that sets and ranges work on characters, not bytes.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // decode_utf8 moves pos past one character, so a multi-byte character stays a single element.
    detail::decode_utf8(text, pos);
    out.emplace_back(text.substr(start, pos - start));
  }
  return out;
}

char32_t code_point(const std::string& character) {
  std::size_t pos = 0;
  return detail::decode_utf8(character, pos);
}

std::string join(const std::vector<std::string>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// A set member with the characters a regular-expression class gives meaning to escaped.
std::string escape_set_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '-' || c == '[' || c == ']' || c == '^' || c == '&' || c == '~' || c == '|') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string fnmatch_translate(std::string_view pattern) {
  const std::vector<std::string> pat = characters(pattern);
  const std::size_t n = pat.size();
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    const std::string& c = pat[i++];
    if (c == "*") {
      // Runs of stars collapse: "**" yields a single ".*".
      if (out.size() < 2 || out.compare(out.size() - 2, 2, ".*") != 0) out += ".*";
      continue;
    }
    if (c == "?") {
      out += '.';
      continue;
    }
    if (c != "[") {
      out += escape(c);
      continue;
    }
    std::size_t j = i;
    // A leading `!` negates the set. A `]` right after `[` or `[!` is a member, not the close, so
    // "[]a]" is the set of `]` and `a`.
    if (j < n && pat[j] == "!") ++j;
    if (j < n && pat[j] == "]") ++j;
    while (j < n && pat[j] != "]") ++j;
    // With no closing bracket the `[` is literal, and scanning goes on from the next character.
    if (j >= n) {
      out += "\\[";
      continue;
    }
    // Members between i and j, split at the hyphens that make ranges, as the host does.
    const bool negated = pat[i] == "!";
    std::size_t start = negated ? i + 1 : i;
    std::vector<std::vector<std::string>> chunks;
    if (join(pat, i, j).find('-') == std::string::npos) {
      chunks.push_back(std::vector<std::string>(pat.begin() + static_cast<long>(start), pat.begin() + static_cast<long>(j)));
    } else {
      std::size_t chunk_start = start;
      // The search starts one past the first member, so a leading hyphen as in "[-a]" stays
      // literal.
      std::size_t k = negated ? i + 2 : i + 1;
      while (true) {
        while (k < j && pat[k] != "-") ++k;
        if (k >= j) break;
        chunks.push_back(std::vector<std::string>(pat.begin() + static_cast<long>(chunk_start), pat.begin() + static_cast<long>(k)));
        chunk_start = k + 1;
        // The search restarts three past the hyphen, so a hyphen right after a range end is
        // literal. "a-b-c" splits into [a] and [b, -, c], which is the range a-b plus - and c.
        k = k + 3;
      }
      std::vector<std::string> last(pat.begin() + static_cast<long>(std::min(chunk_start, j)), pat.begin() + static_cast<long>(j));
      if (!last.empty()) {
        chunks.push_back(std::move(last));
      } else {
        // An empty last chunk means the set ended in a hyphen, which joins the previous chunk as a
        // literal member: "[a-]" becomes "a\-".
        chunks.back().push_back("-");
      }
      // Drop empty ranges such as z-a.
      for (std::size_t k2 = chunks.size() - 1; k2 > 0; --k2) {
        if (chunks[k2 - 1].empty() || chunks[k2].empty()) continue;
        // A reversed range is dropped by merging both chunks without its endpoints: [x, z] and [a,
        // y] become [x, y].
        if (code_point(chunks[k2 - 1].back()) > code_point(chunks[k2].front())) {
          chunks[k2 - 1].pop_back();
          chunks[k2 - 1].insert(chunks[k2 - 1].end(), chunks[k2].begin() + 1, chunks[k2].end());
          chunks.erase(chunks.begin() + static_cast<long>(k2));
        }
      }
    }
    i = j + 1;
    std::string members;
    for (std::size_t k2 = 0; k2 < chunks.size(); ++k2) {
      if (k2) members += '-';  // a range between the last of one chunk and the first of the next
      for (const auto& ch : chunks[k2]) members += escape_set_text(ch);
    }
    // With every member gone, the set can match nothing, so it becomes "(?!)". Its negation
    // becomes "." (any single character).
    if (members.empty()) {
      out += negated ? "." : "(?!)";
    } else {
      out += negated ? "[^" : "[";
      out += members;
      out += ']';
    }
  }
  return out;
}

Glob::Glob(std::string_view pattern) : pattern_(pattern), regex_(fnmatch_translate(pattern), DOTALL) {}

bool Glob::matches(std::string_view name) const { return regex_.fullmatch(name).has_value(); }

bool fnmatchcase(std::string_view name, std::string_view pattern) { return Glob(pattern).matches(name); }

}  // namespace pystyle
