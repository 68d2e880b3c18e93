/*
 * Splits a URL into scheme, netloc, path, query and fragment, and joins those parts back together.
 * urlsplit cleans the input, then peels off the scheme, then a netloc after "//", then the
 * fragment and the query, in that order. Bracketed hosts are checked with inet_pton or a pattern,
 * and errors are raised as std::invalid_argument. The SplitResult accessors parse netloc again on
 * every call through the partition helpers and host_info; nothing is cached.
 */
#include "pystyle/urlsplit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"

namespace pystyle {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// str.partition / str.rpartition.
struct Parts {
  std::string_view before;
  bool found;
  std::string_view after;
};
// Without sep, partition keeps the text in `before` and rpartition keeps it in `after`, so a
// netloc with no '@' still has its whole text as host and port.
Parts partition(std::string_view text, char sep) {
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, false, {}};
  return {text.substr(0, at), true, text.substr(at + 1)};
}
Parts rpartition(std::string_view text, char sep) {
  const std::size_t at = text.rfind(sep);
  if (at == std::string_view::npos) return {{}, false, text};
  return {text.substr(0, at), true, text.substr(at + 1)};
}

[[noreturn]] void invalid_ipv6() { throw std::invalid_argument("Invalid IPv6 URL"); }

// What may stand between brackets: an IPv6 address (with an optional zone) or an IPvFuture.
void check_bracketed_host(std::string_view host) {
  // IPvFuture form: 'v', hex digits, a dot, then anything.
  if (!host.empty() && host.front() == 'v') {
    static const Regex kFuture(R"(v[a-fA-F0-9]+\..+)", DOTALL);
    if (!kFuture.fullmatch(host)) throw std::invalid_argument("IPvFuture address is invalid");
    return;
  }
  // The zone is dropped before parsing, so "fe80::1%eth0" is checked as "fe80::1".
  const std::string address(partition(host, '%').before);
  unsigned char buffer[16];
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return;
  // A valid IPv4 address inside brackets gets its own message.
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    throw std::invalid_argument("An IPv4 address cannot be in brackets");
  }
  throw std::invalid_argument(repr(host) + " does not appear to be an IPv4 or IPv6 address");
}

void check_bracketed_netloc(std::string_view netloc) {
  // Userinfo ends at the last '@'. A '[' must open the host part, and only a ':' port may follow
  // ']', e.g. "u@[::1]x" throws.
  const std::string_view host_and_port = rpartition(netloc, '@').after;
  const Parts bracket = partition(host_and_port, '[');
  std::string_view host;
  if (bracket.found) {
    if (!bracket.before.empty()) invalid_ipv6();
    const Parts close = partition(bracket.after, ']');
    if (!close.after.empty() && close.after.front() != ':') invalid_ipv6();
    host = close.before;
  } else {
    // Brackets that occur only in userinfo still send the host here. E.g. "[a]@example.com" checks
    // "example.com" as an address and throws.
    host = partition(host_and_port, ':').before;
  }
  check_bracketed_host(host);
}

// Host and port text of the netloc, as the host's _hostinfo reads them.
std::pair<std::string_view, std::optional<std::string_view>> host_info(std::string_view netloc) {
  // No validation happens here. An empty port, as in "h:", yields nullopt.
  const std::string_view hostinfo = rpartition(netloc, '@').after;
  const Parts bracket = partition(hostinfo, '[');
  std::string_view host;
  std::string_view port;
  if (bracket.found) {
    const Parts close = partition(bracket.after, ']');
    host = close.before;
    port = partition(close.after, ':').after;
  } else {
    const Parts colon = partition(hostinfo, ':');
    host = colon.before;
    port = colon.after;
  }
  return {host, port.empty() ? std::nullopt : std::optional<std::string_view>(port)};
}

bool uses_netloc(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {
      "",     "ftp",   "http",     "gopher", "nntp",  "telnet", "imap", "wais",    "file",
      "mms",  "https", "shttp",    "snews",  "prospero", "rtsp", "rtsps", "rtspu", "rsync",
      "svn",  "svn+ssh", "sftp",   "nfs",    "git",   "git+ssh", "ws",  "wss",     "itms-services"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
}

}  // namespace

