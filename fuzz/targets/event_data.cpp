// The fast reader of streamed event data that every provider client uses: whatever it
// accepts, the general parser must read to exactly the same object (members, order,
// strings, number types), the reusing reader must agree, and the field reader may accept
// only what the fast reader accepts, with the same "type" and "delta".
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "provider_clients/common/event_data.hpp"

namespace {

using Json = nlohmann::ordered_json;
using provider_clients::EventMember;

[[noreturn]] void differ(const char* what, std::string_view text) {
  std::fprintf(stderr, "==FUZZ== %s on: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Same value and same number types all the way down (nlohmann's == compares 1 and 1.0 equal).
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
      if (left.key() != right.key() || !identical(left.value(), right.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
      if (!identical(a[index], b[index])) return false;
    }
    return true;
  }
  return a == b;
}

EventMember member_of(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return EventMember::absent;
  if (found->is_null()) return EventMember::null;
  if (found->is_string()) return EventMember::text;
  return EventMember::other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json fast;
  bool accepted = false;
  vorn_fuzz::expect_package_errors([&] { accepted = provider_clients::parse_event_data(text, fast); },
                                   "parse_event_data");
  Json reused = Json::parse(R"({"type": "response.output_text.delta", "delta": "x", "n": 1})");
  bool reuse_accepted = false;
  vorn_fuzz::expect_package_errors([&] { reuse_accepted = provider_clients::parse_event_data_reusing(text, reused); },
                                   "parse_event_data_reusing");
  provider_clients::EventFields fields;
  bool fields_accepted = false;
  vorn_fuzz::expect_package_errors([&] { fields_accepted = provider_clients::read_event_fields(text, fields); },
                                   "read_event_fields");

  if (reuse_accepted != accepted) differ("parse_event_data and parse_event_data_reusing disagree", text);
  if (fields_accepted && !accepted) differ("read_event_fields accepts what parse_event_data refuses", text);
  if (!accepted) return 0;
  const Json general = Json::parse(text, nullptr, false);
  if (general.is_discarded()) differ("the fast reader accepts what the general parser refuses", text);
  if (!identical(fast, general)) differ("the fast reader and the general parser read different values", text);
  if (!identical(reused, general)) differ("the reusing reader and the general parser read different values", text);
  if (fields_accepted) {
    if (fields.type != member_of(general, "type") || fields.delta != member_of(general, "delta")) {
      differ("read_event_fields names other members than the general parser", text);
    }
    if (fields.type == EventMember::text && fields.type_text != general["type"].get<std::string>()) {
      differ("read_event_fields reads another type", text);
    }
    if (fields.delta == EventMember::text && fields.delta_text != general["delta"].get<std::string>()) {
      differ("read_event_fields reads another delta", text);
    }
  }
  return 0;
}
