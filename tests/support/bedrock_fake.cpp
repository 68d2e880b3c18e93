/*
 * Supports Bedrock tests in three parts: free functions build event-stream frames and Converse
 * JSON, verify_signature recomputes a SigV4 signature from a recorded request, and BedrockFake
 * registers Converse routes on a FakeServer. Each registered route goes through State::answer. It
 * verifies the signature first and turns a failure into a counted 403, then parses the body, and
 * only then calls the test's handler. The fake and its route handlers share State, and the failure
 * count and last reason are read and written under its mutex.
 */
#include "bedrock_fake.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace vorn_test::bedrock {

namespace bedrock_fake_detail {

// Appends the value big-endian, most significant byte first, as the event-stream prelude and CRC
// fields need; 258 becomes the bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// Lowercase hex, two digits per byte, high nibble first; signatures and payload hashes are
// compared in this lowercase form.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Hex SHA-256 of the bytes, used both for the payload hash and for the hash of the canonical
// request.
std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

// Returns raw bytes rather than hex so each result can key the next step of the signing-key chain;
// only the final signature is turned into hex.
std::string hmac_raw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Header names may arrive in any case, but the signed-header list is compared in lowercase.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Drops leading and trailing spaces and tabs and collapses each inner run into one space, so '  a
// \t b ' becomes 'a b'; header values enter the canonical request in this form.
std::string trimmed(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The signing rules' encoding: unreserved bytes kept, "/" kept when asked.
std::string aws_encode(std::string_view text, bool keep_slash) {
  // Hex digits here are uppercase, so a:b becomes a%3Ab; with keep_slash false a slash becomes %2F
  // as well.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

// Keeps empty parts: a,,b gives three parts, a trailing separator adds an empty last part, and an
// empty text gives one empty part. The callers' exact size checks therefore also reject doubled or
// trailing separators.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace bedrock_fake_detail

using namespace bedrock_fake_detail;

// Standard reflected CRC-32, kept separate from any CRC code in the client. The 256-entry table is
// built once on the first call, and the register starts as all ones and is inverted at the end.
std::uint32_t kit_crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> rows{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      rows[i] = c;
    }
    return rows;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The 16 counts the 12-byte prelude (two lengths and their CRC) plus the 4-byte message CRC, so
// empty headers and payload give a total of 16. The prelude CRC covers the first eight bytes, and
// the final CRC covers everything written before it, including the prelude CRC.
std::string raw_frame(std::string_view header_block, std::string_view payload) {
  std::string out;
  const auto total = static_cast<std::uint32_t>(16 + header_block.size() + payload.size());
  put_u32(out, total);
  put_u32(out, static_cast<std::uint32_t>(header_block.size()));
  put_u32(out, kit_crc32(out));
  out.append(header_block);
  out.append(payload);
  put_u32(out, kit_crc32(out));
  return out;
}

// The prelude CRC is computed over the lengths exactly as given, so lengths larger than any data
// that follows still pass the prelude check.
std::string prelude_only(std::uint32_t total_length, std::uint32_t headers_length) {
  std::string out;
  put_u32(out, total_length);
  put_u32(out, headers_length);
  put_u32(out, kit_crc32(out));
  return out;
}

// Each header is encoded as a one-byte name length, the name, the type byte 7, a two-byte
// big-endian value length, and the value; a three-character value is preceded by 00 03.
std::string frame(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payload) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(7);
    block += static_cast<char>((value.size() >> 8) & 0xFF);
    block += static_cast<char>(value.size() & 0xFF);
    block += value;
  }
  return raw_frame(block, payload);
}

// The payload is the compact JSON dump, and the three headers are written in this fixed order.
std::string event_frame(std::string_view event_type, const Json& payload) {
  return frame({{":event-type", std::string(event_type)}, {":content-type", "application/json"}, {":message-type", "event"}},
               payload.dump());
}

std::string exception_frame(std::string_view exception_type, std::string_view message) {
  return frame({{":exception-type", std::string(exception_type)},
                {":content-type", "application/json"},
                {":message-type", "exception"}},
               Json{{"message", message}}.dump());
}

Json text_block(std::string text) { return Json{{"text", std::move(text)}}; }

Json tool_use_block(std::string id, std::string name, Json input) {
  return Json{{"toolUse", {{"toolUseId", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}}}};
}

// totalTokens adds the cache counts to input and output, so usage(10, 5, 3) gives 18; the cache
// fields appear only when they are given.
Json usage(int input_tokens, int output_tokens, std::optional<int> cache_read, std::optional<int> cache_write) {
  Json map{{"inputTokens", input_tokens}, {"outputTokens", output_tokens},
           {"totalTokens", input_tokens + output_tokens + cache_read.value_or(0) + cache_write.value_or(0)}};
  if (cache_read) map["cacheReadInputTokens"] = *cache_read;
  if (cache_write) map["cacheWriteInputTokens"] = *cache_write;
  return map;
}

// Wraps the blocks as the assistant message's content and adds a fixed latencyMs of 123.
Json converse_reply(std::vector<Json> blocks, std::string stop_reason, Json usage_map) {
  return Json{{"output", {{"message", {{"role", "assistant"}, {"content", std::move(blocks)}}}}},
              {"stopReason", std::move(stop_reason)},
              {"usage", std::move(usage_map)},
              {"metrics", {{"latencyMs", 123}}}};
}

// Emits one contentBlockDelta per fragment in order, then a contentBlockStop, all with the same
// index; no contentBlockStart is emitted for text.
std::vector<std::string> text_frames(int index, const std::vector<std::string>& fragments) {
  std::vector<std::string> frames;
  for (const auto& fragment : fragments) {
    frames.push_back(event_frame("contentBlockDelta", {{"delta", {{"text", fragment}}}, {"contentBlockIndex", index}}));
  }
  frames.push_back(event_frame("contentBlockStop", {{"contentBlockIndex", index}}));
  return frames;
}

// After the text fragments, one more delta carries a fixed signature, so each reasoning block ends
// with a signature delta before its stop.
std::vector<std::string> reasoning_frames(int index, const std::vector<std::string>& fragments) {
  std::vector<std::string> frames;
  for (const auto& fragment : fragments) {
    frames.push_back(event_frame("contentBlockDelta",
                                 {{"delta", {{"reasoningContent", {{"text", fragment}}}}}, {"contentBlockIndex", index}}));
  }
  frames.push_back(event_frame("contentBlockDelta",
                               {{"delta", {{"reasoningContent", {{"signature", "c2ln"}}}}}, {"contentBlockIndex", index}}));
  frames.push_back(event_frame("contentBlockStop", {{"contentBlockIndex", index}}));
  return frames;
}

// Unlike text, a tool-use block opens with a contentBlockStart carrying the id and name; each
// input fragment is then sent as a string in its own delta.
std::vector<std::string> tool_use_frames(int index, std::string id, std::string name,
                                         const std::vector<std::string>& input_fragments) {
  std::vector<std::string> frames;
  frames.push_back(event_frame("contentBlockStart", {{"start", {{"toolUse", {{"toolUseId", id}, {"name", name}}}}},
                                                     {"contentBlockIndex", index}}));
  for (const auto& fragment : input_fragments) {
    frames.push_back(
        event_frame("contentBlockDelta", {{"delta", {{"toolUse", {{"input", fragment}}}}}, {"contentBlockIndex", index}}));
  }
  frames.push_back(event_frame("contentBlockStop", {{"contentBlockIndex", index}}));
  return frames;
}

// messageStop carries the stop reason, and metadata carries the usage with a fixed latencyMs of
// 42.
std::vector<std::string> end_frames(std::string stop_reason, Json usage_map) {
  return {event_frame("messageStop", {{"stopReason", std::move(stop_reason)}}),
          event_frame("metadata", {{"usage", std::move(usage_map)}, {"metrics", {{"latencyMs", 42}}}})};
}

// Moves frames out of the parts in order; parts is taken by value, so the moves leave the caller's
// vectors untouched.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) {
    for (auto& frame : part) all.push_back(std::move(frame));
  }
  return all;
}

