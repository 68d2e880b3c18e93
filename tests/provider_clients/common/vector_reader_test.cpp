#include "provider_clients/common/vector_reader.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pystyle/base64.hpp"

namespace {

using provider_clients::decode_float32_base64;
using provider_clients::read_vector_reply;
using provider_clients::VectorReply;
using Json = nlohmann::ordered_json;
using Vectors = std::vector<std::vector<float>>;

// Every vector of the reply's "data" items, read through whichever road takes the text.
Vectors data_vectors(const std::string& text, bool* fast = nullptr) {
  VectorReply reply;
  const bool apart = read_vector_reply(text, {"embedding"}, reply);
  if (!apart) reply = VectorReply::parsed(Json::parse(text));
  if (fast) *fast = apart;
  Vectors out;
  for (const Json& item : reply.json.at("data")) {
    std::vector<float> vector;
    EXPECT_TRUE(reply.take_vector(item.at("embedding"), vector)) << item.dump();
    out.push_back(vector);
  }
  return out;
}

TEST(VectorReader, ReadsVectorsApartAndTheRestAsTheGeneralParserDoes) {
  const std::string text =
      R"({"object": "list", "data": [{"object":"embedding","index":0,"embedding":[0.1, -2.5e-3 ,3]},)"
      R"( {"object":"embedding","index":1,"embedding":[ -0 , 1E2 ]},)"
      // Numbers off the short road: many digits, large exponents, long integers.
      R"( {"object":"embedding","index":2,"embedding":[0.12345678901234567890, 1e-30, -7.5E+40, 123456789012345678,)"
      R"( -0.0, 0.000001234567890123, 9007199254740993, 2.2250738585072014e-308]}],)"
      R"( "model":"m","usage":{"total_tokens":7}})";
  VectorReply reply;
  ASSERT_TRUE(read_vector_reply(text, {"embedding"}, reply));
  EXPECT_EQ(reply.json["data"][0]["index"], 0);
  EXPECT_EQ(reply.json["usage"], Json::parse(text)["usage"]);
  EXPECT_EQ(reply.json["model"], "m");
  // The same floats as narrowing the general parser's doubles.
  const Json general = Json::parse(text);
  Vectors expected;
  for (const Json& item : general["data"]) {
    std::vector<float> vector;
    for (const Json& number : item["embedding"]) vector.push_back(static_cast<float>(number.get<double>()));
    expected.push_back(vector);
  }
  bool fast = false;
  const Vectors read = data_vectors(text, &fast);
  EXPECT_TRUE(fast);
  ASSERT_EQ(read.size(), expected.size());
  // Bit for bit: the sign of a zero included.
  for (std::size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i].size(), expected[i].size()) << i;
    EXPECT_EQ(std::memcmp(read[i].data(), expected[i].data(), read[i].size() * sizeof(float)), 0) << i;
  }
}

TEST(VectorReader, ListsOfVectorsAndARootListAreReadApart) {
  VectorReply cohere;
  ASSERT_TRUE(read_vector_reply(R"({"embeddings": {"float": [[1, 2], [3.5, 4]]}, "id": "x"})", {"float"}, cohere));
  std::vector<std::vector<float>> vectors;
  std::vector<float> one;
  EXPECT_FALSE(cohere.take_vector(cohere.json["embeddings"]["float"], one)) << "a list is not one vector";
  ASSERT_TRUE(cohere.take_vectors(cohere.json["embeddings"]["float"], vectors));
  EXPECT_EQ(vectors, (Vectors{{1, 2}, {3.5f, 4}}));

  VectorReply root;
  ASSERT_TRUE(read_vector_reply("[[0.25, 1], [2, 3]]", {}, root, /*root_is_vectors=*/true));
  ASSERT_TRUE(root.take_vectors(root.json, vectors));
  EXPECT_EQ(vectors, (Vectors{{0.25f, 1}, {2, 3}}));
}

