/*
 * Turns template source into a flat list of tokens for the parser. The constructor rewrites line
 * breaks once, and then run() calls lex_root until the source is used up. lex_root finds the
 * earliest opener, emits the text before it as Data with whitespace control applied, and hands off
 * to lex_comment, lex_raw or lex_tag. lex_tag calls lex_token for each expression token until the
 * matching end delimiter. The Lexer keeps the position, the line count and cached positions of the
 * next delimiters, all of which only move forward; tokenize is the single entry point.
 */
#include "jinja/lexer.hpp"

#include <algorithm>
#include <cstring>

#include "jinja/bigint.hpp"
#include "jinja/text.hpp"

namespace jinja::lex {
namespace {

// The six ASCII whitespace bytes; any byte at or above 0x80 counts as a name character below, so
// multi-byte UTF-8 letters lex as part of a Name.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops every trailing whitespace byte, newlines included; this is what a `-` marker does to the
// text before or inside a tag.
std::string rstrip_all(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

class Lexer {
 public:
  // A `\r\n` pair and a lone `\r` each become one `\n`, so "a\r\nb\r" becomes "a\nb\n" and then
  // "a\nb" when the trailing newline is not kept. Only one trailing newline is ever dropped.
  Lexer(std::string_view source, const EnvironmentOptions& options) : options_(options) {
    // Line breaks of every kind become the newline sequence; the last one goes unless kept.
    source_.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        source_ += '\n';
      } else {
        source_ += source[i];
      }
    }
    if (!options_.keep_trailing_newline && !source_.empty() && source_.back() == '\n') source_.pop_back();
  }

  // Each lex_root call moves pos_ forward, so the loop ends. The tokens are moved out, so a Lexer
  // is used for a single run.
  std::vector<Token> run() {
    while (pos_ < source_.size()) lex_root();
    push(TokenType::Eof, "");
    return std::move(tokens_);
  }

 private:
  enum class Kind { Variable, Block, Comment, LineStatement, LineComment };

  // Tokens take the current line_, so count_lines must cover everything consumed before a push.
  void push(TokenType type, std::string value) { tokens_.push_back(Token{type, std::move(value), line_}); }

  // Counts the newlines in [from, to); callers count each consumed span once, which keeps line_ in
  // step with pos_.
  void count_lines(std::size_t from, std::size_t to) {
    line_ += static_cast<int>(std::count(source_.begin() + from, source_.begin() + to, '\n'));
  }

  // Empty text produces no token. Line counting is done on source_, so rewriting `\n` to the
  // newline sequence (for example "a\nb" to "a\r\nb") does not affect line numbers.
  void push_data(std::string text) {
    if (text.empty()) return;
    std::string normalized;
    if (options_.newline_sequence != "\n") {
      for (char c : text) {
        if (c == '\n') normalized += options_.newline_sequence;
        else normalized += c;
      }
    } else {
      normalized = std::move(text);
    }
    push(TokenType::Data, std::move(normalized));
  }

  // An empty delimiter never matches.
  bool starts_at(std::size_t p, const std::string& s) const {
    return !s.empty() && source_.compare(p, s.size(), s) == 0;
  }

  // A `{% raw %}` opener at `p` (which starts the block delimiter); returns its end.
  std::size_t match_raw(std::size_t p, const std::string& keyword) const {
    std::size_t i = p + options_.block_start_string.size();
    if (i < source_.size() && (source_[i] == '-' || source_[i] == '+')) ++i;
    while (i < source_.size() && is_space(source_[i])) ++i;
    if (source_.compare(i, keyword.size(), keyword) != 0) return std::string::npos;
    i += keyword.size();
    if (i < source_.size() && is_name_char(source_[i])) return std::string::npos;
    while (i < source_.size() && is_space(source_[i])) ++i;
    if (i < source_.size() && (source_[i] == '-' || source_[i] == '+')) ++i;
    if (!starts_at(i, options_.block_end_string)) return std::string::npos;
    return i + options_.block_end_string.size();
  }

