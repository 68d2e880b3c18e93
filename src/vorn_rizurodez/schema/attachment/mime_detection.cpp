/*
 * Works out a MIME type and extension from file bytes alone. guess_signature tries the
 * fixed-prefix table in order and then container heuristics (RIFF, ISO "ftyp", bare MPEG audio
 * frames); only when both miss does detect_mime_type ask libmagic, through one handle per thread.
 * A libmagic answer gets its extension from pystyle's MIME table with the leading dot stripped, or
 * else from the subtype after the slash. Failures surface as exceptions: std::runtime_error from
 * libmagic, std::out_of_range for a type without a subtype.
 */
#include "vorn_rizurodez/schema/attachment/mime_detection.hpp"

#include <magic.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "pystyle/mimetypes.hpp"

namespace vorn_rizurodez::schema {

namespace {

// Byte position where the magic text must start; every table entry uses 0.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view mime_type;
  std::string_view extension;
};

using namespace std::string_view_literals;

// Checked in order; more specific signatures come before looser ones sharing a prefix.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png", "png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg", "jpg"},
    Signature{0, "GIF87a"sv, "image/gif", "gif"},
    Signature{0, "GIF89a"sv, "image/gif", "gif"},
    Signature{0, "BM"sv, "image/bmp", "bmp"},
    Signature{0, "II*\0"sv, "image/tiff", "tif"},
    Signature{0, "MM\0*"sv, "image/tiff", "tif"},
    Signature{0, "\0\0\1\0"sv, "image/x-icon", "ico"},
    Signature{0, "%PDF-"sv, "application/pdf", "pdf"},
    Signature{0, "ID3"sv, "audio/mpeg", "mp3"},
    Signature{0, "fLaC"sv, "audio/x-flac", "flac"},
    Signature{0, "OggS"sv, "audio/ogg", "ogg"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm", "webm"},
    Signature{0, "\x1f\x8b"sv, "application/gzip", "gz"},
    Signature{0, "PK\x03\x04"sv, "application/zip", "zip"},
};

// The size check comes first, so substr never throws; e.g. a two-byte buffer can never match
// "%PDF-".
bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// Reached only after no fixed signature matched.
std::optional<DetectedType> guess_container(std::string_view bytes) {
  // RIFF containers name their format at offset 8.
  if (has_at(bytes, 0, "RIFF")) {
    if (has_at(bytes, 8, "WEBP")) return DetectedType{"image/webp", "webp"};
    if (has_at(bytes, 8, "WAVE")) return DetectedType{"audio/x-wav", "wav"};
    if (has_at(bytes, 8, "AVI ")) return DetectedType{"video/x-msvideo", "avi"};
  }
  // ISO media files carry an "ftyp" box at offset 4 with the brand after it.
  if (has_at(bytes, 4, "ftyp") && bytes.size() >= 12) {
    const auto brand = bytes.substr(8, 4);
    if (brand == "heic" || brand == "heix") return DetectedType{"image/heic", "heic"};
    if (brand == "avif") return DetectedType{"image/avif", "avif"};
    if (brand == "qt  ") return DetectedType{"video/quicktime", "mov"};
    if (brand == "M4A ") return DetectedType{"audio/mp4", "m4a"};
    return DetectedType{"video/mp4", "mp4"};
  }
  // MPEG audio frames without a tag start with an 11-bit sync word.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      (static_cast<unsigned char>(bytes[1]) & 0xe0) == 0xe0 && (static_cast<unsigned char>(bytes[1]) & 0x06) != 0) {
    return DetectedType{"audio/mpeg", "mp3"};
  }
  return std::nullopt;
}

struct MagicCookie {
  magic_t cookie = nullptr;
  // A nullptr path loads libmagic's default database; if that fails the handle is closed and left
  // null, so callers get an error instead of a half-loaded handle.
  MagicCookie() {
    cookie = magic_open(MAGIC_MIME_TYPE);
    if (cookie != nullptr && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie != nullptr) magic_close(cookie);
  }
  MagicCookie(const MagicCookie&) = delete;
  MagicCookie& operator=(const MagicCookie&) = delete;
};

}  // namespace

// The first matching entry wins, so the table order decides between entries sharing a prefix.
std::optional<DetectedType> guess_signature(std::string_view bytes) {
  for (const auto& signature : kSignatures) {
    if (has_at(bytes, signature.offset, signature.magic)) {
      return DetectedType{std::string(signature.mime_type), std::string(signature.extension)};
    }
  }
  return guess_container(bytes);
}

std::string libmagic_mime_type(std::string_view bytes) {
  // A libmagic handle is not safe to share between threads; each thread loads its own.
  thread_local MagicCookie magic;
  // The thread_local is built once per thread, so a failed database load is not retried on that
  // thread; every later call throws.
  if (magic.cookie == nullptr) throw std::runtime_error("libmagic could not load its database");
  const char* answer = magic_buffer(magic.cookie, bytes.data(), bytes.size());
  if (answer == nullptr) {
    const char* reason = magic_error(magic.cookie);
    throw std::runtime_error(reason != nullptr ? reason : "libmagic failed on the buffer");
  }
  // The text belongs to the libmagic handle, so it is copied into a std::string before another
  // call on that handle can replace it.
  return answer;
}

DetectedType detect_mime_type(std::string_view bytes) {
  if (auto found = guess_signature(bytes)) return std::move(*found);
  DetectedType detected{libmagic_mime_type(bytes), {}};
  if (auto extension = pystyle::guess_extension(detected.mime_type)) {
    // A table answer such as ".txt" is stored as "txt"; one without a dot is kept as given.
    detected.extension = extension->starts_with('.') ? extension->substr(1) : *extension;
  } else {
    const auto slash = detected.mime_type.find('/');
    if (slash == std::string::npos) {
      throw std::out_of_range("MIME type '" + detected.mime_type + "' has no subtype");
    }
    // Fallback to the subtype: "application/x-foo" gives "x-foo", and any further slash cuts it
    // off, e.g. "a/b/c" gives "b".
    detected.extension = detected.mime_type.substr(slash + 1);
    if (const auto next = detected.extension.find('/'); next != std::string::npos) detected.extension.resize(next);
  }
  return detected;
}

}  // namespace vorn_rizurodez::schema
