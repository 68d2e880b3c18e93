// Wraps PCRE2 so that patterns behave like the host's re module. The Regex constructor rewrites
// the pattern where the two syntaxes differ, compiles it in UTF mode with options from the flags,
// and keeps the code, group count and group names in a shared CompiledRegex that it hands to every
// Match. run is the single matching path: it turns PCRE2's output vector into offsets, with npos
// marking unset groups. finditer, findall, sub and split all go through for_each_match, which
// steps over empty matches the way the host does, and Match::expand reads replacement templates.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pystyle/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pystyle/repr.hpp"
#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace detail {

// Owns the compiled code and frees it in the destructor. Copying is deleted so the code is freed
// only once; sharing goes through a shared_ptr instead.
struct CompiledRegex {
  std::string pattern;
  unsigned flags = 0;
  pcre2_code* code = nullptr;
  // Count of capturing groups. Offset vectors hold 2 * (group_count + 1) entries, with pair 0
  // being the whole match.
  std::size_t group_count = 0;
  std::vector<std::pair<std::string, std::size_t>> names;  // in pattern order

  CompiledRegex() = default;
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex() { pcre2_code_free(code); }
};

}  // namespace detail

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The members of the host's \s class (str.isspace) for use inside a character class. PCRE2's
// own \s differs: it leaves out U+001C-U+001F and takes in U+180E.
const std::string& space_class_members() {
  // Built once, on first use, from detail::space_ranges. Each range is written as
  // \x{first}-\x{last}, or as a single \x{first} when both ends agree.
  static const std::string members = [] {
    std::string out;
    const auto code = [](char32_t cp) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(cp));
      return std::string(buffer);
    };
    for (std::size_t i = 0; i < detail::space_ranges_size; ++i) {
      const auto& range = detail::space_ranges[i];
      out += code(range.first);
      if (range.last != range.first) out += "-" + code(range.last);
    }
    return out;
  }();
  return members;
}

// Rewrites the host's pattern syntax where PCRE2 reads it differently.
std::string translate(std::string_view pattern, bool unicode) {
  std::string out;
  out.reserve(pattern.size() + 8);
  // Tracks whether the scan is inside a [...] class, because \Z, \S and ']' are handled
  // differently there.
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Escapes are consumed two characters at a time, so an escaped ']' or '[' never changes
    // in_class.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == 'Z' && !in_class) {
        out += "\\z";  // the host's \Z is the very end of the text
        ++i;
        continue;
      }
      // \s becomes the host's space set: bare members inside a class and a bracketed class outside
      // one. \S is rewritten only outside a class; inside one it passes through unchanged to
      // PCRE2.
      if (unicode && next == 's') {
        out += in_class ? space_class_members() : "[" + space_class_members() + "]";
        ++i;
        continue;
      }
      if (unicode && next == 'S' && !in_class) {
        out += "[^" + space_class_members() + "]";
        ++i;
        continue;
      }
      const std::size_t digits = next == 'u' ? 4 : next == 'U' ? 8 : 0;
      if (digits && i + 2 + digits <= pattern.size()) {
        bool all_hex = true;
        for (std::size_t k = 0; k < digits; ++k) all_hex &= is_hex(pattern[i + 2 + k]);
        if (all_hex) {
          out += "\\x{";
          out.append(pattern.substr(i + 2, digits));
          out += '}';
          i += 1 + digits;
          continue;
        }
      }
      out += c;
      out += next;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    // A leading '^' and then a ']' are copied right away so that this ']' does not close the
    // class; "[]a]" stays a single class.
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    // "{,3}" is written as "{0" here, and the remaining ",3}" is copied on later turns, giving
    // "{0,3}". Without digits followed by '}', the text is left unchanged.
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == ',') {
      // {,n} means {0,n} to the host.
      std::size_t k = i + 2;
      while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') ++k;
      if (k > i + 2 && k < pattern.size() && pattern[k] == '}') {
        out += "{0";
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Falls back to a numeric message when PCRE2 has no text for the code.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  return length < 0 ? "unknown error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
}

// Match data sized from the pattern, so the output vector has room for every group. It is freed
// when run returns, and one is made per call.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// A group that did not take part adds nothing, so the template gets an empty string in its place.
void append_group(std::string& out, const Match& m, std::size_t index) {
  if (auto text = m.group_if_matched(index)) out += *text;
}

}  // namespace