  // Where `delim` next occurs at or after pos_. Positions only move forward, so an
  // occurrence found earlier stays valid until pos_ passes it: without this, a template
  // of many tags and no comments would search the whole rest of the source at every tag.
  std::size_t next_occurrence(const std::string& delim, std::size_t& cached) const {
    // kUnsearched means this delimiter has not been looked for yet, while a cached npos means none
    // is left. Either way a stored value stays correct as long as it is not behind pos_.
    if (cached == kUnsearched || (cached != std::string::npos && cached < pos_)) cached = source_.find(delim, pos_);
    return cached;
  }

  // The next line statement prefix at or after pos_ that starts a line, after blanks only.
  std::size_t next_line_statement() {
    const std::string& prefix = options_.line_statement_prefix;
    std::size_t& cached = next_line_statement_;
    if (cached != kUnsearched && (cached == std::string::npos || cached >= pos_)) return cached;
    for (std::size_t p = source_.find(prefix, pos_); p != std::string::npos; p = source_.find(prefix, p + 1)) {
      std::size_t b = p;
      while (b > 0 && (source_[b - 1] == ' ' || source_[b - 1] == '\t')) --b;
      if (b == 0 || source_[b - 1] == '\n') return cached = p;
    }
    return cached = std::string::npos;
  }

  void lex_root() {
    // Earliest opener; at one position the longest delimiter wins.
    std::size_t best = std::string::npos;
    Kind kind = Kind::Variable;
    std::size_t best_len = 0;
    // Strict comparisons mean that when two candidates have the same position and length, the one
    // considered first wins (comment, block, variable, line comment, line statement). For example,
    // block start `<%` and variable start `<%=` both at one spot give a variable.
    auto consider = [&](std::size_t p, std::size_t length, Kind k) {
      if (p == std::string::npos) return;
      if (p < best || (p == best && length > best_len)) {
        best = p;
        kind = k;
        best_len = length;
      }
    };
    auto consider_delimiter = [&](const std::string& delim, std::size_t& cached, Kind k) {
      if (!delim.empty()) consider(next_occurrence(delim, cached), delim.size(), k);
    };
    consider_delimiter(options_.comment_start_string, next_comment_, Kind::Comment);
    consider_delimiter(options_.block_start_string, next_block_, Kind::Block);
    consider_delimiter(options_.variable_start_string, next_variable_, Kind::Variable);
    consider_delimiter(options_.line_comment_prefix, next_line_comment_, Kind::LineComment);
    if (!options_.line_statement_prefix.empty())
      consider(next_line_statement(), options_.line_statement_prefix.size(), Kind::LineStatement);
    // With no opener left, the rest of the source is one Data token.
    if (best == std::string::npos) {
      std::string text = source_.substr(pos_);
      count_lines(pos_, source_.size());
      push_data(std::move(text));
      pos_ = source_.size();
      return;
    }
    // A line comment stops at its newline but leaves it in place, so the newline becomes part of
    // the next Data.
    if (kind == Kind::LineComment || kind == Kind::LineStatement) {
      // Blanks before the prefix on its line go with it.
      std::size_t b = best;
      while (b > pos_ && (source_[b - 1] == ' ' || source_[b - 1] == '\t')) --b;
      count_lines(pos_, b);
      push_data(source_.substr(pos_, b - pos_));
      pos_ = best + best_len;
      if (kind == Kind::LineComment) {
        std::size_t nl = source_.find('\n', pos_);
        pos_ = nl == std::string::npos ? source_.size() : nl;
      } else {
        lex_tag(kind);
      }
      return;
    }
    std::string text = source_.substr(pos_, best - pos_);
    bool line_starting = pos_ == 0 || source_[pos_ - 1] == '\n';
    std::size_t after = best + best_len;
    char marker = after < source_.size() ? source_[after] : '\0';
    // A `-` right after the opener strips all whitespace before the tag, including several blank
    // lines.
    if (marker == '-') {
      text = rstrip_all(text);
    } else if (marker != '+' && options_.lstrip_blocks && kind != Kind::Variable) {
      std::size_t nl = text.rfind('\n');
      std::size_t l_pos = nl == std::string::npos ? 0 : nl + 1;
      if (l_pos > 0 || line_starting) {
        bool blank = l_pos < text.size() &&
                     std::all_of(text.begin() + static_cast<std::ptrdiff_t>(l_pos), text.end(), is_space);
        if (blank) text.resize(l_pos);
      }
    }
    // Lines are counted up to the opener before the raw check, so lex_raw records the line of the
    // `{% raw %}` tag.
    count_lines(pos_, best);
    // The raw check comes after stripping, so `{%- raw %}` has already trimmed the data before it.
    if (kind == Kind::Block) {
      std::size_t raw_end = match_raw(best, "raw");
      if (raw_end != std::string::npos) {
        push_data(std::move(text));
        lex_raw(best, raw_end);
        return;
      }
    }
    push_data(std::move(text));
    pos_ = after;
    // Skips past the opener and its whitespace marker, if any.
    if (marker == '-' || marker == '+') ++pos_;
    if (kind == Kind::Comment) {
      lex_comment();
    } else {
      lex_tag(kind);
    }
  }

