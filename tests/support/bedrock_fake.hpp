#pragma once
// A loopback Bedrock Runtime for tests: Converse and ConverseStream on a `FakeServer`, with
// every request's SigV4 signature checked by a verifier of the test kit's own (so a signing
// fault of the client fails the test with a 403, as the service would answer), and the
// event-stream framing written here independently of the client's reader.
//
//   vorn_test::bedrock::BedrockFake fake;                          // AKIDEXAMPLE / its secret, us-east-1
//   fake.on_converse("anthropic.claude-v2:1", vorn_test::bedrock::converse_reply({text_block("Hi")}));
//   fake.on_converse_stream("anthropic.claude-v2:1", vorn_test::bedrock::text_stream({"Hel", "lo"}));
//   ... client with endpoint_url = fake.endpoint_url() ...
//   EXPECT_EQ(fake.signature_failures(), 0u);
//   Json sent = fake.last_request().json();

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server.hpp"

namespace vorn_test::bedrock {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kAccessKeyId = "AKIDEXAMPLE";
inline constexpr std::string_view kSecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// ---- event-stream framing ----
// One frame with string headers (type 7) in the given order.
std::string frame(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payload);
// A frame with an already encoded header block.
std::string raw_frame(std::string_view header_block, std::string_view payload);
// Only a 12-byte prelude (with a right prelude CRC) announcing these lengths.
std::string prelude_only(std::uint32_t total_length, std::uint32_t headers_length);
// An event as the service frames it (":event-type", ":content-type", ":message-type").
std::string event_frame(std::string_view event_type, const Json& payload);
// An exception frame (":exception-type", ":content-type", ":message-type" "exception").
std::string exception_frame(std::string_view exception_type, std::string_view message);
// CRC-32 written for the kit (a plain table), apart from the client's.
std::uint32_t kit_crc32(std::string_view bytes);

// ---- Converse replies and stream transcripts ----
Json text_block(std::string text);
Json tool_use_block(std::string id, std::string name, Json input);
Json usage(int input_tokens, int output_tokens, std::optional<int> cache_read = std::nullopt,
           std::optional<int> cache_write = std::nullopt);
Json converse_reply(std::vector<Json> blocks, std::string stop_reason = "end_turn", Json usage_map = usage(10, 5));
// Frames of a stream: messageStart, one text block of these fragments, messageStop, metadata.
std::vector<std::string> text_stream(const std::vector<std::string>& fragments, std::string stop_reason = "end_turn",
                                     Json usage_map = usage(10, 5));
// Frames of a tool-use block: start with id and name, one delta per input fragment, stop.
std::vector<std::string> tool_use_frames(int index, std::string id, std::string name,
                                         const std::vector<std::string>& input_fragments);
std::vector<std::string> text_frames(int index, const std::vector<std::string>& fragments);
std::vector<std::string> reasoning_frames(int index, const std::vector<std::string>& fragments);
std::vector<std::string> end_frames(std::string stop_reason = "end_turn", Json usage_map = usage(10, 5));
// Joins transcripts.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts);

// ---- signature checks ----
struct SignatureCheck {
  bool ok = false;
  std::string reason;  // why not
};
struct SigningSecrets {
  std::string access_key_id = std::string(kAccessKeyId);
  std::string secret_access_key = std::string(kSecretAccessKey);
  std::optional<std::string> session_token;  // required when set
  std::string region = "us-east-1";
  std::string service = "bedrock";
};
// Recomputes the signature of a received request from what arrived on the wire.
SignatureCheck verify_signature(const RecordedRequest& request, const SigningSecrets& secrets);

// The "/model/<id>/<action>" path for a model id (encoded by the kit's own encoder).
std::string model_path(std::string_view model_id, std::string_view action);

class BedrockFake {
 public:
  using ConverseHandler = std::function<FakeReply(const Json& request)>;

  explicit BedrockFake(SigningSecrets secrets = {});
  ~BedrockFake();

  std::string endpoint_url() const;
  FakeServer& server();

  void on_converse(std::string_view model_id, Json reply);
  void on_converse(std::string_view model_id, ConverseHandler handler);
  // A 200 event-stream reply sent chunked, one chunk per frame (or per `piece_bytes` bytes).
  void on_converse_stream(std::string_view model_id, std::vector<std::string> frames,
                          std::optional<std::size_t> piece_bytes = std::nullopt);
  void on_converse_stream(std::string_view model_id, ConverseHandler handler);

  std::size_t signature_failures() const;
  std::string last_signature_failure() const;
  std::vector<RecordedRequest> requests() const;
  RecordedRequest last_request() const;

  // A reply made of event-stream frames (chunked, one chunk per frame or per piece).
  static FakeReply stream_reply(const std::vector<std::string>& frames,
                                std::optional<std::size_t> piece_bytes = std::nullopt);
  // An AWS error reply: JSON {"message": ...} with `x-amzn-ErrorType`.
  static FakeReply error_reply(int status, std::string error_type, std::string message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test::bedrock
