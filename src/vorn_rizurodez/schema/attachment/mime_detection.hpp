#pragma once
// MIME type and extension of a byte buffer, found in three steps: a signature table of
// our own for common media and document formats, then libmagic on the whole buffer, then
// the MIME-type table for the extension.
//
//   auto found = detect_mime_type(png_bytes);   // {"image/png", "png"}
//   std::string type = libmagic_mime_type(text_bytes);   // "text/plain"

#include <optional>
#include <string>
#include <string_view>

namespace vorn_rizurodez::schema {

struct DetectedType {
  std::string mime_type;
  std::string extension;  // without its leading dot
};

// The format named by the buffer's leading signature, or nothing.
std::optional<DetectedType> guess_signature(std::string_view bytes);

// libmagic's bare "type/subtype" for the whole buffer. Throws std::runtime_error when
// libmagic cannot be opened or fails on the buffer.
std::string libmagic_mime_type(std::string_view bytes);

// Signature first; otherwise libmagic's type with the table's preferred extension, or
// the subtype when the table has none. Throws std::out_of_range for a type without "/"
// that the table does not know.
DetectedType detect_mime_type(std::string_view bytes);

}  // namespace vorn_rizurodez::schema
