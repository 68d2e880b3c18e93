#pragma once
// Reads embedding replies without a JSON value per number: the arrays of numbers under the
// members that hold vectors are read straight into float vectors, and only what is left
// (ids, indices, usage, the shape around the vectors) is built as JSON.
//
//   VectorReply reply;
//   if (!read_vector_reply(body, {"embedding"}, reply)) reply = VectorReply::parsed(Json::parse(body));
//   for (const Json& item : reply.json["data"]) {
//     Vector vector;
//     if (!reply.take_vector(item["embedding"], vector)) fail();
//     use(std::move(vector));
//   }
//
// The value of a named member is read apart when it is a non-empty array of numbers (one
// vector) or a non-empty array of such arrays (a list of vectors); with `root_is_vectors`
// the reply's root counts as such a member. In `json` a vector read apart stands as its
// position in `vectors`, a list of them as the array of their positions. Every other value,
// an empty array included, stays in `json` as the general parser reads it. Numbers are read
// as the general parser reads them (to the nearest double) and then narrowed to float, so
// both roads give the same floats.
//
// Strict: anything the reader does not take (text that is not well-formed JSON, a named
// member holding a bare number, which could not be told from a position) returns false,
// and the caller parses generally; `VectorReply::parsed` then wraps the general result,
// whose vectors `take_vector` converts from their arrays.

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_clients {

struct VectorReply {
  using Json = nlohmann::ordered_json;
  using Vector = std::vector<float>;

  Json json;
  std::vector<Vector> vectors;
  // Whether `json` holds positions into `vectors` (the fast road) or the vectors themselves.
  bool vectors_apart = false;

  static VectorReply parsed(Json json) {
    VectorReply reply;
    reply.json = std::move(json);
    return reply;
  }

  // The vector that `value`, the value of a named member, stands for: moved out of `vectors`
  // (each position is taken once), or converted from an array of numbers. False when `value`
  // is neither (a list of vectors included).
  bool take_vector(const Json& value, Vector& out);
  // The vectors of a list of vectors (all positions, or all arrays of numbers), the value of
  // a named member or the root. False when `value` is no such list; both roads refuse the
  // same lists.
  bool take_vectors(const Json& value, std::vector<Vector>& out);
};

// True when `text` was read into `reply` (replaced); false when the general parser must decide.
// With `base64_strings`, a text under a named member is a Base64 float32 vector (see
// `decode_float32_base64`) and is read apart too; a text that is not such a vector sends the
// whole reply to the general parser.
bool read_vector_reply(std::string_view text, std::initializer_list<std::string_view> vector_members,
                       VectorReply& reply, bool root_is_vectors = false, bool base64_strings = false);

// A vector sent as the standard Base64 text of little-endian 32-bit floats, decoded straight
// into `out`. False, with `out` left empty, when the text is not such Base64 (the alphabet,
// padding, a length in whole floats).
bool decode_float32_base64(std::string_view text, std::vector<float>& out);

}  // namespace provider_clients