TEST(VectorReader, ValuesThatAreNoVectorsStayAsTheyAre) {
  struct Case {
    std::string text;
    Json expected_embedding;
  };
  const std::vector<Case> cases = {
      {R"({"data": [{"embedding": []}]})", Json::array()},
      {R"({"data": [{"embedding": null}]})", nullptr},
      {R"({"data": [{"embedding": "AACAPw=="}]})", "AACAPw=="},
      {R"({"data": [{"embedding": [1, "a"]}]})", Json::array({1, "a"})},
      {R"({"data": [{"embedding": [[1], []]}]})", Json::parse("[[1], []]")},
      {R"({"data": [{"embedding": {"values": [1]}}]})", Json{{"values", {1}}}},
  };
  for (const auto& c : cases) {
    VectorReply reply;
    ASSERT_TRUE(read_vector_reply(c.text, {"embedding"}, reply)) << c.text;
    EXPECT_EQ(reply.json["data"][0]["embedding"], c.expected_embedding) << c.text;
  }
}

TEST(VectorReader, LeavesWhatItDoesNotTakeToTheGeneralParser) {
  const std::vector<std::string> refused = {
      R"({"data": [{"embedding": [1, 2,]}]})",          // trailing comma
      R"({"data": [{"embedding": [01]}]})",             // leading zero
      R"({"data": [{"embedding": [1.]}]})",             // fraction without digits
      R"({"data": [{"embedding": [.5]}]})",             // no integer part
      R"({"data": [{"embedding": [+1]}]})",             // plus sign
      R"({"data": [{"embedding": [NaN]}]})",            // not JSON
      R"({"data": [{"embedding": [1e999]}]})",          // beyond the double's range
      R"({"data": [{"embedding": 3}]})",                // a bare number under a vector member
      R"({"data": [{"embedd\u0069ng": [1]}]})",         // an escaped key
      R"({"data": [{"embedding": [1, 2]}])",            // truncated
      R"({"data": [{"embedding": [1, 2]}]} extra)",     // trailing text
      R"({"data" [{"embedding": [1, 2]}]})",            // no colon
      R"({"data": [{"embedding": [1, 2]}], "a": tru})",  // bad literal outside the vectors
  };
  for (const auto& text : refused) {
    VectorReply reply;
    EXPECT_FALSE(read_vector_reply(text, {"embedding"}, reply)) << text;
  }
}

TEST(VectorReader, Base64TextsAreReadApartOnlyWhenAsked) {
  const std::string text = R"({"data": [{"embedding": "AACAPwAAAL/NzMw9"}, {"embedding": "AAAgQA=="}], "n": 2})";
  VectorReply reply;
  ASSERT_TRUE(read_vector_reply(text, {"embedding"}, reply, false, /*base64_strings=*/true));
  std::vector<float> first, second;
  ASSERT_TRUE(reply.take_vector(reply.json["data"][0]["embedding"], first));
  ASSERT_TRUE(reply.take_vector(reply.json["data"][1]["embedding"], second));
  EXPECT_EQ(first, (std::vector<float>{1.0f, -0.5f, 0.1f}));
  EXPECT_EQ(second, (std::vector<float>{2.5f}));
  EXPECT_EQ(reply.json["n"], 2);

  VectorReply kept;
  ASSERT_TRUE(read_vector_reply(text, {"embedding"}, kept));
  EXPECT_EQ(kept.json["data"][1]["embedding"], "AAAgQA==");
  // A text that is no Base64 vector leaves the reply to the general parser.
  EXPECT_FALSE(read_vector_reply(R"({"embedding": "AAAg"})", {"embedding"}, kept, false, true));
  EXPECT_FALSE(read_vector_reply(R"({"embedding": "A\u0041Ag"})", {"embedding"}, kept, false, true));
}