RegexError::RegexError(const std::string& message, std::string pattern, std::optional<std::size_t> position)
    : std::invalid_argument(message), pattern_(std::move(pattern)), position_(position) {}

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto compiled = std::make_shared<detail::CompiledRegex>();
  compiled->pattern = std::string(pattern);
  compiled->flags = flags;
  // UTF mode is always on, and PCRE2_MATCH_INVALID_UTF lets subjects with invalid UTF-8 be
  // searched instead of raising an error. Unicode properties apply unless the ASCII flag is set.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (!(flags & ASCII)) options |= PCRE2_UCP;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & VERBOSE) options |= PCRE2_EXTENDED;
  // The \s and \S rewrites happen only in Unicode mode; with ASCII set, PCRE2's own classes are
  // used.
  const std::string translated = translate(pattern, !(flags & ASCII));
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // Only LF counts as a newline for ^, $ and dot, whatever PCRE2's build default is.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                                 &offset, context);
  pcre2_compile_context_free(context);
  if (!compiled->code) {
    // The position is PCRE2's offset into the translated pattern.
    throw RegexError(pcre2_message(error) + " at position " + std::to_string(offset) + " in pattern " + repr(pattern),
                     std::string(pattern), offset);
  }
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if unavailable
  uint32_t capture_count = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  compiled->group_count = capture_count;
  uint32_t name_count = 0;
  uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMETABLE, &table);
  // Each name-table entry is a two-byte big-endian group number followed by the zero-terminated
  // name, and entries sit entry_size bytes apart.
  for (uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + i * entry_size;
    const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    compiled->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  // PCRE2 orders the name table by name, so sorting by group number restores pattern order for
  // groupdict.
  std::sort(compiled->names.begin(), compiled->names.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  compiled_ = std::move(compiled);
}

const std::string& Regex::pattern() const { return compiled_->pattern; }
unsigned Regex::flags() const { return compiled_->flags; }
std::size_t Regex::group_count() const { return compiled_->group_count; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  for (const auto& [group_name, number] : compiled_->names) {
    if (group_name == name) return number;
  }
  return std::nullopt;
}

// A start past the end of the text gives no match instead of a PCRE2 error.
std::optional<Match> Regex::run(std::string_view text, std::size_t pos, unsigned options) const {
  if (pos > text.size()) return std::nullopt;
  MatchData match_data(compiled_->code);
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, options,
                             match_data.data, nullptr);
  // A partial result counts as no match; any other negative code throws.
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::nullopt;
  if (rc < 0) throw RegexError("matching failed: " + pcre2_message(rc), compiled_->pattern, std::nullopt);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data.data);
  std::vector<std::size_t> offsets(2 * (compiled_->group_count + 1), std::string_view::npos);
  // rc is one more than the highest group that was set, so later pairs stay npos. An rc of 0 means
  // the vector was too small and is treated as the whole match only. Unset pairs within range are
  // skipped too.
  const std::size_t filled = std::min<std::size_t>(static_cast<std::size_t>(rc == 0 ? 1 : rc), compiled_->group_count + 1);
  for (std::size_t i = 0; i < filled; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    offsets[2 * i] = ovector[2 * i];
    offsets[2 * i + 1] = ovector[2 * i + 1];
  }
  return Match(compiled_, text, std::move(offsets));
}

