/*
 * Reads a skill file's front matter, checks the skill's name, and forwards the `skill` namespace's
 * calls to the provider's registered slots. `extract_skill_name` drives the reading.
 * `parse_frontmatter` checks UTF-8, cuts the block out with `extract_frontmatter`, builds it with
 * `FrontmatterLoader` from libyaml events, and requires a mapping. The name is then turned into
 * text and checked by `is_valid_skill_name`. Plain scalars are typed by the patterns and resolvers
 * in the anonymous namespace, so `yes` becomes true and `0x10` becomes 16. The other methods pass
 * their arguments to `implementation` through `run_operation` with SkillOperationError, and
 * `version` builds its sub-namespace once, on first use.
 */
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include <utf8.h>
#include <yaml.h>

#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

using exceptions::SkillOperationError;

namespace {

// Plain scalars resolve as YAML 1.1 does in the host's safe loader.
const pystyle::Regex& bool_pattern() {
  static const pystyle::Regex pattern("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return pattern;
}
const pystyle::Regex& null_pattern() {
  // The empty alternative makes an empty plain value, as in `key:` with nothing after it, resolve
  // to null.
  static const pystyle::Regex pattern("~|null|Null|NULL|");
  return pattern;
}
const pystyle::Regex& int_pattern() {
  // The forms are binary, octal with a leading 0, decimal, hexadecimal, and base 60 such as
  // `1:30`. Underscores are allowed as digit separators and are dropped in `resolve_int`.
  static const pystyle::Regex pattern(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return pattern;
}
const pystyle::Regex& float_pattern() {
  // Every float form needs a dot, so `1` never reaches `resolve_float`. An exponent needs its
  // sign, so `1.0e+3` matches and `1.0e3` stays text.
  static const pystyle::Regex pattern(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return pattern;
}

// Only the true spellings are listed; any other text that `bool_pattern` accepted is one of the
// false ones.
bool is_true_text(std::string_view text) {
  return text == "yes" || text == "Yes" || text == "YES" || text == "true" || text == "True" || text == "TRUE" ||
         text == "on" || text == "On" || text == "ON";
}

// An integer in the host's YAML 1.1 forms; the digits themselves when it does not fit.
Json resolve_int(std::string text) {
  // Underscores go first, so `1_000` reads as 1000, and text kept on overflow is the
  // underscore-free form.
  std::erase(text, '_');
  bool negative = false;
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    start = 1;
  }
  std::string_view digits(text.data() + start, text.size() - start);
  unsigned base = 10;
  if (digits.starts_with("0b")) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  // Base 60 parts are written in decimal digits, hence the factor 10 below, and each colon folds
  // the part so far into `value`. For `1:30`, `value` becomes 0*60+1 = 1, the part restarts, 3 and
  // 0 give 30, and the final fold gives 1*60+30 = 90.
  const bool sexagesimal = digits.find(':') != std::string_view::npos;
  std::uint64_t value = 0;
  std::uint64_t part = 0;
  // Digits that do not fit stay text (the host would keep them as a big integer).
  auto accumulate = [](std::uint64_t& total, std::uint64_t factor, std::uint64_t addend) {
    // Both steps check for overflow, so anything past 2^64-1 returns false and the caller keeps
    // the text.
    return !__builtin_mul_overflow(total, factor, &total) && !__builtin_add_overflow(total, addend, &total);
  };
  for (char c : digits) {
    if (c == ':') {
      if (!accumulate(value, 60, part)) return Json(text);
      part = 0;
      continue;
    }
    // Letters map to 10 and up for hex, so `0x1F` gives 1*16+15 = 31; the patterns admit no
    // letters in the other bases.
    unsigned digit = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
    if (!accumulate(part, sexagesimal ? 10 : base, digit)) return Json(text);
  }
  if (sexagesimal) {
    if (!accumulate(value, 60, part)) return Json(text);
  } else {
    value = part;
  }
  if (negative) {
    // A magnitude of 2^63 is allowed only when negative, where it is the int64 minimum. A larger
    // negative magnitude stays text, while positive values up to 2^64-1 are stored unsigned.
    constexpr std::uint64_t most_negative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (value > most_negative) return Json(text);
    return Json(value == most_negative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value));
  }
  return Json(value);
}

Json resolve_float(std::string text) {
  std::erase(text, '_');
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // After lowercasing, `.inf`, `+.Inf` and `-.INF` all end in `.inf`, and the sign is read from
  // the first character.
  if (lower.ends_with(".inf")) {
    return Json(lower[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (lower == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  // Base 60 floats such as `1:30.5` fold each colon-separated part as value*60+part, giving 1*60 +
  // 30.5 = 90.5. Only the last part carries a fraction.
  if (text.find(':') != std::string::npos) {
    bool negative = text[0] == '-';
    std::string body = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    double value = 0;
    std::size_t begin = 0;
    while (true) {
      std::size_t colon = body.find(':', begin);
      value = value * 60 + std::stod(body.substr(begin, colon - begin));
      if (colon == std::string::npos) break;
      begin = colon + 1;
    }
    return Json(negative ? -value : value);
  }
  // `std::stod` throws on a value outside the double range, such as `1.0e+999`, and
  // `parse_frontmatter` turns that into a format error.
  return Json(std::stod(text));
}

Json resolve_plain_scalar(const std::string& text) {
  // Each test needs a full match, and the four forms do not overlap. So `on` is true, `010` is 8,
  // `1.5` is a double, and text such as `v1` stays a string.
  if (null_pattern().fullmatch(text)) return Json(nullptr);
  if (bool_pattern().fullmatch(text)) return Json(is_true_text(text));
  if (int_pattern().fullmatch(text)) return resolve_int(text);
  if (float_pattern().fullmatch(text)) return resolve_float(text);
  return Json(text);  // dates and everything else stay text
}

// A front matter that is no single plain YAML document: libyaml's report, or our refusal.
class FrontmatterSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Real front matter is a flat mapping or close to it; deeper nesting is refused.
constexpr int kMaxFrontmatterDepth = 64;

// Builds the one document of a front matter from libyaml's events, as the host's safe
// loader builds it. Anchors and aliases are refused, so the result never outgrows the text
// and never refers to itself; the nesting depth is capped, so the reading stack stays
// small. libyaml's scanner and parser keep their own state on the heap and end on every
// input.
class FrontmatterLoader {
 public:
  explicit FrontmatterLoader(std::string_view text) {
    // A failed initialize means libyaml could not set up its state, so it is reported as an
    // allocation failure.
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~FrontmatterLoader() {
    // `has_event_` says whether `event_` holds a parsed event that still owns memory, so that
    // event is freed exactly once.
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  FrontmatterLoader(const FrontmatterLoader&) = delete;
  FrontmatterLoader& operator=(const FrontmatterLoader&) = delete;

  // The document, or null for a text that holds none (empty, or only comments).
  Json load() {
    // Events arrive as stream start, then either stream end (for empty or comment-only text) or
    // document start, followed by the root node's events, document end and stream end.
    next();  // the stream's start
    next();
    if (event_.type == YAML_STREAM_END_EVENT) return Json(nullptr);
    next();  // past the document's start
    // `node` leaves the root's last event current, so the following `next` reaches the document
    // end.
    Json document = node(0);
    next();  // the document's end
    // Any event other than stream end here means a second document follows the first.
    next();
    if (event_.type != YAML_STREAM_END_EVENT) {
      throw FrontmatterSyntaxError("expected a single document in the stream, but found another document");
    }
    return document;
  }

 private:
  void next() {
    if (has_event_) yaml_event_delete(&event_);
    // The flag is cleared before parsing, so a parse that fails and throws leaves no unfilled
    // event for the destructor or a later call to free.
    has_event_ = false;
    if (yaml_parser_parse(&parser_, &event_) == 0) throw FrontmatterSyntaxError(problem());
    has_event_ = true;
  }

  std::string problem() const {
    std::string text;
    if (parser_.context != nullptr) text = std::string(parser_.context) + ", ";
    text += parser_.problem != nullptr ? parser_.problem : "unreadable YAML";
    text += " at line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
            std::to_string(parser_.problem_mark.column + 1);
    return text;
  }

  static void refuse_anchor(const yaml_char_t* anchor) {
    if (anchor != nullptr) throw FrontmatterSyntaxError("anchors and aliases are not supported in front matter");
  }

  // Tags of plain data only: the standard ones that the safe loader builds, and the
  // non-specific "!". Returns the standard tag's kind ("str", "int", ...), empty for none.
  static std::string_view checked_kind(const yaml_char_t* tag_bytes) {
    if (tag_bytes == nullptr) return {};
    const std::string_view tag(reinterpret_cast<const char*>(tag_bytes));
    // Untagged nodes and the non-specific `!` return empty. Any tag outside the listed kinds, such
    // as `tag:yaml.org,2002:binary` or a local `!custom`, is refused.
    if (tag == "!") return {};
    constexpr std::string_view standard = "tag:yaml.org,2002:";
    const std::string_view kind = tag.starts_with(standard) ? tag.substr(standard.size()) : std::string_view();
    if (kind != "str" && kind != "int" && kind != "float" && kind != "bool" && kind != "null" && kind != "map" &&
        kind != "seq" && kind != "timestamp") {
      throw FrontmatterSyntaxError("unsupported tag " + std::string(tag));
    }
    return kind;
  }

  // The node that starts with the current event; on return its last event is current.
  Json node(int depth) {
    // The root is depth 0 and each container's keys, values and items are one level deeper, so at
    // most 65 levels are built before the refusal.
    if (depth > kMaxFrontmatterDepth) throw FrontmatterSyntaxError("front matter nested too deeply");
    switch (event_.type) {
      case YAML_ALIAS_EVENT:
        throw FrontmatterSyntaxError("anchors and aliases are not supported in front matter");
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event_.data.scalar;
        refuse_anchor(scalar.anchor);
        const std::string_view kind = checked_kind(scalar.tag);
        std::string value(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // A scalar stays text when tagged `!!str`, tagged with the non-specific `!`, or quoted or
        // block-styled without a tag. So `"yes"` stays the string yes while plain `yes` becomes
        // true. Other standard tags go through the same pattern resolution as plain scalars.
        const bool is_text = kind == "str" || (scalar.tag != nullptr && kind.empty()) ||
                             (scalar.tag == nullptr && scalar.style != YAML_PLAIN_SCALAR_STYLE);
        if (is_text) return Json(std::move(value));
        return resolve_plain_scalar(value);
      }
      case YAML_SEQUENCE_START_EVENT: {
        refuse_anchor(event_.data.sequence_start.anchor);
        checked_kind(event_.data.sequence_start.tag);
        Json items = Json::array();
        // Each child leaves its last event current, so the loop's `next` moves on to the following
        // item or to the sequence end.
        for (next(); event_.type != YAML_SEQUENCE_END_EVENT; next()) items.push_back(node(depth + 1));
        return items;
      }
      case YAML_MAPPING_START_EVENT: {
        refuse_anchor(event_.data.mapping_start.anchor);
        checked_kind(event_.data.mapping_start.tag);
        Json mapping = Json::object();
        for (next(); event_.type != YAML_MAPPING_END_EVENT; next()) {
          Json key = node(depth + 1);
          next();
          Json value = node(depth + 1);
          // Keys that are not strings become text through `pystyle::str_of`, and a repeated key
          // keeps the last value written.
          mapping[key.is_string() ? key.get<std::string>() : pystyle::str_of(key)] = std::move(value);
        }
        return mapping;
      }
      default:
        throw FrontmatterSyntaxError("unexpected YAML event");
    }
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// The name's text as the host writes the value.
std::string name_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans read `True` or `False`, so `name: yes` yields `True`, which `is_valid_skill_name`
  // then refuses for its capital letter.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return pystyle::repr(value.get<double>());
  return pystyle::str_of(value);
}

bool is_blank(std::string_view text) {
  // Empty text counts as blank too.
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

bool is_valid_skill_name(std::string_view name) {
  // A valid name has 1 to 64 characters from a to z, 0 to 9 and hyphen, with no hyphen at either
  // end and none doubled. `pdf-tools` passes, while `pdf--tools`, `-pdf` and `PDF` fail.
  if (name.empty() || name.size() > 64) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  // `previous` starts as 0, so the first character never counts as following a hyphen.
  char previous = 0;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || (c == '-' && previous == '-')) return false;
    previous = c;
  }
  return true;
}

boost::asio::awaitable<schema::Skill> SkillOperations::create(AttachmentPtr file, std::optional<std::string> name,
                                                              Json options) {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.create", implementation.create,
                                            std::move(file), std::move(name), std::move(options));
}

boost::asio::awaitable<std::vector<schema::Skill>> SkillOperations::list() {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.list", implementation.list);
}

boost::asio::awaitable<std::vector<schema::Skill>> SkillOperations::list_skill() {
  // `list_skill` is itself a coroutine, so its warning is issued only once the result is awaited.
  // `update` and `list_versions` are not coroutines and warn at the call.
  vorn_core::warn_deprecated("list_skill", {.deprecated_in = "0.6.0",
                                            .removed_in = "0.7.0",
                                            .details = "Use `skill.list()` instead."});
  co_return co_await list();
}

boost::asio::awaitable<schema::Skill> SkillOperations::retrieve(std::string skill_id) {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.retrieve", implementation.retrieve,
                                            std::move(skill_id));
}

boost::asio::awaitable<void> SkillOperations::delete_(std::string skill_id) {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.delete", implementation.delete_,
                                            std::move(skill_id));
}

boost::asio::awaitable<schema::Skill> SkillOperations::update(std::string skill_id, AttachmentPtr file, Json options) {
  vorn_core::warn_deprecated("update", {.deprecated_in = "0.6.0",
                                        .removed_in = "0.7.0",
                                        .details = "Use `skill.version.create(skill_id, file, **kwargs)` instead."});
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.update", implementation.update,
                                            std::move(skill_id), std::move(file), std::move(options));
}

boost::asio::awaitable<std::vector<schema::Skill>> SkillOperations::list_versions(std::string skill_id) {
  vorn_core::warn_deprecated("list_versions", {.deprecated_in = "0.6.0",
                                               .removed_in = "0.7.0",
                                               .details = "Use `skill.version.list(skill_id)` instead."});
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.list_versions",
                                            implementation.list_versions, std::move(skill_id));
}

VersionOperations& SkillOperations::version() {
  // The sub-namespace is made on first use and reused after that. If `make_version` throws,
  // `version_` stays empty and the next call tries again.
  if (!version_) {
    if (!make_version) raise_unsupported(invoker_, "skill.version");
    version_ = make_version();
  }
  return *version_;
}

std::optional<std::string> SkillOperations::extract_frontmatter(std::string_view text) {
  // The text must open with the delimiter and a newline, and `start` is just past that newline. A
  // first line ending in \r\n does not match, so nothing is returned.
  const std::size_t start = FRONTMATTER_DELIMITER.size() + 1;
  if (text.size() < start || !text.starts_with(FRONTMATTER_DELIMITER) || text[FRONTMATTER_DELIMITER.size()] != '\n') {
    return std::nullopt;
  }
  std::string closing = "\n" + std::string(FRONTMATTER_DELIMITER);
  // The closing search begins at `start`, so the opening line's newline cannot also begin the
  // closing line. Delimiter, newline, `name: x`, newline, delimiter yields `name: x`; delimiter,
  // newline, delimiter yields nothing.
  const std::size_t end = text.find(closing, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

Json SkillOperations::parse_frontmatter(std::string_view data) const {
  // The lambda builds the error rather than throwing it, so each path throws it itself. Every path
  // shares INVALID_SKILL_FORMAT_MSG, and a non-null cause is attached so the underlying reason
  // stays reachable.
  auto invalid = [this](std::exception_ptr cause) {
    SkillOperationError error(exceptions::InvokerErrorArgs{
        .message = std::string(INVALID_SKILL_FORMAT_MSG), .class_name = class_name_, .error = cause});
    if (cause) error.set_cause(cause);
    return error;
  };
  // The checks run in order: UTF-8 first, then the delimited block, then the YAML, then that the
  // document is a mapping. A block that is empty, a list or a scalar fails the last check.
  if (!utf8::is_valid(data.begin(), data.end())) {
    auto cause = std::make_exception_ptr(vorn_core::ValueError("'utf-8' codec can't decode the skill file"));
    throw invalid(cause);
  }
  auto block = extract_frontmatter(data);
  if (!block) throw invalid(nullptr);
  Json parsed;
  try {
    parsed = FrontmatterLoader(*block).load();
  } catch (const std::exception& failure) {
    auto cause = std::make_exception_ptr(vorn_core::ValueError(failure.what()));
    throw invalid(cause);
  }
  if (!parsed.is_object()) throw invalid(nullptr);
  return parsed;
}

std::string SkillOperations::extract_skill_name(std::string_view data) const {
  Json frontmatter = parse_frontmatter(data);
  auto found = frontmatter.find(std::string(NAME_FIELD));
  const Json value = found == frontmatter.end() ? Json(nullptr) : *found;
  // A missing, null or whitespace-only name is a format error without a cause. Other values, such
  // as numbers or booleans, are turned into text and then checked for form.
  if (value.is_null() || (value.is_string() && is_blank(value.get_ref<const std::string&>()))) {
    throw SkillOperationError(
        exceptions::InvokerErrorArgs{.message = std::string(INVALID_SKILL_FORMAT_MSG), .class_name = class_name_});
  }
  std::string name = name_text(value);
  if (!is_valid_skill_name(name)) {
    throw SkillOperationError(exceptions::InvokerErrorArgs{
        .message = "Invalid skill name " + pystyle::repr(name) +
                   ". Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or trailing "
                   "hyphen, and retry.",
        .class_name = class_name_});
  }
  return name;
}

}  // namespace vorn_rizurodez::lm_invoker::operations
