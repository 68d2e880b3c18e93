#include "provider_clients/openai/response_reply.hpp"

#include <cstring>
#include <iterator>
#include <utility>

#include "provider_clients/common/json_scan.hpp"

namespace provider_clients::openai {

namespace {

namespace scan = provider_clients::json_scan;

// The keys of one object as they stand in the text. A repeated key is refused: which value
// the general parser keeps is its business (the strict reader refuses it too).
class ReplyKeySet {
 public:
  // False when `key` came before in this object, or the object has more keys than are kept.
  bool add(std::string_view key) {
    // Keys of one object mostly differ in length or in their first or last letter: only a key
    // like one seen before needs comparisons.
    const unsigned first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
    const unsigned last = key.empty() ? 0 : static_cast<unsigned char>(key.back());
    const std::uint64_t shape_bit = std::uint64_t{1} << ((key.size() * 7 + first * 3 + last) & 63);
    if ((shapes_ & shape_bit) != 0) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (keys_[i].size == key.size() && std::memcmp(keys_[i].data, key.data(), key.size()) == 0) return false;
      }
    }
    shapes_ |= shape_bit;
    if (count_ == std::size(keys_)) return false;
    keys_[count_++] = Key{key.data(), key.size()};
    return true;
  }

 private:
  // Left uninitialised: only the first `count_` are read.
  struct Key {
    const char* data;
    std::size_t size;
  };
  Key keys_[64];
  std::size_t count_ = 0;
  std::uint64_t shapes_ = 0;  // bit n: a key of that shape (length, first and last letter) was seen
};

// Whether `key` is `name`, compared with a length the compiler knows.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_key(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && key[0] == name[0] && std::memcmp(key.data(), name, N - 1) == 0;
}

// The members of the object at `p` (its '{'): `member(key, value)` reads each value, `value`
// at its first byte, and returns where it ends (nullptr refuses the reply). Where the object
// ends, or nullptr. Levels are counted by the callers: the reply itself is at 1, and a value
// inside an object or list at level L is read with depth L.
template <class Member>
const char* object_end(const char* p, const char* end, Member&& member) {
  ReplyKeySet keys;
  p = scan::skip_whitespace(p + 1, end);
  if (p != end && *p == '}') return p + 1;
  while (true) {
    if (p == end || *p != '"') return nullptr;
    const char* const key_start = p + 1;
    // An escaped key's text is not what stands in the body: left to the JSON reading.
    const char* const key_end = scan::unescaped_string_end(key_start, end);
    if (key_end == nullptr) return nullptr;
    const std::string_view key(key_start, static_cast<std::size_t>(key_end - 1 - key_start));
    if (!keys.add(key)) return nullptr;
    p = scan::skip_whitespace(key_end, end);
    if (p == end || *p != ':') return nullptr;
    p = scan::skip_whitespace(p + 1, end);
    if (p == end) return nullptr;
    p = member(key, p);
    if (p == nullptr) return nullptr;
    p = scan::skip_whitespace(p, end);
    if (p == end) return nullptr;
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    p = scan::skip_whitespace(p + 1, end);
  }
}

// The elements of the list at `p` (its '['): `element(value)` reads each one as `member`
// does above. Where the list ends, or nullptr.
template <class Element>
const char* list_end(const char* p, const char* end, Element&& element) {
  p = scan::skip_whitespace(p + 1, end);
  if (p != end && *p == ']') return p + 1;
  while (true) {
    if (p == end) return nullptr;
    p = element(p);
    if (p == nullptr) return nullptr;
    p = scan::skip_whitespace(p, end);
    if (p == end) return nullptr;
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    p = scan::skip_whitespace(p + 1, end);
  }
}

