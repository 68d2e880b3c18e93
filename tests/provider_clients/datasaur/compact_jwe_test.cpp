// Compact JWE tokens: byte-exact against tokens built from the committed vectors, readable
// by the test-side reader (itself checked on the reference library's tokens), fresh per
// call, and, where Debian's python3-jwcrypto is installed, opened by that library live.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "provider_clients/datasaur/compact_jwe.hpp"
#include "support/compact_jwe_reader.hpp"
#include "support/test_data.hpp"

namespace {

using provider_clients::datasaur::encrypt_compact_jwe;
using provider_clients::datasaur::JweError;
using Json = nlohmann::ordered_json;

Json jwe_vectors() { return Json::parse(vorn_test::read_test_data("agentkit_jwe/vectors.json")); }

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

Json header_of(const Json& vector) { return Json{{"alg", vector["alg"]}, {"enc", vector["enc"]}}; }

TEST(CompactJwe, MatchesTheVectorsByteForByteGivenTheSameRandomDraws) {
  const Json vectors = jwe_vectors();
  ASSERT_FALSE(vectors["cases"].empty());
  for (const Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["alg"].get<std::string>() + " " + vector["enc"].get<std::string>());
    std::deque<std::string> draws;
    for (const Json& draw : vector["random"]) draws.push_back(from_hex(draw.get<std::string>()));
    provider_clients::datasaur::RandomBytes scripted = [&draws](std::size_t count) {
      EXPECT_FALSE(draws.empty());
      std::string next = draws.front();
      draws.pop_front();
      EXPECT_EQ(next.size(), count);
      return next;
    };
    const std::string token = encrypt_compact_jwe(header_of(vector), vectors["plaintext"].get<std::string>(),
                                                  from_hex(vector["key_hex"].get<std::string>()), scripted);
    EXPECT_EQ(token, vector["expected_token"].get<std::string>());
    EXPECT_TRUE(draws.empty());
  }
}

TEST(CompactJwe, ReaderOpensTheReferenceLibrarysTokens) {
  const Json vectors = jwe_vectors();
  for (const Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["alg"].get<std::string>() + " " + vector["enc"].get<std::string>());
    const std::string key = from_hex(vector["key_hex"].get<std::string>());
    const auto opened = vorn_test::decrypt_compact_jwe(vector["reference_token"].get<std::string>(), key);
    EXPECT_EQ(opened.plaintext, vectors["plaintext"].get<std::string>());
    // A token altered in its ciphertext no longer opens.
    std::string tampered = vector["reference_token"].get<std::string>();
    const std::size_t last_dot = tampered.rfind('.');
    tampered[last_dot - 2] = tampered[last_dot - 2] == 'A' ? 'B' : 'A';
    EXPECT_THROW(vorn_test::decrypt_compact_jwe(tampered, key), vorn_test::JweReadError);
  }
}

TEST(CompactJwe, FreshTokensOpenAndNeverRepeatTheirIvOrContentKey) {
  const Json vectors = jwe_vectors();
  for (const Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["alg"].get<std::string>() + " " + vector["enc"].get<std::string>());
    const std::string key = from_hex(vector["key_hex"].get<std::string>());
    const std::string first = encrypt_compact_jwe(header_of(vector), "{\"iat\": 1}", key);
    const std::string second = encrypt_compact_jwe(header_of(vector), "{\"iat\": 1}", key);
    const auto opened_first = vorn_test::decrypt_compact_jwe(first, key);
    const auto opened_second = vorn_test::decrypt_compact_jwe(second, key);
    EXPECT_EQ(opened_first.plaintext, "{\"iat\": 1}");
    EXPECT_EQ(opened_second.plaintext, "{\"iat\": 1}");
    EXPECT_NE(opened_first.iv, opened_second.iv);
    if (vector["alg"] == "dir") {
      EXPECT_EQ(first.find(".."), first.find('.'));  // the encrypted-key segment is empty
      EXPECT_EQ(opened_first.header, header_of(vector));
    } else {
      EXPECT_NE(opened_first.encrypted_key, opened_second.encrypted_key);
    }
  }
}