  // Every block opener after the body is tried as `endraw`, and any that is not skips ahead by one
  // byte. Running out of openers reports the line where raw began.
  void lex_raw(std::size_t open_at, std::size_t body_start) {
    int start_line = line_;
    std::size_t search = body_start;
    while (true) {
      std::size_t p = source_.find(options_.block_start_string, search);
      if (p == std::string::npos) {
        throw TemplateSyntaxError("Missing end of raw directive", start_line);
      }
      std::size_t end = match_raw(p, "endraw");
      if (end == std::string::npos) {
        search = p + 1;
        continue;
      }
      std::string body = source_.substr(body_start, p - body_start);
      // `{%- raw %}` strips before the tag (done by the caller); `{% raw -%}` strips after it.
      std::size_t open_close = body_start - options_.block_end_string.size();
      if (open_close > 0 && source_[open_close - 1] == '-') {
        std::size_t i = 0;
        while (i < body.size() && is_space(body[i])) ++i;
        body.erase(0, i);
      }
      std::size_t marker_at = p + options_.block_start_string.size();
      // A `-` right after the endraw tag's opener (`{%- endraw`) strips the end of the body.
      if (marker_at < source_.size() && source_[marker_at] == '-') body = rstrip_all(body);
      (void)open_at;
      count_lines(body_start, p);
      push_data(std::move(body));
      count_lines(p, end);
      pos_ = end;
      // The byte before endraw's end delimiter is its marker, so `-%}` strips the following
      // whitespace, and otherwise trim_blocks may take one newline.
      after_tag_end(source_[end - options_.block_end_string.size() - 1], true);
      return;
    }
  }

  // Only spaces, tabs and `\r` may come between the position and the newline or the end of the
  // source.
  bool line_end_follows(std::size_t p) const {
    while (p < source_.size() && (source_[p] == ' ' || source_[p] == '\t' || source_[p] == '\r')) ++p;
    return p >= source_.size() || source_[p] == '\n';
  }