// Any value from `p` (which may be `end`), checked and passed over; `depth` is the level of
// the object or list holding it, as the strict reader counts levels.
const char* value_end(const char* p, const char* end, int depth) {
  if (p == end) return nullptr;
  switch (*p) {
    case '"': return scan::string_end(p + 1, end, nullptr);
    case '{': {
      if (depth >= scan::kMaxDepth) return nullptr;
      const auto member = [end, depth](std::string_view, const char* value) { return value_end(value, end, depth + 1); };
      return object_end(p, end, member);
    }
    case '[': {
      if (depth >= scan::kMaxDepth) return nullptr;
      const auto element = [end, depth](const char* value) { return value_end(value, end, depth + 1); };
      return list_end(p, end, element);
    }
    case 't': return scan::literal_end(p, end, "true");
    case 'f': return scan::literal_end(p, end, "false");
    case 'n': return scan::literal_end(p, end, "null");
    default: {
      scan::Number number;
      return scan::number_end(p, end, number);
    }
  }
}

// What a member read for later judgement holds.
enum class Held : std::uint8_t { absent, null, text, empty_list, other };

// A value that is text (into `text`), null, an empty list or anything else, at `depth`.
const char* held_value_end(const char* p, const char* end, int depth, Held& held, std::string* text) {
  if (*p == '"') {
    held = Held::text;
    if (text != nullptr) text->clear();
    return scan::string_end(p + 1, end, text);
  }
  if (*p == 'n') {
    held = Held::null;
    return scan::literal_end(p, end, "null");
  }
  if (*p == '[') {
    const char* const inside = scan::skip_whitespace(p + 1, end);
    if (inside != end && *inside == ']') {
      held = Held::empty_list;
      return inside + 1;
    }
  }
  held = Held::other;
  return value_end(p, end, depth);
}

// Text or null into `out` (null: nothing); anything else is refused.
const char* optional_text_end(const char* p, const char* end, std::optional<std::string>& out) {
  if (*p == 'n') {
    out.reset();
    return scan::literal_end(p, end, "null");
  }
  if (*p != '"') return nullptr;
  out.emplace();
  return scan::string_end(p + 1, end, &*out);
}

// A token count: an integer, or null (nothing); anything else is refused.
const char* count_end(const char* p, const char* end, std::optional<std::int64_t>& out) {
  if (*p == 'n') {
    out.reset();
    return scan::literal_end(p, end, "null");
  }
  scan::Number number;
  p = scan::number_end(p, end, number);
  if (p == nullptr || number.is_float) return nullptr;
  // At most 18 digits: the magnitude fits, either sign.
  const auto magnitude = static_cast<std::int64_t>(number.magnitude);
  out = number.is_negative ? -magnitude : magnitude;
  return p;
}

// A details member of "usage" (at level 2): its two counts when it is an object; any other
// value leaves them nothing.
const char* details_end(const char* p, const char* end, std::string_view first_key, std::optional<std::int64_t>* first,
                        std::string_view second_key, std::optional<std::int64_t>* second) {
  if (*p != '{') return value_end(p, end, 2);
  const auto member = [&](std::string_view key, const char* value) -> const char* {
    if (key == first_key) return count_end(value, end, *first);
    if (second != nullptr && key == second_key) return count_end(value, end, *second);
    return value_end(value, end, 3);
  };
  return object_end(p, end, member);
}

// "usage" (the reply's member, at level 1): an object or null.
const char* usage_end(const char* p, const char* end, ResponseReply& reply) {
  if (*p == 'n') {
    reply.has_usage = false;
    return scan::literal_end(p, end, "null");
  }
  if (*p != '{') return nullptr;
  reply.has_usage = true;
  const auto member = [&](std::string_view key, const char* value) -> const char* {
    if (is_key(key, "input_tokens")) return count_end(value, end, reply.input_tokens);
    if (is_key(key, "output_tokens")) return count_end(value, end, reply.output_tokens);
    if (is_key(key, "input_tokens_details")) {
      return details_end(value, end, "cached_tokens", &reply.cached_tokens, "cache_write_tokens",
                         &reply.cache_write_tokens);
    }
    if (is_key(key, "output_tokens_details")) return details_end(value, end, "reasoning_tokens", &reply.reasoning_tokens, {}, nullptr);
    return value_end(value, end, 2);
  };
  return object_end(p, end, member);
}