TEST(VectorReader, EachVectorIsTakenOnce) {
  VectorReply reply;
  ASSERT_TRUE(read_vector_reply(R"({"a": [1], "b": 0})", {"a"}, reply));
  std::vector<float> vector;
  ASSERT_TRUE(reply.take_vector(reply.json["a"], vector));
  EXPECT_FALSE(reply.take_vector(reply.json["a"], vector));
  EXPECT_FALSE(reply.take_vector(Json(7), vector));
}

TEST(VectorReader, DecodesBase64Float32Vectors) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<float> expected;
  };
  // Values from Python's struct.pack('<3f', 1.0, -0.5, 0.1) and ('<f', 2.5), Base64-encoded.
  const std::vector<Case> cases = {
      {"AACAPwAAAL/NzMw9", true, {1.0f, -0.5f, 0.1f}},
      {"AAAgQA==", true, {2.5f}},
      {"", true, {}},
      {"AAAgQA=", false, {}},    // length not a multiple of 4
      {"AAAgQB==", false, {}},   // bits after the last byte
      {"AAAg", false, {}},       // three bytes: no whole float
      {"AAA!QA==", false, {}},   // outside the alphabet
  };
  for (const auto& c : cases) {
    std::vector<float> out{7.0f};
    EXPECT_EQ(decode_float32_base64(c.text, out), c.ok) << c.text;
    // A refused text leaves no partly decoded vector behind.
    EXPECT_EQ(out, c.ok ? c.expected : std::vector<float>{}) << c.text;
  }
}

