/*
 * Renders single-brace templates in the manner of brace formatting. `_render_template` gathers
 * each key that `extract_keys` finds into one JSON map, taking the caller's value first and the
 * strategy's key default second. `render_braces` then walks the template, copying literal text,
 * collapsing doubled braces and handing each replacement field to `render_field`. That function
 * resolves the head name, any `[index]` steps, an optional `!r`/`!s`/`!a` conversion and a
 * `[[fill]align][width]` layout through `apply_layout`. Any exception along the way is rethrown as
 * one RizurodezValueError that carries the original as its cause.
 */
#include "vorn_rizurodez/prompt_builder/format_strategy/string_format_strategy.hpp"

#include <stdexcept>

#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_builder::format_strategy {

namespace {

constexpr std::string_view kRenderFailed =
    "Failed to format the string template. Check that all template placeholders have values, then retry.";

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx). For
// example, "é" stored as two bytes counts as 1, so padding is measured in characters, not bytes.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// [[fill]align][width] applied to the text form of a value; other layouts are refused.
std::string apply_layout(const std::string& text, std::string_view spec) {
  if (spec.empty()) return text;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  std::string fill = " ";
  char align = '<';
  std::size_t pos = 0;
  // The fill may be one code point of several bytes.
  std::size_t first_len = 1;
  while (first_len < spec.size() && (static_cast<unsigned char>(spec[first_len]) & 0xC0) == 0x80) ++first_len;
  // A fill is taken only when an align character follows the first code point. So "*>5" pads with
  // '*', while ">5" falls to the next branch. A bare "5" matches neither and keeps left alignment
  // with spaces.
  if (first_len < spec.size() && is_align(spec[first_len])) {
    fill = std::string(spec.substr(0, first_len));
    align = spec[first_len];
    pos = first_len + 1;
  } else if (is_align(spec[0])) {
    align = spec[0];
    pos = 1;
  }
  std::string_view width_text = spec.substr(pos);
  std::size_t width = 0;
  for (char c : width_text) {
    // Anything after the alignment other than digits (a sign, precision or type letter such as
    // "d") is refused.
    if (c < '0' || c > '9') throw std::invalid_argument("Unsupported field layout: " + std::string(spec));
    width = width * 10 + static_cast<std::size_t>(c - '0');
    // The cap keeps `width * 10` from overflowing and bounds the padding loops below.
    if (width > 1'000'000) throw std::invalid_argument("Too many decimal digits in format string");
  }
  std::size_t length = utf8_length(text);
  // Width counts code points, and text already as wide or wider is returned whole, never
  // truncated.
  if (width <= length) return text;
  std::size_t pad = width - length;
  // Centering puts the odd fill on the right. For example, "ab" with "*^7" gives pad 5, left 2,
  // right 3, so the result is "**ab***".
  std::size_t left = align == '>' ? pad : align == '^' ? pad / 2 : 0;
  std::size_t right = pad - left;
  std::string out;
  for (std::size_t i = 0; i < left; ++i) out += fill;
  out += text;
  for (std::size_t i = 0; i < right; ++i) out += fill;
  return out;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// One replacement field: head name, then index/attribute parts, conversion and layout.
std::string render_field(std::string_view field, const Json& values) {
  std::size_t head_end = field.find_first_of("!:.[");
  std::string_view head = field.substr(0, head_end);
  // Empty or numeric heads are positional fields, which this strategy never has, so "{}" and "{0}"
  // always fail.
  if (head.empty() || all_digits(head))
    throw std::out_of_range("Replacement index " + std::string(head) + " out of range for positional args tuple");
  auto found = values.find(std::string(head));
  if (found == values.end()) throw std::out_of_range("KeyError: " + pystyle::repr(head));
  Json value = *found;

  std::size_t pos = head_end == std::string_view::npos ? field.size() : head_end;
  while (pos < field.size() && (field[pos] == '.' || field[pos] == '[')) {
    if (field[pos] == '.') {
      std::size_t end = field.find_first_of("!:.[", pos + 1);
      std::string_view name = field.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
      // Every attribute step fails, since JSON values have no attributes; the name is read only
      // for the message.
      throw std::invalid_argument("Value has no attribute " + pystyle::repr(name));
    }
    std::size_t close = field.find(']', pos);
    if (close == std::string_view::npos) throw std::invalid_argument("Missing ']' in format string");
    std::string index(field.substr(pos + 1, close - pos - 1));
    // On an array, an all-digit index selects by position through `at`, which throws past the end.
    // On an object, the bracket text is a member name, so "{user[name]}" reads
    // values["user"]["name"].
    if (value.is_array() && !index.empty() && all_digits(index)) {
      value = value.at(std::stoul(index));
    } else if (value.is_object() && value.contains(index)) {
      value = value[index];
    } else {
      throw std::out_of_range("Index " + pystyle::repr(index) + " not found");
    }
    pos = close + 1;
  }

  std::string text;
  // "!r" and "!a" both give the repr form. After the conversion letter, only the end of the field
  // or a ':' may follow.
  if (pos < field.size() && field[pos] == '!') {
    if (pos + 1 >= field.size()) throw std::invalid_argument("end of string while looking for conversion specifier");
    char conversion = field[pos + 1];
    if (conversion == 'r' || conversion == 'a') {
      text = pystyle::repr(value);
    } else if (conversion == 's') {
      text = pystyle::str_of(value);
    } else {
      throw std::invalid_argument(std::string("Unknown conversion specifier ") + conversion);
    }
    pos += 2;
    if (pos < field.size() && field[pos] != ':') throw std::invalid_argument("expected ':' after conversion specifier");
  } else {
    text = pystyle::str_of(value);
  }
  // When a ':' sits at `pos`, the layout is everything after it. With nothing left, the spec is
  // empty and `apply_layout` returns the text unchanged.
  std::string_view spec = pos < field.size() ? field.substr(pos + 1) : std::string_view{};
  return apply_layout(text, spec);
}

std::string render_braces(std::string_view tpl, const Json& values) {
  std::string out;
  out.reserve(tpl.size());
  for (std::size_t i = 0; i < tpl.size();) {
    char c = tpl[i];
    if (c == '{') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      // The field runs to the brace that matches this one.
      std::size_t depth = 1, j = i + 1;
      // Depth counting keeps nested braces such as "{a:{w}}" inside one field. `apply_layout` then
      // refuses "{w}" because '{' is not a digit.
      for (; j < tpl.size(); ++j) {
        if (tpl[j] == '{') ++depth;
        else if (tpl[j] == '}' && --depth == 0) break;
      }
      // No matching '}' before the end of the template.
      if (j >= tpl.size()) throw std::invalid_argument("Single '{' encountered in format string");
      out += render_field(tpl.substr(i + 1, j - i - 1), values);
      i = j + 1;
    } else if (c == '}') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    } else {
      // Copies each run of literal text in one append, up to the next brace.
      std::size_t next = tpl.find_first_of("{}", i);
      if (next == std::string_view::npos) next = tpl.size();
      out.append(tpl.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

}  // namespace

std::set<std::string> StringFormatStrategy::extract_keys(std::optional<std::string_view> template_) const {
  // An absent or empty template has no keys.
  if (!template_ || template_->empty()) return {};
  std::set<std::string> keys;
  // The set drops duplicates and orders the keys, so "{b}{a}{b}" yields {"a", "b"}.
  for (auto& key : KEY_EXTRACTOR_REGEX->findall(*template_)) keys.insert(std::move(key));
  return keys;
}

std::string StringFormatStrategy::_render_template(std::optional<std::string_view> template_,
                                                   const Json& variables_map) const {
  try {
    if (!template_) throw std::invalid_argument("The template is absent");
    Json values = Json::object();
    // Only extracted keys are copied, so caller values that no field uses never reach
    // `render_braces`. A key with neither a value nor a default raises here.
    for (const auto& key : extract_keys(template_)) {
      if (variables_map.is_object() && variables_map.contains(key)) {
        values[key] = variables_map[key];
      } else if (auto it = key_defaults.find(key); it != key_defaults.end()) {
        values[key] = it->second;
      } else {
        throw std::out_of_range("KeyError: " + pystyle::repr(key));
      }
    }
    return render_braces(*template_, values);
  } catch (const std::exception&) {
    // Every failure, including the KeyError above and the ones from `render_field`, becomes
    // RizurodezValueError with the fixed message, with the original exception attached as its
    // cause.
    throw vorn_core::with_cause(exceptions::RizurodezValueError(std::string(kRenderFailed), nullptr, std::current_exception()), std::current_exception());
  }
}

}  // namespace vorn_rizurodez::prompt_builder::format_strategy