// Places the text at content block index 0, between a messageStart and the end frames.
std::vector<std::string> text_stream(const std::vector<std::string>& fragments, std::string stop_reason, Json usage_map) {
  return concat({{event_frame("messageStart", {{"role", "assistant"}})},
                 text_frames(0, fragments),
                 end_frames(std::move(stop_reason), std::move(usage_map))});
}

// Encodes the id with slashes encoded too, so m:1 gives /model/m%3A1/converse; the verifier later
// encodes the received path once more.
std::string model_path(std::string_view model_id, std::string_view action) {
  return "/model/" + aws_encode(model_id, false) + "/" + std::string(action);
}

// Checks the Authorization header's form, the credential scope against the secrets, X-Amz-Date and
// the session token. It then rebuilds the canonical request and string to sign and compares the
// recomputed hex signature. The reason of the first failing step is returned.
SignatureCheck verify_signature(const RecordedRequest& request, const SigningSecrets& secrets) {
  const auto authorization = request.header("authorization");
  if (!authorization) return {false, "no Authorization header"};
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (authorization->rfind(prefix, 0) != 0) return {false, "not an AWS4-HMAC-SHA256 authorization"};
  // Credential, SignedHeaders and Signature must be exactly three comma-separated fields; trimmed
  // removes the spaces after the commas, while the credential follows the prefix directly.
  const auto fields = split(authorization->substr(prefix.size()), ',');
  if (fields.size() != 3) return {false, "malformed authorization"};
  const std::string credential = fields[0];
  std::string signed_headers = trimmed(fields[1]);
  std::string signature = trimmed(fields[2]);
  if (signed_headers.rfind("SignedHeaders=", 0) != 0 || signature.rfind("Signature=", 0) != 0) {
    return {false, "malformed authorization"};
  }
  // 14 and 10 are the lengths of the SignedHeaders= and Signature= prefixes checked above.
  signed_headers = signed_headers.substr(14);
  signature = signature.substr(10);
  // The scope is access key, date, region, service and aws4_request, five parts split on slashes.
  const auto scope = split(credential, '/');
  if (scope.size() != 5) return {false, "malformed credential scope"};
  if (scope[0] != secrets.access_key_id) return {false, "unknown access key id"};
  if (scope[2] != secrets.region || scope[3] != secrets.service || scope[4] != "aws4_request") {
    return {false, "wrong credential scope " + credential};
  }
  const auto amz_date = request.header("x-amz-date");
  // The date must be 16 characters long, and its first 8, the day, must equal the scope's date
  // part.
  if (!amz_date || amz_date->size() != 16 || amz_date->substr(0, 8) != scope[1]) return {false, "bad X-Amz-Date"};
  const auto token = request.header("x-amz-security-token");
  // Compares optionals: when no token is expected, a request that carries one also fails; when one
  // is expected, it must match exactly.
  if (secrets.session_token != token) return {false, "wrong or missing session token"};
  const auto names = split(signed_headers, ';');
  for (const char* required : {"host", "x-amz-date"}) {
    if (std::find(names.begin(), names.end(), required) == names.end()) return {false, std::string(required) + " not signed"};
  }
  if (token && std::find(names.begin(), names.end(), "x-amz-security-token") == names.end()) {
    return {false, "x-amz-security-token not signed"};
  }
  // The canonical request from what arrived: the path exactly as sent, encoded once more.
  std::string canonical = request.method + "\n" + aws_encode(request.path, true) + "\n";
  // Query parts are split on & and then on the first =, a part without = gets an empty value, and
  // pairs are sorted by name and then value; names and values are used as received, without
  // re-encoding.
  std::vector<std::pair<std::string, std::string>> query;
  if (!request.query.empty()) {
    for (const auto& part : split(request.query, '&')) {
      const auto eq = part.find('=');
      query.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    }
  }
  std::sort(query.begin(), query.end());
  for (std::size_t i = 0; i < query.size(); ++i) canonical += (i ? "&" : "") + query[i].first + "=" + query[i].second;
  canonical += "\n";
  // Header lines follow the order of SignedHeaders, not the order of arrival. Repeated headers
  // with the same name are trimmed and joined with commas, and a signed header that did not arrive
  // fails the check.
  for (const auto& name : names) {
    std::string joined;
    bool found = false;
    for (const auto& [header, value] : request.headers) {
      if (lowered(header) == name) {
        joined += (found ? "," : "") + trimmed(value);
        found = true;
      }
    }
    if (!found) return {false, "signed header " + name + " missing"};
    canonical += name + ":" + joined + "\n";
  }
  // The blank line ends the header block; then come the signed-header list and the hex hash of the
  // exact body bytes.
  canonical += "\n" + signed_headers + "\n" + sha256(request.body);
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + *amz_date + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] +
                              "/aws4_request\n" + sha256(canonical);
  // The signing key is HMAC-chained from AWS4 plus the secret through date, region, service and
  // aws4_request, in that order.
  std::string key = hmac_raw("AWS4" + secrets.secret_access_key, scope[1]);
  key = hmac_raw(key, scope[2]);
  key = hmac_raw(key, scope[3]);
  key = hmac_raw(key, "aws4_request");
  const std::string expected = hmac_raw(key, to_sign);
  // The recomputed signature is compared as lowercase hex, so a signature sent in uppercase fails.
  if (hex(reinterpret_cast<const unsigned char*>(expected.data()), expected.size()) != signature) {
    return {false, "The request signature we calculated does not match the signature you provided."};
  }
  return {true, ""};
}