TEST(CompactJwe, DefaultHeaderIsWrittenInTheHostForm) {
  const std::string key(32, 'k');
  const std::string token = encrypt_compact_jwe(Json{{"alg", "dir"}, {"enc", "A256GCM"}}, "{}", key);
  const auto opened = vorn_test::decrypt_compact_jwe(token, key);
  EXPECT_EQ(opened.header.dump(), R"({"alg":"dir","enc":"A256GCM"})");
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiAiZGlyIiwgImVuYyI6ICJBMjU2R0NNIn0");
}

TEST(CompactJwe, RefusesHeadersAndKeysThatDoNotFit) {
  struct Case {
    const char* name;
    Json header;
    std::size_t key_size;
  };
  const Case cases[] = {
      {"dir key shorter than the content key", Json{{"alg", "dir"}, {"enc", "A256GCM"}}, 16},
      {"key wrap with a key of another size", Json{{"alg", "A128KW"}, {"enc", "A256GCM"}}, 32},
      {"unknown content encryption", Json{{"alg", "dir"}, {"enc", "A512GCM"}}, 32},
      {"unknown key management", Json{{"alg", "RSA-OAEP"}, {"enc", "A256GCM"}}, 32},
      {"DIR in capitals", Json{{"alg", "DIR"}, {"enc", "A256GCM"}}, 32},
      {"no alg", Json{{"enc", "A256GCM"}}, 32},
      {"alg not text", Json{{"alg", 1}, {"enc", "A256GCM"}}, 32},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_THROW(encrypt_compact_jwe(test_case.header, "{}", std::string(test_case.key_size, 'k')), JweError);
  }
}

// The reference library opens our tokens, run live. Skipped where it is not installed.
TEST(CompactJweOracle, ReferenceLibraryOpensOurTokens) {
  if (std::system("/usr/bin/python3 -c 'import jwcrypto' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-jwcrypto is not installed for /usr/bin/python3: the live check against the reference "
                    "library is skipped (the committed vectors still ran)";
  }
  const Json vectors = jwe_vectors();
  const std::string plaintext = "{\"sub\": \"caf\\u00e9\", \"iat\": 1700000000}";
  Json tokens = Json::array();
  for (const Json& vector : vectors["cases"]) {
    const std::string key_hex = vector["key_hex"].get<std::string>();
    tokens.push_back(Json{{"key_hex", key_hex},
                          {"token", encrypt_compact_jwe(header_of(vector), plaintext, from_hex(key_hex))}});
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vorn_jwe_oracle_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&tokens)));
  std::filesystem::create_directories(dir);
  const auto input = dir / "tokens.json";
  const auto output = dir / "opened.json";
  const auto script = dir / "open.py";
  std::ofstream(input) << tokens.dump();
  std::ofstream(script) << R"(import json, sys
from jwcrypto import jwe, jwk
from jwcrypto.common import base64url_encode
out = []
for item in json.load(open(sys.argv[1])):
    opened = jwe.JWE()
    opened.deserialize(item["token"], key=jwk.JWK(kty="oct", k=base64url_encode(bytes.fromhex(item["key_hex"]))))
    out.append({"plaintext": opened.payload.decode("utf-8"), "header": json.loads(opened.objects["protected"])})
json.dump(out, open(sys.argv[2], "w"))
)";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + input.string() + " " + output.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << "the reference library refused a token";
  const Json opened = Json::parse(std::ifstream(output));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(opened.size(), tokens.size());
  for (std::size_t i = 0; i < opened.size(); ++i) {
    SCOPED_TRACE(vectors["cases"][i]["alg"].get<std::string>() + " " + vectors["cases"][i]["enc"].get<std::string>());
    EXPECT_EQ(opened[i]["plaintext"], plaintext);
    EXPECT_EQ(opened[i]["header"]["alg"], vectors["cases"][i]["alg"]);
    EXPECT_EQ(opened[i]["header"]["enc"], vectors["cases"][i]["enc"]);
  }
}

}  // namespace
