// The embedding reply reader's fast road against the general one. Byte 0 is a mode byte
// (bit 0: the reply's root is the list of vectors; bit 1: vectors may come as Base64
// texts, as OpenAI sends them); the rest is the reply. When the fast road takes a reply,
// the general parser must read it too, and every named member must give the same vector,
// the same list of vectors, or (neither) the same JSON as the general road gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "provider_clients/common/vector_reader.hpp"

namespace {

using provider_clients::VectorReply;
using Json = VectorReply::Json;
using Vector = VectorReply::Vector;

bool base64_strings = false;

[[noreturn]] void differ(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "==FUZZ== %s on: %.*s\n", what.c_str(), static_cast<int>(text.size()), text.data());
  std::abort();
}

bool same_floats(const Vector& a, const Vector& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// What a named member stands for, as the clients take it.
struct Taken {
  int kind = 0;  // 0: neither, 1: one vector, 2: a list of vectors
  std::vector<Vector> vectors;
};

Taken take(const Json& value, VectorReply& reply) {
  Taken taken;
  Vector vector;
  const bool one = base64_strings && value.is_string()
                       ? provider_clients::decode_float32_base64(value.get_ref<const std::string&>(), vector)
                       : reply.take_vector(value, vector);
  if (one) {
    taken.kind = 1;
    taken.vectors.push_back(std::move(vector));
  } else if (reply.take_vectors(value, taken.vectors)) {
    taken.kind = 2;
  }
  return taken;
}

bool is_named(std::string_view key) { return key == "embedding" || key == "embeddings"; }

void compare(const Json& fast, VectorReply& fast_reply, const Json& general, VectorReply& general_reply, bool named,
             const std::string& where, std::string_view text) {
  if (named) {
    const Taken a = take(fast, fast_reply);
    const Taken b = take(general, general_reply);
    if (a.kind != b.kind) {
      differ("at " + where + " the fast road takes " + std::to_string(a.kind) + ", the general road " +
                 std::to_string(b.kind),
             text);
    }
    if (a.kind != 0) {
      if (a.vectors.size() != b.vectors.size()) differ("at " + where + " the lists of vectors differ in length", text);
      for (std::size_t index = 0; index < a.vectors.size(); ++index) {
        if (!same_floats(a.vectors[index], b.vectors[index])) differ("at " + where + " the vectors differ", text);
      }
      return;
    }
  }
  if (fast.type() != general.type()) differ("at " + where + " the values differ in type", text);
  if (fast.is_object()) {
    if (fast.size() != general.size()) differ("at " + where + " the objects differ in size", text);
    for (auto left = fast.begin(), right = general.begin(); left != fast.end(); ++left, ++right) {
      if (left.key() != right.key()) differ("at " + where + " the keys differ", text);
      compare(left.value(), fast_reply, right.value(), general_reply, is_named(left.key()), where + "." + left.key(),
              text);
    }
  } else if (fast.is_array()) {
    if (fast.size() != general.size()) differ("at " + where + " the arrays differ in size", text);
    for (std::size_t index = 0; index < fast.size(); ++index) {
      compare(fast[index], fast_reply, general[index], general_reply, false, where + "[" + std::to_string(index) + "]",
              text);
    }
  } else if (fast != general) {
    differ("at " + where + " the values differ", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  const bool root_is_vectors = mode & 1;
  base64_strings = mode & 2;
  const std::string_view text = input.rest();
  VectorReply fast;
  bool accepted = false;
  vorn_fuzz::expect_package_errors([&] {
    accepted = provider_clients::read_vector_reply(text, {"embedding", "embeddings"}, fast, root_is_vectors,
                                                   base64_strings);
  }, "read_vector_reply");
  if (!accepted) return 0;
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) differ("the fast road takes a reply the general parser refuses", text);
  VectorReply general = VectorReply::parsed(std::move(parsed));
  const Json fast_json = fast.json;
  const Json general_json = general.json;
  compare(fast_json, fast, general_json, general, root_is_vectors, "$", text);
  return 0;
}