// BedrockFake owns State through a shared_ptr. Route handlers hold only weak pointers, because
// they are stored inside the server that State owns, and a strong pointer would form a cycle.
struct BedrockFake::State {
  SigningSecrets secrets;
  FakeServer server;
  mutable std::mutex mutex;
  std::size_t failures = 0;
  std::string last_failure;

  // Checks the signature first, as the service does, then answers.
  FakeReply answer(const RecordedRequest& request, const ConverseHandler& handler) {
    // A signature failure is counted and answered with a 403 before the body is examined, so the
    // handler never sees a request that failed the check.
    const auto check = verify_signature(request, secrets);
    if (!check.ok) {
      std::lock_guard lock(mutex);
      ++failures;
      last_failure = check.reason;
      return error_reply(403, "InvalidSignatureException", check.reason);
    }
    // Parsed without exceptions: invalid JSON comes back discarded and, like a body that is not an
    // object, gets a 400 ValidationException without reaching the handler.
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return error_reply(400, "ValidationException", "Malformed input request.");
    return handler(body);
  }
};

// State is created empty and the secrets are moved in afterwards, since State has no constructor
// that takes them.
BedrockFake::BedrockFake(SigningSecrets secrets) : state_(std::make_shared<State>()) {
  state_->secrets = std::move(secrets);
}