SplitResult urlsplit(std::string_view input, std::string_view default_scheme, bool allow_fragments) {
  // Leading C0 controls and spaces go; tabs and line breaks anywhere are removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  std::string url;
  url.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  SplitResult out;
  while (!default_scheme.empty() && static_cast<unsigned char>(default_scheme.front()) <= 0x20) default_scheme.remove_prefix(1);
  while (!default_scheme.empty() && static_cast<unsigned char>(default_scheme.back()) <= 0x20) default_scheme.remove_suffix(1);
  for (char c : default_scheme) {
    if (c != '\t' && c != '\r' && c != '\n') out.scheme += c;
  }
  std::string_view rest(url);
  // A scheme needs a leading letter and only scheme characters before the first colon. "HTTP:"
  // becomes "http", while "1a:b" stays in the path.
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest.front()) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<long>(colon), is_scheme_char)) {
    out.scheme = lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    // npos is clamped to the size, so the netloc may run to the end.
    const std::size_t delim = std::min(rest.size(), rest.find_first_of("/?#", 2));
    out.netloc = std::string(rest.substr(2, delim - 2));
    rest.remove_prefix(delim);
    const bool has_open = out.netloc.find('[') != std::string::npos;
    const bool has_close = out.netloc.find(']') != std::string::npos;
    // A lone '[' or ']' is an error.
    if (has_open != has_close) invalid_ipv6();
    if (has_open) check_bracketed_netloc(out.netloc);
  }
  // With fragments off, a '#' stays in the query or the path.
  if (allow_fragments) {
    const Parts hash = partition(rest, '#');
    if (hash.found) out.fragment = std::string(hash.after);
    rest = hash.before;
  }
  const Parts question = partition(rest, '?');
  if (question.found) out.query = std::string(question.after);
  out.path = std::string(question.before);
  return out;
}

// E.g. netloc "h" and path "a" give "//h/a". A path starting "//" with no netloc gets an extra
// "//" so it is not parsed back as a netloc. An empty query or fragment is dropped, so "x?" joins
// back as "x".
std::string urlunsplit(const SplitResult& parts) {
  std::string url = parts.path;
  if (!parts.netloc.empty()) {
    if (!url.empty() && url.front() != '/') url = "/" + url;
    url = "//" + parts.netloc + url;
  } else if (url.substr(0, 2) == "//") {
    url = "//" + url;
  } else if (!parts.scheme.empty() && uses_netloc(parts.scheme) && (url.empty() || url.front() == '/')) {
    url = "//" + url;
  }
  if (!parts.scheme.empty()) url = parts.scheme + ":" + url;
  if (!parts.query.empty()) url += "?" + parts.query;
  if (!parts.fragment.empty()) url += "#" + parts.fragment;
  return url;
}

std::string SplitResult::geturl() const { return urlunsplit(*this); }

// "[FE80::1%Eth0]" gives "fe80::1%Eth0".
std::optional<std::string> SplitResult::hostname() const {
  const std::string_view host = host_info(netloc).first;
  if (host.empty()) return std::nullopt;
  const Parts zone = partition(host, '%');
  std::string out = lower(zone.before);
  if (zone.found) {
    out += '%';
    out += zone.after;
  }
  return out;
}

std::optional<int> SplitResult::port() const {
  const auto text = host_info(netloc).second;
  if (!text) return std::nullopt;
  const bool digits_only = std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
  // Any sign or space fails here.
  if (!digits_only) throw std::invalid_argument("Port could not be cast to integer value as " + repr(*text));
  // Leading zeros are skipped before the range test. An all-zero port leaves this empty and yields
  // 0, while "065535" is accepted and "65536" throws.
  const std::string_view significant = text->substr(std::min(text->find_first_not_of('0'), text->size()));
  if (significant.size() > 5 || (significant.size() == 5 && significant > "65535")) {
    throw std::invalid_argument("Port out of range 0-65535");
  }
  return significant.empty() ? 0 : std::stoi(std::string(significant));
}

// With an '@' the result is a string, possibly empty, and never nullopt.
std::optional<std::string> SplitResult::username() const {
  const Parts at = rpartition(netloc, '@');
  if (!at.found) return std::nullopt;
  return std::string(partition(at.before, ':').before);
}

std::optional<std::string> SplitResult::password() const {
  const Parts at = rpartition(netloc, '@');
  if (!at.found) return std::nullopt;
  const Parts colon = partition(at.before, ':');
  // "u:@h" gives "", while "u@h" gives nullopt.
  if (!colon.found) return std::nullopt;
  return std::string(colon.after);
}

}  // namespace pystyle
