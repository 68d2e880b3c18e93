#pragma once
// The compact text of a JSON value, byte for byte what `Json::dump()` gives, written
// without the general serialiser for what request bodies are made of (objects, lists,
// integers, booleans, null and ASCII texts).
//
//   std::string body = vorn_net::json_text(payload);   // == payload.dump()
//
// Numbers with a fraction and texts with bytes above 0x7F are handed to `dump()` one value
// at a time, so their form (and the error for a text that is not UTF-8) stays the general
// serialiser's.

#include <string>

#include "net/headers.hpp"

namespace vorn_net {

std::string json_text(const Json& value);
// The same, appended to `out`.
void append_json_text(std::string& out, const Json& value);

}  // namespace vorn_net