BedrockFake::~BedrockFake() = default;

std::string BedrockFake::endpoint_url() const { return state_->server.url(); }
FakeServer& BedrockFake::server() { return state_->server; }

// With piece_bytes, all frames are joined and cut at fixed offsets regardless of frame borders:
// frames of 60 and 40 bytes with 30-byte pieces give pieces of 30, 30, 30 and 10. Without it, each
// frame is one piece.
FakeReply BedrockFake::stream_reply(const std::vector<std::string>& frames, std::optional<std::size_t> piece_bytes) {
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
  reply.headers.emplace_back("x-amzn-RequestId", "f0e1d2c3-0000-4000-8000-000000000001");
  if (piece_bytes) {
    std::string all;
    for (const auto& frame : frames) all += frame;
    for (std::size_t at = 0; at < all.size(); at += *piece_bytes) reply.pieces.push_back({all.substr(at, *piece_bytes)});
  } else {
    for (const auto& frame : frames) reply.pieces.push_back({frame});
  }
  // With no frames there are no pieces, so the reply falls back to an empty plain body.
  if (reply.pieces.empty()) reply.body = "";
  return reply;
}

// x-amzn-ErrorType gets the type followed by a colon and a fixed suffix.
FakeReply BedrockFake::error_reply(int status, std::string error_type, std::string message) {
  return FakeReply::json(Json{{"message", std::move(message)}}, status)
      .with_header("x-amzn-ErrorType", error_type + ":http://internal.amazon.com/coral/com.amazon.bedrock/");
}

// The same JSON is served for every request to this model, whatever body was sent.
void BedrockFake::on_converse(std::string_view model_id, Json reply) {
  on_converse(model_id, [reply = std::move(reply)](const Json&) { return FakeReply::json(reply); });
}

void BedrockFake::on_converse(std::string_view model_id, ConverseHandler handler) {
  // Captures only a weak pointer to State, for the reason given at State.
  std::weak_ptr<State> weak = state_;
  state_->server.on("POST", model_path(model_id, "converse"),
                    [weak, handler = std::move(handler)](const RecordedRequest& request) {
                      return weak.lock()->answer(request, handler);
                    });
}

void BedrockFake::on_converse_stream(std::string_view model_id, std::vector<std::string> frames,
                                     std::optional<std::size_t> piece_bytes) {
  // Frames and piece size are captured by value, so the same stream is replayed for each request.
  on_converse_stream(model_id, [frames = std::move(frames), piece_bytes](const Json&) {
    return stream_reply(frames, piece_bytes);
  });
}

void BedrockFake::on_converse_stream(std::string_view model_id, ConverseHandler handler) {
  std::weak_ptr<State> weak = state_;
  state_->server.on("POST", model_path(model_id, "converse-stream"),
                    [weak, handler = std::move(handler)](const RecordedRequest& request) {
                      return weak.lock()->answer(request, handler);
                    });
}

// Read under the same mutex that answer holds while counting a failure.
std::size_t BedrockFake::signature_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

std::string BedrockFake::last_signature_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_failure;
}

std::vector<RecordedRequest> BedrockFake::requests() const { return state_->server.requests(); }
RecordedRequest BedrockFake::last_request() const { return state_->server.last_request(); }

}  // namespace vorn_test::bedrock
