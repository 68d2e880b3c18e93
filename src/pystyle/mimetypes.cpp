/*
 * Guesses a MIME type and a content encoding from a URL or path, and extensions from a type, using
 * the built-in detail::mime_types table and two small suffix tables. For data: URLs, guess_type
 * reads the declared media type. For anything else it splits off the extension, expands shorthand
 * suffixes such as .tgz, strips one compression suffix as the encoding and looks the rest up
 * case-insensitively. Every lookup is a linear scan, so the order of the table decides which
 * extension guess_extension returns.
 */
#include "pystyle/mimetypes.hpp"

#include <utility>

#include "pystyle/text.hpp"

namespace pystyle {
namespace {

constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
    {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"}, {".taz", ".tar.gz"},
    {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"},
};
// Case sensitive, as the host's encodings table is.
constexpr std::pair<std::string_view, std::string_view> kEncodings[] = {
    {".gz", "gzip"}, {".Z", "compress"}, {".bz2", "bzip2"}, {".xz", "xz"}, {".br", "br"},
};

// Returns the first pair whose key matches exactly; any case folding is left to the caller.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                                       std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return to;
  }
  return std::nullopt;
}

// posixpath.splitext: the extension starts at the last dot of the last path component,
// unless that component is only leading dots before it.
std::pair<std::string, std::string> splitext(std::string_view path) {
  // Examples: "a.b/c" has its last dot before the name, so there is no extension; ".bashrc" has
  // only dots before its dot, so there is none either; "x/y.tar.gz" gives "x/y.tar" and ".gz".
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < name_start) return {std::string(path), ""};
  std::size_t first_non_dot = name_start;
  while (first_non_dot < dot && path[first_non_dot] == '.') ++first_non_dot;
  if (first_non_dot == dot) return {std::string(path), ""};
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

}  // namespace

GuessedType guess_type(std::string_view url) {
  // urllib's _splittype: a scheme is anything before the first ':' without '/' or ':'.
  const std::size_t colon = url.find(':');
  // Only the data scheme is treated specially, and it is compared case-insensitively. Any other
  // scheme falls through to extension guessing on the whole URL.
  if (colon != std::string_view::npos && colon > 0 && url.substr(0, colon).find('/') == std::string_view::npos &&
      lower(url.substr(0, colon)) == "data") {
    const std::string_view rest = url.substr(colon + 1);
    const std::size_t comma = rest.find(',');
    // A data URL without a comma gives no guess at all.
    if (comma == std::string_view::npos) return {};
    const std::size_t semi = rest.substr(0, comma).find(';');
    std::string type(rest.substr(0, semi == std::string_view::npos ? comma : semi));
    // A media type that holds a parameter or lacks a slash falls back to text/plain; for example,
    // "data:,hi" has an empty type.
    if (type.find('=') != std::string::npos || type.find('/') == std::string::npos) type = "text/plain";
    return {type, std::nullopt};
  }
  auto [base, ext] = splitext(url);
  // The loop repeats because an expansion exposes a new extension. For example, "x.tgz" becomes
  // "x.tar.gz", which splits into "x.tar" and ".gz". It ends because every replacement finishes in
  // a suffix that is not itself a key.
  while (auto replacement = lookup(kSuffixes, lower(ext))) {
    std::tie(base, ext) = splitext(base + std::string(*replacement));
  }
  GuessedType out;
  // Encodings are matched without lowering, so ".GZ" does not count as gzip.
  if (auto encoding = lookup(kEncodings, ext)) {
    out.encoding = std::string(*encoding);
    std::tie(base, ext) = splitext(base);
  }
  const std::string key = lower(ext);
  for (std::size_t i = 0; i < detail::mime_types_size; ++i) {
    if (key == detail::mime_types[i].extension) {
      out.type = detail::mime_types[i].type;
      break;
    }
  }
  return out;
}

std::vector<std::string> guess_all_extensions(std::string_view type) {
  const std::string key = lower(type);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < detail::mime_types_size; ++i) {
    if (key == detail::mime_types[i].type) out.emplace_back(detail::mime_types[i].extension);
  }
  return out;
}

// The first table entry with this type wins.
std::optional<std::string> guess_extension(std::string_view type) {
  const std::string key = lower(type);
  for (std::size_t i = 0; i < detail::mime_types_size; ++i) {
    if (key == detail::mime_types[i].type) return std::string(detail::mime_types[i].extension);
  }
  return std::nullopt;
}

}  // namespace pystyle