// match anchors at pos; fullmatch also requires the match to end at the end of the text.
std::optional<Match> Regex::match(std::string_view text, std::size_t pos) const {
  return run(text, pos, PCRE2_ANCHORED);
}
std::optional<Match> Regex::fullmatch(std::string_view text, std::size_t pos) const {
  return run(text, pos, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}
std::optional<Match> Regex::search(std::string_view text, std::size_t pos) const { return run(text, pos, 0); }

// A limit of 0 means no limit. For example, 'x*' over "ab" finds an empty match at 0, fails the
// non-empty retry, steps one code point and finds an empty match at 1, does the same again at 2,
// and then stops at the end, for three empty matches.
template <class Visit>
void Regex::for_each_match(std::string_view text, std::size_t limit, Visit visit) const {
  std::size_t pos = 0;
  std::size_t found = 0;
  bool last_was_empty = false;
  while (pos <= text.size() && (limit == 0 || found < limit)) {
    std::optional<Match> m;
    if (last_was_empty) {
      // After an empty match, first try a non-empty match at the same place, then move on
      // by one character.
      m = run(text, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= text.size()) break;
        std::size_t next = pos;
        // Steps over one whole UTF-8 sequence, so the next search never starts inside a character.
        detail::decode_utf8(text, next);
        m = run(text, next, 0);
      }
    } else {
      m = run(text, pos, 0);
    }
    if (!m) break;
    ++found;
    last_was_empty = m->start() == m->end();
    pos = m->end();
    visit(*m);
  }
}

std::vector<Match> Regex::finditer(std::string_view text) const {
  std::vector<Match> out;
  for_each_match(text, 0, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view text) const {
  std::vector<std::string> out;
  // When the pattern has groups, findall reports only group 1, and an unmatched group gives an
  // empty string.
  const std::size_t group = compiled_->group_count >= 1 ? 1 : 0;
  for_each_match(text, 0, [&](const Match& m) { out.emplace_back(m.group(group)); });
  return out;
}

// Gives one row per match with groups 1 to group_count; unmatched groups are empty strings.
std::vector<std::vector<std::string>> Regex::findall_groups(std::string_view text) const {
  std::vector<std::vector<std::string>> out;
  for_each_match(text, 0, [&](const Match& m) {
    std::vector<std::string> row;
    for (std::size_t i = 1; i <= compiled_->group_count; ++i) row.emplace_back(m.group(i));
    out.push_back(std::move(row));
  });
  return out;
}

// A count of 0 replaces every match. Text between matches and after the last match is copied
// unchanged.
std::string Regex::sub(const std::function<std::string(const Match&)>& replacement, std::string_view text,
                       std::size_t count) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for_each_match(text, count, [&](const Match& m) {
    out.append(text.substr(copied, m.start() - copied));
    out += replacement(m);
    copied = m.end();
  });
  out.append(text.substr(copied));
  return out;
}

std::string Regex::sub(std::string_view replacement_template, std::string_view text, std::size_t count) const {
  // Check the template once, before any match, as the host does.
  const Match probe(compiled_, std::string_view(), std::vector<std::size_t>(2 * (compiled_->group_count + 1), std::string_view::npos));
  (void)probe.expand(replacement_template);
  return sub([&](const Match& m) { return m.expand(replacement_template); }, text, count);
}

// Each match adds the text before it and then every group, with nullopt for groups that did not
// take part; splitting "a1b" on '(\d)' gives a, 1, b. The text after the last match is always
// added.
std::vector<std::optional<std::string>> Regex::split(std::string_view text, std::size_t maxsplit) const {
  std::vector<std::optional<std::string>> out;
  std::size_t copied = 0;
  for_each_match(text, maxsplit, [&](const Match& m) {
    out.emplace_back(std::string(text.substr(copied, m.start() - copied)));
    for (std::size_t i = 1; i <= compiled_->group_count; ++i) {
      auto group = m.group_if_matched(i);
      out.emplace_back(group ? std::optional<std::string>(std::string(*group)) : std::nullopt);
    }
    copied = m.end();
  });
  out.emplace_back(std::string(text.substr(copied)));
  return out;
}

std::size_t Match::group_count() const { return regex_->group_count; }

// Throws std::out_of_range for a name the pattern does not define.
std::size_t Match::index_of(std::string_view name) const {
  for (const auto& [group_name, number] : regex_->names) {
    if (group_name == name) return number;
  }
  throw std::out_of_range("no such group: " + std::string(name));
}

// Index 0 is the whole match. Unset groups hold npos and give nullopt, which tells "did not match"
// apart from "matched empty".
std::optional<std::string_view> Match::group_if_matched(std::size_t index) const {
  if (index > regex_->group_count) throw std::out_of_range("no such group: " + std::to_string(index));
  const std::size_t first = offsets_[2 * index];
  if (first == std::string_view::npos) return std::nullopt;
  return subject_.substr(first, offsets_[2 * index + 1] - first);
}

