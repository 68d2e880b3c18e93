#pragma once
// A loopback Snowflake SQL REST API v2 for tests: POST /api/v2/statements (and the GETs
// of a running statement and of result partitions), with the caller's credentials checked
// (a programmatic access token by value, a key-pair JWT by its RS256 signature against the
// user's public key and by its issuer and subject), and the embedding statement of
// `AI_EMBED` row selects run on "?" placeholders bound from "bindings".
//
//   vorn_test::snowflake::SnowflakeFake fake({.account = "MYORG-ACCT", .user = "SVC", .token = "pat-1"});
//   Json config = fake.connection_config();   // host, port, protocol http, account, user, token...
//   fake.statements();                        // every statement body received
//
// The vector of row i is [code points of its text, i], delivered as the service delivers an
// ARRAY column: JSON text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"

namespace vorn_test::snowflake {

struct SnowflakeFakeOptions {
  std::string account = "MYORG-ACCT";
  std::string user = "SVC_EMBED";
  std::optional<std::string> token;           // accepted programmatic access token
  std::optional<std::string> public_key_pem;  // accepted key pair
};

// A fresh RSA key pair: {private key PEM (PKCS#8), public key PEM}.
std::pair<std::string, std::string> generate_rsa_key_pair();

class SnowflakeFake {
 public:
  explicit SnowflakeFake(SnowflakeFakeOptions options);
  ~SnowflakeFake();

  // Settings that reach this server: host, port, protocol, account, user, and the token
  // when one is accepted.
  Json connection_config() const;
  FakeServer& server();

  // The next statements answer 202 and their result comes on the first poll.
  void set_asynchronous(bool asynchronous);
  // Results of more rows than this come in partitions of this many rows.
  void set_partition_rows(std::size_t rows);
  // The next statement fails with this status and body (once).
  void fail_next(int status, Json body);

  std::vector<Json> statements() const;
  std::size_t authentication_failures() const;
  std::string last_authentication_failure() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test::snowflake
