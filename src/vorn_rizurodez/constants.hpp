#pragma once
// Contains constants used throughout the vorn_rizurodez package: default timeouts, the
// retry count handed to provider clients, endpoint paths and default base URLs, unit
// factors, document MIME types, Google OAuth scopes, a gRPC option key and the placeholder
// pattern of string prompt templates.
//
//   for (const auto& key : KEY_EXTRACTOR_REGEX->findall("Answer {query} in {{braces}}")) {}  // "query"
//   is_document_mime_type("application/pdf");   // true

#include <array>
#include <cstdint>
#include <string_view>

namespace pystyle {
class Regex;
}

namespace vorn_rizurodez {

// The Azure OpenAI invokers accept only an endpoint that ends with this suffix.
inline constexpr std::string_view AZURE_OPENAI_URL_SUFFIX = "/openai/v1";
inline constexpr std::int64_t BITS_PER_BYTE = 8;
inline constexpr std::int64_t BITS_PER_KBIT = 1000;  // decimal kilo
// MIME major types (the part before "/") of attachments treated as documents.
inline constexpr std::array<std::string_view, 2> DOCUMENT_MIME_TYPES = {"text", "application"};
inline constexpr std::string_view EMBEDDING_ENDPOINT = "/embeddings";
inline constexpr std::array<std::string_view, 1> GOOGLE_SCOPES = {"https://www.googleapis.com/auth/cloud-platform"};
inline constexpr std::string_view GRPC_ENABLE_RETRIES_KEY = "grpc.enable_retries";
inline constexpr double INVOKER_DEFAULT_TIMEOUT = 30.0;                  // seconds
inline constexpr std::int64_t REALTIME_SESSION_DEFAULT_TIMEOUT = 3600;  // seconds
// Provider clients make no retries of their own: the invoker's retry configuration does.
inline constexpr std::int64_t INVOKER_PROPAGATED_MAX_RETRIES = 0;
inline constexpr std::string_view JINA_DEFAULT_URL = "https://api.jina.ai/v1";
inline constexpr std::string_view OPENAI_DEFAULT_URL = "https://api.openai.com/v1";
inline constexpr std::int64_t SECONDS_TO_MILLISECONDS = 1000;
inline constexpr double UPLOAD_FILE_STATUS_CHECK_INTERVAL = 1.0;  // seconds between upload status polls

// A placeholder is a key in single braces; doubled braces are literal text. Group 1 is
// the key.
inline constexpr std::string_view KEY_EXTRACTOR_PATTERN = R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))";

namespace detail {
const pystyle::Regex& key_extractor_regex();
}

// The placeholder pattern, compiled once on first use (include "pystyle/regex.hpp" to call
// into it): KEY_EXTRACTOR_REGEX->finditer(text).
struct KeyExtractorRegex {
  const pystyle::Regex& operator*() const { return detail::key_extractor_regex(); }
  const pystyle::Regex* operator->() const { return &detail::key_extractor_regex(); }
};
inline constexpr KeyExtractorRegex KEY_EXTRACTOR_REGEX{};

// Whether a MIME type's major type is one of DOCUMENT_MIME_TYPES.
constexpr bool is_document_mime_type(std::string_view mime_type) {
  const std::string_view major = mime_type.substr(0, mime_type.find('/'));
  for (std::string_view document : DOCUMENT_MIME_TYPES) {
    if (major == document) return true;
  }
  return false;
}

}  // namespace vorn_rizurodez