// Float bit patterns of every kind (NaN payloads included), as bytes.
std::string float_bytes(std::size_t count, std::uint32_t seed) {
  std::string bytes(count * sizeof(float), '\0');
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string vector_bytes(const std::vector<float>& vector) {
  std::string bytes(vector.size() * sizeof(float), '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
  return bytes;
}

TEST(VectorReader, LongBase64VectorsDecodeBitForBit) {
  // Lengths that end on a whole block of 32 characters and lengths that leave up to seven
  // groups and each kind of padding after the blocks.
  for (std::size_t count = 0; count <= 100; ++count) {
    const std::string bytes = float_bytes(count, static_cast<std::uint32_t>(count));
    const std::string text = pystyle::b64encode(bytes);
    std::vector<float> out;
    ASSERT_TRUE(decode_float32_base64(text, out)) << count;
    EXPECT_EQ(vector_bytes(out), bytes) << count;
  }
}

TEST(VectorReader, Base64AlphabetIsCheckedAtEveryPlace) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = pystyle::b64encode(float_bytes(64, 99));  // 344 characters, "==" padded
  ASSERT_EQ(text.size(), 344u);
  // Places in the first and the last block of 32 characters, at their edges, and in the
  // groups between the blocks and the padded group; every byte at each of them.
  const std::size_t places[] = {0, 1, 13, 31, 32, 255, 256, 300, 318, 319, 320, 336, 339};
  for (std::size_t place : places) {
    for (int code = 0; code < 256; ++code) {
      std::string changed = text;
      changed[place] = static_cast<char>(code);
      std::vector<float> out;
      const bool in_alphabet = alphabet.find(static_cast<char>(code)) != std::string_view::npos;
      ASSERT_EQ(decode_float32_base64(changed, out), in_alphabet) << "place " << place << ", code " << code;
      if (in_alphabet) {
        EXPECT_EQ(vector_bytes(out), pystyle::b64decode(changed, /*validate=*/true)) << place << ", " << code;
      } else {
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

// What a caller gets from one reply: each "embedding" of the "data" items as one vector
// and as a list of vectors, and the root as a list of vectors. Every take runs on a fresh
// read, since taking moves a vector out.
struct Taken {
  bool ok = false;
  Vectors vectors;
  bool operator==(const Taken&) const = default;
};

std::string describe(const Taken& taken) {
  if (!taken.ok) return "refused";
  std::string text = "ok:";
  for (const auto& vector : taken.vectors) {
    text += " [";
    for (float number : vector) text += std::to_string(number) + (std::signbit(number) ? "(-)" : "") + ",";
    text += "]";
  }
  return text;
}

// Bit for bit, the sign of a zero included.
bool same_bits(const Taken& a, const Taken& b) {
  if (a.ok != b.ok || a.vectors.size() != b.vectors.size()) return false;
  for (std::size_t i = 0; i < a.vectors.size(); ++i) {
    if (vector_bytes(a.vectors[i]) != vector_bytes(b.vectors[i])) return false;
  }
  return true;
}

enum class Take { kEachVector, kEachList, kRootList };

std::vector<Taken> take_all(const std::string& text, bool fast_road, Take take) {
  VectorReply reply;
  const bool root = take == Take::kRootList;
  if (!fast_road || !read_vector_reply(text, {"embedding"}, reply, root)) {
    reply = VectorReply::parsed(Json::parse(text, nullptr, false));
  }
  std::vector<Taken> out;
  if (reply.json.is_discarded()) return out;
  if (root) {
    Taken taken;
    taken.ok = reply.take_vectors(reply.json, taken.vectors);
    out.push_back(taken);
    return out;
  }
  for (const Json& item : reply.json["data"]) {
    Taken taken;
    const Json& value = item.contains("embedding") ? item["embedding"] : Json();
    if (take == Take::kEachVector) {
      std::vector<float> vector;
      taken.ok = reply.take_vector(value, vector);
      if (taken.ok) taken.vectors.push_back(vector);
    } else {
      taken.ok = reply.take_vectors(value, taken.vectors);
    }
    out.push_back(taken);
  }
  return out;
}

// The fast road must give what the general road gives, refusals included, on replies a
// gateway may garble. The first item's vector stands before the value under test, so a
// number of that value read as a position would take it.
TEST(VectorReader, FastRoadAgreesWithTheGeneralRoad) {
  const std::vector<std::string> values = {
      "[1]", "[1, 2.5]", "[[1], [2, 3]]", "[[1], 0]", "[0, [1]]", "[[1], 0, [2]]", "[[1], []]", "[[]]", "[]",
      "[1, \"a\"]", "[[1], [1, \"a\"]]", "[true]", "[null]", "[[1], null]", "0", "7", "\"x\"", "null", "{\"a\": [1]}",
      "[-0]", "[-0.0, 0]", "[1e-400]", "[-1e-400, 1]", "[[1e-400], [2]]", "[2e-324, 3e-324, 1e-310]",
      "[1e400]", "[1, 1e-400, 1e400]", "[0e999999]", "[123456789012345678901234567890]",
      "[0.1234567890123456789e-330]", "[[2], 1e-400]",
  };
  for (const std::string& value : values) {
    const std::string item = R"({"data": [{"embedding": [9, 8]}, {"embedding": )" + value + R"(}], "n": 1})";
    for (Take take : {Take::kEachVector, Take::kEachList, Take::kRootList}) {
      const std::string text = take == Take::kRootList ? value : item;
      const auto fast = take_all(text, true, take);
      const auto general = take_all(text, false, take);
      ASSERT_EQ(fast.size(), general.size()) << text;
      for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_TRUE(same_bits(fast[i], general[i]))
            << text << " (take " << static_cast<int>(take) << ", item " << i << "): fast " << describe(fast[i])
            << ", general " << describe(general[i]);
      }
    }
  }
}

TEST(VectorReader, NumbersBelowTheDoublesRangeAreZeroOnTheFastRoad) {
  VectorReply reply;
  ASSERT_TRUE(read_vector_reply(R"({"embedding": [1e-400, -1e-400, 2.5]})", {"embedding"}, reply));
  std::vector<float> vector;
  ASSERT_TRUE(reply.take_vector(reply.json["embedding"], vector));
  ASSERT_EQ(vector.size(), 3u);
  EXPECT_EQ(vector[0], 0.0f);
  EXPECT_FALSE(std::signbit(vector[0]));
  EXPECT_TRUE(std::signbit(vector[1]));
  EXPECT_EQ(vector[2], 2.5f);
}

}  // namespace