  // After a block or comment end: `-` strips following whitespace, trim_blocks one newline.
  void after_tag_end(char marker, bool is_block_like) {
    if (marker == '-') {
      std::size_t start = pos_;
      while (pos_ < source_.size() && is_space(source_[pos_])) ++pos_;
      count_lines(start, pos_);
    } else if (marker != '+' && is_block_like && options_.trim_blocks && pos_ < source_.size() &&
               source_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }

  // Comments do not nest: the first end string closes the comment. The byte just before it is
  // checked for a `-` marker, and trim_blocks applies as it does after a block.
  void lex_comment() {
    const std::string& end = options_.comment_end_string;
    std::size_t p = source_.find(end, pos_);
    if (p == std::string::npos) throw TemplateSyntaxError("Missing end of comment tag", line_);
    char marker = p > pos_ ? source_[p - 1] : '\0';
    count_lines(pos_, p);
    pos_ = p + end.size();
    after_tag_end(marker == '-' ? '-' : '\0', true);
  }

  // A line statement is lexed as a block that ends at the newline rather than at an end delimiter.
  // balance is a stack of open brackets, and the end delimiter is recognised only when the stack
  // is empty. In `{{ {'a': {}} }}` the inner `}}` closes two brackets, and only the final ` }}`
  // ends the tag.
  void lex_tag(Kind kind) {
    bool line_statement = kind == Kind::LineStatement;
    if (line_statement) kind = Kind::Block;
    const std::string& end = kind == Kind::Block ? options_.block_end_string : options_.variable_end_string;
    push(kind == Kind::Block ? TokenType::BlockBegin : TokenType::VariableBegin, "");
    std::vector<char> balance;
    while (true) {
      std::size_t start = pos_;
      while (pos_ < source_.size() && is_space(source_[pos_]) && !(line_statement && source_[pos_] == '\n')) ++pos_;
      count_lines(start, pos_);
      // With no bracket open, the end of the line or source ends a line statement. A trailing `:`
      // followed only by blanks is allowed before it.
      if (line_statement && balance.empty() &&
          (pos_ >= source_.size() || source_[pos_] == '\n' ||
           (source_[pos_] == ':' && line_end_follows(pos_ + 1)))) {
        // The line ends the statement; a Python-style colon before it is allowed.
        if (pos_ < source_.size() && source_[pos_] == ':') ++pos_;
        while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
        push(TokenType::BlockEnd, "");
        if (pos_ < source_.size()) {
          ++pos_;
          ++line_;
        }
        return;
      }
      // Inside open brackets, a newline in a line statement is just whitespace, so the statement
      // can continue on the next line.
      if (line_statement && pos_ < source_.size() && source_[pos_] == '\n') {
        ++pos_;
        ++line_;
        continue;
      }
      // Reaching the end of the source here means the end delimiter never came; a line statement
      // only gets here if a bracket is still open.
      if (pos_ >= source_.size()) {
        throw TemplateSyntaxError(kind == Kind::Block ? "Unexpected end of template. Jinja was looking for the following tags: "
                                                        "'end of statement block'."
                                                      : "unexpected end of template, expected 'end of print statement'.",
                                  line_);
      }
      if (balance.empty()) {
        char marker = source_[pos_];
        // `-` or `+` counts as a marker only when the end delimiter follows it immediately;
        // otherwise it is lexed as an operator.
        if ((marker == '-' || marker == '+') && starts_at(pos_ + 1, end)) {
          push(kind == Kind::Block ? TokenType::BlockEnd : TokenType::VariableEnd, "");
          pos_ += 1 + end.size();
          after_tag_end(marker, kind == Kind::Block);
          return;
        }
        if (starts_at(pos_, end)) {
          push(kind == Kind::Block ? TokenType::BlockEnd : TokenType::VariableEnd, "");
          pos_ += end.size();
          after_tag_end('\0', kind == Kind::Block);
          return;
        }
      }
      lex_token(balance);
    }
  }

  // Digits are tried before names, so a name never starts with a digit, and keywords come out as
  // plain Name tokens.
  void lex_token(std::vector<char>& balance) {
    char c = source_[pos_];
    if (is_digit(c)) {
      lex_number();
      return;
    }
    if (is_name_start(c)) {
      std::size_t start = pos_;
      while (pos_ < source_.size() && is_name_char(source_[pos_])) ++pos_;
      push(TokenType::Name, source_.substr(start, pos_ - start));
      return;
    }
    if (c == '\'' || c == '"') {
      lex_string(c);
      return;
    }
    // Two-character operators are tried first, so `//` is not read as two `/`. A lone `!` is not
    // in either list and is an error.
    static const char* const two_char[] = {"//", "**", "==", "!=", "<=", ">="};
    for (const char* op : two_char) {
      if (source_.compare(pos_, 2, op) == 0) {
        push(TokenType::Operator, op);
        pos_ += 2;
        return;
      }
    }
    if (std::strchr("+-/*%~[](){}<>=.:|,;", c) != nullptr) {
      if (c == '(' || c == '[' || c == '{') {
        balance.push_back(c);
      } else if (c == ')' || c == ']' || c == '}') {
        // Closing brackets must match the most recent open one. `(]` is refused, and the message
        // names the bracket that was expected.
        char expected = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (balance.empty()) throw TemplateSyntaxError(std::string("unexpected '") + c + "'", line_);
        if (balance.back() != expected) {
          char open_close = balance.back() == '(' ? ')' : balance.back() == '[' ? ']' : '}';
          throw TemplateSyntaxError(std::string("unexpected '") + c + "', expected '" + open_close + "'", line_);
        }
        balance.pop_back();
      }
      push(TokenType::Operator, std::string(1, c));
      ++pos_;
      return;
    }
    // The position in the message is a byte offset into the normalized source.
    throw TemplateSyntaxError("unexpected char " + text::string_repr(std::string(1, c)) + " at " + std::to_string(pos_),
                              line_);
  }

  // Length of `(\d+_)*\d+` at `p`: digits, single underscores between them.
  std::size_t decimal_digits(std::size_t p) const {
    std::size_t i = p;
    if (i >= source_.size() || !is_digit(source_[i])) return 0;
    while (i < source_.size() && is_digit(source_[i])) ++i;
    while (i + 1 < source_.size() && source_[i] == '_' && is_digit(source_[i + 1])) {
      ++i;
      while (i < source_.size() && is_digit(source_[i])) ++i;
    }
    return i - p;
  }

  // Numbers as the host writes them, matched as Jinja2 matches them: a float (digits with
  // a fraction, an exponent or both) is tried first, then an integer in binary, octal,
  // hexadecimal or decimal (without leading zeros). What does not match ends the number,
  // so `0b2` is `0` followed by the name `b2`, and `09` is `0` followed by `9`.
  void lex_number() {
    const std::size_t start = pos_;
    // Right after a `.`, no float is read, so `a.0.1` is the integer 0, a `.`, and the integer 1,
    // not a float 0.1.
    const bool after_dot = start > 0 && source_[start - 1] == '.';
    if (std::size_t end = match_float(start); end != 0 && !after_dot) {
      push_number(TokenType::Float, start, end, parse_float(start, end));
      return;
    }
    std::size_t end = start;
    int base = 10;
    std::size_t digits_at = start;
    char marker = start + 1 < source_.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(source_[start + 1]))) : '\0';
    // An underscore may follow the prefix or separate digits, so "0b1_01" is 5. A prefix with no
    // valid digit after it, as in "0x", falls back to the decimal `0`, and the `x...` that follows
    // is lexed as a name.
    if (source_[start] == '0' && (marker == 'b' || marker == 'o' || marker == 'x')) {
      base = marker == 'b' ? 2 : marker == 'o' ? 8 : 16;
      auto in_base = [&](char c) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c < '0' + base;
      };
      std::size_t i = start + 2;
      while (true) {
        std::size_t j = i;
        if (j < source_.size() && source_[j] == '_') ++j;
        if (j >= source_.size() || !in_base(source_[j])) break;
        i = j + 1;
      }
      if (i > start + 2) {
        end = i;
        digits_at = start + 2;
      } else {
        base = 10;
      }
    }
    // A leading zero admits only further zeros: "007" is the token "00" followed by "7".
    if (end == start) {
      // [1-9](_?\d)* or 0(_?0)*
      char first = source_[start];
      end = start + 1;
      while (true) {
        std::size_t j = end;
        if (j < source_.size() && source_[j] == '_') ++j;
        if (j >= source_.size() || !(first == '0' ? source_[j] == '0' : is_digit(source_[j]))) break;
        end = j + 1;
      }
    }
    // digits_at skips the base prefix, and underscores are dropped before parsing.
    std::string digits;
    for (std::size_t i = digits_at; i < end; ++i)
      if (source_[i] != '_') digits += source_[i];
    // The host refuses to read more than 4300 decimal digits as one integer.
    if (base == 10 && digits.size() > 4300)
      throw ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(digits.size()) + " digits; use sys.set_int_max_str_digits() to increase the limit");
    // Each digit carries at most 4 bits (hexadecimal), so digits times 4 is an upper bound on the
    // value's size. This is checked before any parsing.
    if (digits.size() * 4 > BigInt::kMaxBits + 64)
      throw OverflowError("integer too large: integers are kept exactly up to " + std::to_string(BigInt::kMaxBits) +
                          " bits");
    push_number(TokenType::Integer, start, end, Value::integer(*BigInt::parse(digits, base)));
  }

  // End of a float literal at `p`, or 0: digits then `.digits` and/or `e[+-]digits`.
  std::size_t match_float(std::size_t p) const {
    std::size_t whole = decimal_digits(p);
    if (whole == 0) return 0;
    std::size_t q = p + whole;
    std::size_t fraction_end = 0;
    if (q < source_.size() && source_[q] == '.')
      if (std::size_t fraction = decimal_digits(q + 1)) fraction_end = q + 1 + fraction;
    auto exponent_end = [&](std::size_t at) -> std::size_t {
      if (at >= source_.size() || (source_[at] != 'e' && source_[at] != 'E')) return 0;
      std::size_t i = at + 1;
      if (i < source_.size() && (source_[i] == '+' || source_[i] == '-')) ++i;
      std::size_t digits = decimal_digits(i);
      return digits == 0 ? 0 : i + digits;
    };
    if (fraction_end != 0) {
      if (std::size_t e = exponent_end(fraction_end)) return e;
      return fraction_end;
    }
    return exponent_end(q);
  }

  // The host's float() of the literal: out of range it is inf, below it 0.0, as Jinja2 has it.
  Value parse_float(std::size_t start, std::size_t end) const {
    std::string text;
    for (std::size_t i = start; i < end; ++i)
      if (source_[i] != '_') text += source_[i];
    return Value(std::strtod(text.c_str(), nullptr));
  }

  // The token keeps the literal's source text as its value alongside the parsed number, and pos_
  // is moved to the end here, not by callers.
  void push_number(TokenType type, std::size_t start, std::size_t end, Value number) {
    Token t{type, source_.substr(start, end - start), line_};
    t.number = std::move(number);
    tokens_.push_back(std::move(t));
    pos_ = end;
  }


  // The token takes the line where the string opened, while newlines inside it still advance
  // line_. An unterminated string reports the byte offset of its opening quote.
  void lex_string(char quote) {
    int start_line = line_;
    std::size_t quote_at = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= source_.size())
        throw TemplateSyntaxError("unexpected char " + text::string_repr(std::string(1, quote)) + " at " +
                                      std::to_string(quote_at),
                                  start_line);
      char c = source_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= source_.size()) throw TemplateSyntaxError("unexpected end of string", start_line);
      char e = source_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '0': out += '\0'; break;
        // A backslash-newline is a line continuation: both bytes are dropped, and only the line
        // count changes.
        case '\n': ++line_; break;
        case 'x':
        case 'u':
        case 'U': {
          std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (pos_ + width > source_.size()) throw TemplateSyntaxError("truncated \\" + std::string(1, e) + " escape", start_line);
          std::string hex = source_.substr(pos_, width);
          if (!std::all_of(hex.begin(), hex.end(), [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); }))
            throw TemplateSyntaxError("truncated \\" + std::string(1, e) + " escape", start_line);
          text::append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
          pos_ += width;
          break;
        }
        // An unknown escape is kept as written, so "\d" stays a backslash followed by `d`.
        default:
          out += '\\';
          out += e;
      }
    }
    Token t{TokenType::String, std::move(out), start_line};
    tokens_.push_back(std::move(t));
  }

  // One below npos cannot be a real position in source_, so it can safely stand for "not searched
  // yet".
  static constexpr std::size_t kUnsearched = std::string::npos - 1;

  // The options are held by reference, so they must outlive the Lexer; tokenize keeps the Lexer
  // within a single call.
  const EnvironmentOptions& options_;
  std::string source_;
  std::size_t pos_ = 0;
  // The cached next position of each delimiter, as used by next_occurrence and
  // next_line_statement.
  std::size_t next_comment_ = kUnsearched;
  std::size_t next_block_ = kUnsearched;
  std::size_t next_variable_ = kUnsearched;
  std::size_t next_line_comment_ = kUnsearched;
  std::size_t next_line_statement_ = kUnsearched;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

// May throw TemplateSyntaxError, ValueError for a decimal literal over 4300 digits, or
// OverflowError for an integer that is too large.
std::vector<Token> tokenize(std::string_view source, const EnvironmentOptions& options) {
  return Lexer(source, options).run();
}

// Structural and literal tokens get a fixed name, while names and operators show their own text.
std::string describe(const Token& token) {
  switch (token.type) {
    case TokenType::Eof: return "end of template";
    case TokenType::BlockBegin: return "begin of statement block";
    case TokenType::BlockEnd: return "end of statement block";
    case TokenType::VariableBegin: return "begin of print statement";
    case TokenType::VariableEnd: return "end of print statement";
    case TokenType::Data: return "template data / text";
    case TokenType::String: return "string";
    case TokenType::Integer: return "integer";
    case TokenType::Float: return "float";
    default: return token.value;
  }
}

// The string's repr, quotes and escapes included.
std::string quoted(const std::string& text) { return text::string_repr(text); }

}  // namespace jinja::lex
