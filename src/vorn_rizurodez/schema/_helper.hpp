#pragma once
// Makes URLs safe to show in log lines and error messages, and shortens texts.
//
//   redact_url("wss://user:pw@host-a:8443/a/b?token=x#f");   // "wss://***@host-a:8443/a/b"
//   redact_url("not a url");                                 // "***"
//   truncate_text("abcdef", 3);                              // "abc..."
//
// `redact_url` keeps the scheme, host, port and path only: credentials become "***", the
// query and fragment are dropped, and the result is cut to `max_length` characters plus
// "...". It never throws; anything it cannot read as a URL with a scheme becomes "***", and
// so does a URL without a host whose remaining text holds an "@" ("https:user:pw@host/x"),
// as what comes before that "@" may be credentials.
// Lengths count code points.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vorn_rizurodez::schema {

inline constexpr std::string_view ELLIPSIS = "...";
inline constexpr std::string_view ASTERISK = "***";
// A `max_length` that never cuts: display forms show a redacted URL whole.
inline constexpr std::int64_t NO_LENGTH_LIMIT = std::numeric_limits<std::int64_t>::max();

// `value` unchanged when it has at most `max_length` characters, else its first
// `max_length` characters and ELLIPSIS. A negative length drops that many characters from
// the end (all of them for a shorter text) before the ellipsis.
std::string truncate_text(std::string_view value, std::int64_t max_length);

// Redact sensitive information from URL for safe logging.
std::string redact_url(std::string_view url, std::int64_t max_length = 50) noexcept;

}  // namespace vorn_rizurodez::schema
