// The host's mimetypes module for the built-in table (strict types only).
//
//   pystyle::guess_extension("image/jpeg");        // ".jpg"
//   pystyle::guess_extension("audio/wav");          // std::nullopt (the host knows audio/vnd.wave)
//   pystyle::guess_type("photo.PNG").type;          // "image/png"
//   pystyle::guess_type("dump.tar.gz");             // {"application/x-tar", "gzip"}
//   pystyle::guess_type("data:image/gif;base64,R0lG").type;   // "image/gif"
//
// The table follows the newer host (e.g. ".wav" is audio/vnd.wave, ".js" text/javascript);
// generate_mimetypes.py says how it is built. No system mime.types file is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pystyle {

struct GuessedType {
  std::optional<std::string> type;
  std::optional<std::string> encoding;  // "gzip", "bzip2", "xz", "br", "compress"
  bool operator==(const GuessedType&) const = default;
};

GuessedType guess_type(std::string_view url);
std::optional<std::string> guess_extension(std::string_view type);
std::vector<std::string> guess_all_extensions(std::string_view type);

namespace detail {
struct MimeEntry {
  const char* extension;
  const char* type;
};
extern const MimeEntry mime_types[];
extern const std::size_t mime_types_size;
}  // namespace detail

}  // namespace pystyle
