#pragma once
// Shared constants for attachment schemas: separators, the fallback MIME type, the
// display preview length, the one-byte GET header and the HTTP settings of the requests
// that attachments make.
//
//   auto [head, payload] = split_once(data_url, DATA_URL_SEPARATOR);
//   Request request{.method = HTTPConfig::METHOD_HEAD, .url = url};

#include <map>
#include <string>
#include <string_view>

namespace vorn_rizurodez::schema {

inline constexpr std::string_view CONTENT_TYPE_PARAM_SEPARATOR = ";";
inline constexpr std::string_view DATA_URL_SEPARATOR = ";base64,";
inline constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";
inline constexpr int HEX_REPR_LENGTH = 10;

// The headers of the GET fallback of URL MIME detection: the first byte only. One map,
// shared by every user and never changed.
inline const std::map<std::string, std::string>& GET_REQUEST_HEADERS() {
  static const std::map<std::string, std::string> headers{{"Range", "bytes=0-0"}};
  return headers;
}

// Field names read and written when attachment records are completed from raw input.
struct Key {
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view EXTENSION = "extension";
};

// HTTP request configuration constants.
struct HTTPConfig {
  static constexpr std::string_view HEADER_CONTENT_TYPE = "Content-Type";
  static constexpr std::string_view METHOD_HEAD = "HEAD";
  static constexpr std::string_view METHOD_GET = "GET";
  static constexpr int TIMEOUT = 5;  // seconds
};

}  // namespace vorn_rizurodez::schema