// "incomplete_details" (at level 1): the reason of an object; anything else has none.
const char* incomplete_details_end(const char* p, const char* end, ResponseReply& reply) {
  reply.incomplete_reason.reset();
  if (*p != '{') return value_end(p, end, 1);
  const auto member = [&](std::string_view key, const char* value) -> const char* {
    if (is_key(key, "reason")) return optional_text_end(value, end, reply.incomplete_reason);
    return value_end(value, end, 2);
  };
  return object_end(p, end, member);
}

// One part of a message's content (an object at level 5).
const char* part_end(const char* p, const char* end, ResponseReply& reply) {
  if (*p != '{') return nullptr;
  ResponseReply::Part part;
  Held type = Held::absent, text = Held::absent, refusal = Held::absent, annotations = Held::absent;
  std::string type_text, text_text, refusal_text;
  const auto member = [&](std::string_view key, const char* value) -> const char* {
    if (is_key(key, "type")) return held_value_end(value, end, 5, type, &type_text);
    if (is_key(key, "text")) return held_value_end(value, end, 5, text, &text_text);
    if (is_key(key, "refusal")) return held_value_end(value, end, 5, refusal, &refusal_text);
    if (is_key(key, "annotations")) return held_value_end(value, end, 5, annotations, nullptr);
    return value_end(value, end, 5);
  };
  p = object_end(p, end, member);
  if (p == nullptr) return nullptr;
  part.is_refusal = type == Held::text && type_text == "refusal";
  if (part.is_refusal) {
    // A refusal must carry its text; its other members are not read.
    if (refusal != Held::text) return nullptr;
    part.text = std::move(refusal_text);
  } else {
    if (text == Held::text) {
      part.text = std::move(text_text);
    } else if (text != Held::absent && text != Held::null) {
      return nullptr;
    }
    // A list of annotations is read as JSON (each becomes a citation holding its map).
    if (annotations == Held::empty_list) {
      part.has_annotations = true;
    } else if (annotations != Held::absent && annotations != Held::null) {
      return nullptr;
    }
  }
  reply.parts.push_back(std::move(part));
  return p;
}

// One output item (an object at level 3): a message only.
const char* item_end(const char* p, const char* end, ResponseReply& reply) {
  if (*p != '{') return nullptr;
  bool is_message = false;
  bool has_content = false;
  const auto part = [&](const char* value) { return part_end(value, end, reply); };
  const auto member = [&](std::string_view key, const char* value) -> const char* {
    if (is_key(key, "type")) {
      // Any other type (or a "message" written with escapes) is read as JSON.
      const char* const type_end = scan::literal_end(value, end, "\"message\"");
      is_message = type_end != nullptr;
      return type_end;
    }
    if (is_key(key, "content")) {
      if (*value != '[') return nullptr;
      has_content = true;
      return list_end(value, end, part);
    }
    return value_end(value, end, 3);
  };
  p = object_end(p, end, member);
  if (p == nullptr || !is_message || !has_content) return nullptr;
  reply.message_ends.push_back(reply.parts.size());
  return p;
}

}  // namespace

bool read_response_reply(std::string_view body, ResponseReply& reply) {
  const char* const end = body.data() + body.size();
  const char* p = scan::skip_whitespace(body.data(), end);
  if (p == end || *p != '{') return false;
  bool has_output = false;
  const auto item = [&](const char* value) { return item_end(value, end, reply); };
  const auto member = [&](std::string_view key, const char* value) -> const char* {
    if (is_key(key, "output")) {
      if (*value != '[') return nullptr;
      has_output = true;
      return list_end(value, end, item);
    }
    if (is_key(key, "status")) return optional_text_end(value, end, reply.status);
    if (is_key(key, "usage")) return usage_end(value, end, reply);
    if (is_key(key, "incomplete_details")) return incomplete_details_end(value, end, reply);
    return value_end(value, end, 1);
  };
  p = object_end(p, end, member);
  return p != nullptr && has_output && scan::skip_whitespace(p, end) == end;
}

}  // namespace provider_clients::openai
