// Base64 as the host's base64 module reads and writes it.
//
//   pystyle::b64encode(bytes);                        // standard alphabet, '=' padded
//   pystyle::urlsafe_b64encode(bytes);                // '-' and '_' for '+' and '/'
//   pystyle::b64decode(text, /*validate=*/true);      // only the alphabet and proper padding
//   pystyle::b64decode(text);                         // other ASCII characters are skipped
//   pystyle::urlsafe_b64decode(text);
//
// Decoding failures throw Base64Error with the host's messages ("Incorrect padding",
// "Only base64 data is allowed", "Excess data after padding", ...). Input is text: a byte outside ASCII is refused with
// "string argument should contain only ASCII characters", as for the host's str arguments.
// Data after a complete padding group is ignored, as the host does.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pystyle {

class Base64Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string b64encode(std::string_view bytes);
std::string urlsafe_b64encode(std::string_view bytes);
void b64encode_to(std::string& out, std::string_view bytes);

std::string b64decode(std::string_view text, bool validate = false);
std::string urlsafe_b64decode(std::string_view text);

}  // namespace pystyle