std::optional<std::string_view> Match::group_if_matched(std::string_view name) const {
  return group_if_matched(index_of(name));
}

std::string_view Match::group(std::size_t index) const { return group_if_matched(index).value_or(std::string_view()); }
std::string_view Match::group(std::string_view name) const { return group(index_of(name)); }

std::vector<std::optional<std::string>> Match::groups() const {
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 1; i <= regex_->group_count; ++i) {
    auto group = group_if_matched(i);
    out.emplace_back(group ? std::optional<std::string>(std::string(*group)) : std::nullopt);
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, number] : regex_->names) {
    auto group = group_if_matched(number);
    out.emplace_back(name, group ? std::optional<std::string>(std::string(*group)) : std::nullopt);
  }
  return out;
}

// Returns npos for a group that did not take part.
std::size_t Match::start(std::size_t index) const {
  if (index > regex_->group_count) throw std::out_of_range("no such group: " + std::to_string(index));
  return offsets_[2 * index];
}

std::size_t Match::end(std::size_t index) const {
  if (index > regex_->group_count) throw std::out_of_range("no such group: " + std::to_string(index));
  return offsets_[2 * index + 1];
}

// Reads the template left to right. It handles \g<name> or \g<number>, \1 to \99 with at most two
// digits, and the known one-character escapes. Any other non-letter escape is kept as a backslash
// plus the character, and letter escapes throw.
std::string Match::expand(std::string_view tpl) const {
  const auto fail = [&](const std::string& message, std::size_t at) -> RegexError {
    return RegexError(message + " at position " + std::to_string(at), std::string(tpl), at);
  };
  const auto group_number = [&](std::size_t number, std::size_t at) {
    if (number > regex_->group_count) throw fail("invalid group reference " + std::to_string(number), at);
    return number;
  };
  std::string out;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const char c = tpl[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= tpl.size()) throw fail("bad escape (end of pattern)", i);
    const char next = tpl[i + 1];
    if (next == 'g') {
      const std::size_t close = tpl.find('>', i + 2);
      // \g must be followed by '<'. Positions in these errors are offsets into the template.
      if (i + 2 >= tpl.size() || tpl[i + 2] != '<') throw fail("missing <", i + 2);
      if (close == std::string_view::npos) throw fail("missing >, unterminated name", i + 3);
      const std::string_view name = tpl.substr(i + 3, close - i - 3);
      if (name.empty()) throw fail("missing group name", i + 3);
      std::size_t number = 0;
      if (name.find_first_not_of("0123456789") == std::string_view::npos) {
        number = group_number(std::stoul(std::string(name)), i + 3);
      } else {
        bool found = false;
        for (const auto& [group_name, group_index] : regex_->names) {
          if (group_name == name) {
            number = group_index;
            found = true;
          }
        }
        // An unknown name throws std::out_of_range rather than RegexError.
        if (!found) throw std::out_of_range("unknown group name " + repr(name));
      }
      append_group(out, *this, number);
      i = close;
      continue;
    }
    if (next >= '1' && next <= '9') {
      std::size_t number = static_cast<std::size_t>(next - '0');
      std::size_t used = 1;
      // Two digits are read greedily: "\12" means group 12, and it throws when the pattern has
      // fewer groups instead of falling back to group 1.
      if (i + 2 < tpl.size() && tpl[i + 2] >= '0' && tpl[i + 2] <= '9') {
        number = number * 10 + static_cast<std::size_t>(tpl[i + 2] - '0');
        used = 2;
      }
      append_group(out, *this, group_number(number, i + 1));
      i += used;
      continue;
    }
    ++i;
    switch (next) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case '0': out += '\0'; break;
      default:
        // A letter that has no meaning here, such as \q, is rejected.
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
          throw fail(std::string("bad escape \\") + next, i - 1);
        }
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Puts a backslash before each byte found in kSpecial and leaves all other bytes unchanged,
// including non-ASCII ones; "a.b" gives "a\.b".
std::string escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace pystyle
