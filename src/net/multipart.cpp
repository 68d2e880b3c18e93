/*
 * Builds a multipart/form-data body in `parts_` one part at a time: each add call appends a
 * delimiter line, a Content-Disposition header (and, for files, a Content-Type), a blank line, the
 * payload and CRLF. The boundary is random or given, and is checked once in the constructor.
 * `body` returns a copy with the closing delimiter added. `apply_to` consumes the form, adding the
 * closing delimiter in place and moving the buffer into the request.
 */
#include "net/multipart.hpp"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

#include "net/detail/transport.hpp"

namespace vorn_net {
namespace {

// Sixteen random bytes become 32 lowercase hex digits after "vorn-", 37 characters in all, well
// inside the 70-byte limit the constructor checks. If the generator fails, this throws and uses no
// fallback.
std::string random_boundary() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for a multipart boundary");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string boundary = "vorn-";
  for (unsigned char byte : bytes) {
    // High nibble first, then low: the byte 0xA7 gives "a7".
    boundary += digits[byte >> 4];
    boundary += digits[byte & 15];
  }
  return boundary;
}

// Escapes only the three bytes that could close the quoted name or end the header line. Every
// other byte is copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
}

}  // namespace

// Delegates so the random boundary passes the same checks as a given one.
MultipartForm::MultipartForm() : MultipartForm(random_boundary()) {}

// The boundary is written unquoted into every delimiter and into the Content-Type header, so CR,
// LF and quotes are refused.
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {
  if (boundary_.empty() || boundary_.size() > 70 ||
      boundary_.find_first_of("\r\n\"") != std::string::npos) {
    throw std::invalid_argument("invalid multipart boundary");
  }
}

// Leaves the Content-Disposition line unterminated, so `add_file` can append its filename
// parameter before the line ends.
void MultipartForm::open_part(std::string_view name) {
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"";
  append_escaped(parts_, name);
  parts_ += '"';
}

MultipartForm& MultipartForm::add_field(std::string_view name, std::string_view value) {
  open_part(name);
  parts_ += "\r\n\r\n";
  parts_ += value;
  parts_ += "\r\n";
  return *this;
}

MultipartForm& MultipartForm::add_file(std::string_view name, std::string_view filename,
                                       std::string_view content_type, std::string_view data) {
  // Checked before anything is appended, so a bad type throws with `parts_` unchanged.
  detail::check_field("Content-Type", content_type);
  open_part(name);
  parts_ += "; filename=\"";
  append_escaped(parts_, filename);
  parts_ += "\"\r\nContent-Type: ";
  parts_ += content_type.empty() ? std::string_view("application/octet-stream") : content_type;
  parts_ += "\r\n\r\n";
  parts_ += data;
  parts_ += "\r\n";
  return *this;
}

// Builds the header value from the stored boundary: with boundary "vorn-ab12…" it is
// "multipart/form-data; boundary=vorn-ab12…".
std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// Const and copying, so it may be called any number of times, and more parts may still be added
// afterwards.
std::string MultipartForm::body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

// Rvalue-qualified because it appends the closing delimiter to `parts_` itself and moves the
// buffer out, leaving the form moved-from.
void MultipartForm::apply_to(Request& request) && {
  request.headers.set("Content-Type", content_type());
  parts_ += "--" + boundary_ + "--\r\n";
  request.body = std::move(parts_);
}

}  // namespace vorn_net
