// The event-stream decoder over whole messages, arbitrary chunk boundaries and corrupt input.
#include "provider_clients/bedrock/event_stream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/bedrock_fake.hpp"
#include "support/test_data.hpp"

namespace {

using provider_clients::bedrock::EventStreamDecoder;
using provider_clients::bedrock::EventStreamError;
using provider_clients::bedrock::EventStreamMessage;

// Feeds the bytes in slices of at most piece bytes and drains every complete message after each
// slice. next() returns false while no whole message is buffered, so a message split across slices
// comes out once its last byte arrives. The final check requires that no half message is left
// behind.
std::vector<EventStreamMessage> decode_in_pieces(const std::string& bytes, std::size_t piece) {
  EventStreamDecoder decoder;
  std::vector<EventStreamMessage> messages;
  EventStreamMessage message;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    decoder.feed(std::string_view(bytes).substr(at, piece));
    while (decoder.next(message)) messages.push_back(message);
  }
  EXPECT_FALSE(decoder.has_partial_message());
  return messages;
}

TEST(EventStreamCrc, MatchesTheStandardCheckValue) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789", and empty input gives 0.
  EXPECT_EQ(provider_clients::bedrock::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(provider_clients::bedrock::crc32(""), 0u);
  // Continuing a CRC over a split input gives the CRC of the whole.
  EXPECT_EQ(provider_clients::bedrock::crc32("6789", provider_clients::bedrock::crc32("12345")), 0xCBF43926u);
}

TEST(EventStreamDecoder, ReadsMessagesAcrossAnyChunkBoundaries) {
  // The first payload holds a multi-byte UTF-8 character, and an exception message sits between
  // two events.
  const std::string transcript = vorn_test::bedrock::event_frame("contentBlockDelta", {{"delta", {{"text", "Hé"}}}}) +
                                 vorn_test::bedrock::exception_frame("throttlingException", "slow down") +
                                 vorn_test::bedrock::event_frame("messageStop", {{"stopReason", "end_turn"}});
  // A piece equal to the transcript size feeds everything in a single call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{13}, transcript.size()}) {
    SCOPED_TRACE(piece);
    const auto messages = decode_in_pieces(transcript, piece);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].header(":event-type"), "contentBlockDelta");
    EXPECT_EQ(messages[0].header(":message-type"), "event");
    EXPECT_EQ(messages[0].payload, R"({"delta":{"text":"Hé"}})");
    EXPECT_EQ(messages[1].header(":message-type"), "exception");
    EXPECT_EQ(messages[1].header(":exception-type"), "throttlingException");
    EXPECT_EQ(messages[2].header(":event-type"), "messageStop");
    // The exception-type header appears only on exception messages, and header() returns an empty
    // optional when a header is absent.
    EXPECT_FALSE(messages[2].header(":exception-type").has_value());
  }
}

// The typed header kinds other than strings, from a frame built byte by byte.
TEST(EventStreamDecoder, ReadsEveryHeaderType) {
  std::string headers;
  // Writes one header prefix: a one-byte name length, the name, then the one-byte type tag. The
  // value bytes, if any, are appended separately.
  auto name = [&headers](std::string_view text, char type) {
    headers += static_cast<char>(text.size());
    headers += text;
    headers += type;
  };
  // Types 0 and 1 carry no value bytes and read as numbers 1 and 0.
  name("t", 0);
  name("f", 1);
  name("b", 2);
  // The one-byte value 0xFF reads as -1, so single bytes are signed.
  headers += '\xFF';
  name("s", 3);
  headers += std::string("\x01\x02", 2);
  name("i", 4);
  // FF FF FF FE reads as -2: a signed, big-endian four-byte value.
  headers += std::string("\xFF\xFF\xFF\xFE", 4);
  name("l", 5);
  headers += std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
  name("by", 6);
  // A two-byte length of 2 precedes the bytes 00 01, which are kept as text including the NUL.
  headers += std::string("\x00\x02\x00\x01", 4);
  name("ts", 8);
  headers += std::string("\x00\x00\x01\x8f\x00\x00\x00\x00", 8);
  name("u", 9);
  // The 16-byte value has no length prefix and is kept as text.
  headers += std::string(16, 'u');
  // Slices of 5 bytes cut the header block at several points.
  const auto messages = decode_in_pieces(vorn_test::bedrock::raw_frame(headers, "{}"), 5);
  ASSERT_EQ(messages.size(), 1u);
  const auto& h = messages[0].headers;
  ASSERT_EQ(h.size(), 9u);
  EXPECT_EQ(h[0].number, 1);
  EXPECT_EQ(h[1].number, 0);
  EXPECT_EQ(h[2].number, -1);
  EXPECT_EQ(h[3].number, 0x0102);
  EXPECT_EQ(h[4].number, -2);
  EXPECT_EQ(h[5].number, std::int64_t{1} << 32);
  EXPECT_EQ(h[6].text, std::string("\x00\x01", 2));
  EXPECT_EQ(h[7].number, std::int64_t{0x18f} << 32);
  EXPECT_EQ(h[8].text, std::string(16, 'u'));
  EXPECT_EQ(messages[0].payload, "{}");
}

TEST(EventStreamDecoder, CorruptInputRaisesTypedErrors) {
  const std::string good = vorn_test::bedrock::event_frame("messageStop", {{"stopReason", "end_turn"}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string bad_message_crc = good;
  // Byte 20 lies past the 12-byte prelude, so only the message CRC can catch the flip.
  bad_message_crc[20] ^= 0x01;
  std::string bad_prelude_crc = good;
  // Byte 9 lies in the prelude's own CRC, bytes 8 to 11, so the prelude check fails.
  bad_prelude_crc[9] ^= 0x01;
  // A string header that claims more bytes than its block holds (message CRC made right again).
  const std::string bad_header = vorn_test::bedrock::raw_frame(std::string("\x01x\x07\x00\x50", 5), "{}");
  // Type tag 0x0F is not a header type the decoder knows.
  const std::string unknown_type = vorn_test::bedrock::raw_frame(std::string("\x01x\x0Fz", 4), "{}");
  const std::vector<Case> cases{
      {"message checksum", bad_message_crc},
      {"prelude checksum", bad_prelude_crc},
      {"header past its block", bad_header},
      {"unknown header type", unknown_type},
      {"length below the minimum", vorn_test::bedrock::prelude_only(8, 0)},
      {"headers longer than the message", vorn_test::bedrock::prelude_only(20, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamDecoder decoder;
    EventStreamMessage message;
    // An error may surface in feed() or in next(), so both calls sit inside the expectation.
    EXPECT_THROW(
        {
          decoder.feed(c.bytes);
          while (decoder.next(message)) {
          }
        },
        EventStreamError);
    // A spent decoder refuses more input rather than resynchronising on garbage.
    EXPECT_THROW(decoder.feed(good), EventStreamError);
  }
}

TEST(EventStreamDecoder, RefusesAnOversizedMessageBeforeBufferingIt) {
  // The prelude of a 1 GiB message declares a length above the limit. feed() throws as soon as the
  // prelude is read, without waiting for or buffering the body.
  EventStreamDecoder decoder({.max_message_bytes = 1024});
  // Only the prelude of a 1 GiB message arrives: refused at once.
  EXPECT_THROW(decoder.feed(vorn_test::bedrock::prelude_only(1u << 30, 0)), EventStreamError);
  // A complete frame over 64 bytes is likewise refused inside feed().
  EventStreamDecoder small({.max_message_bytes = 64});
  EXPECT_THROW(small.feed(vorn_test::bedrock::event_frame("metadata", {{"usage", std::string(100, 'x')}})),
               EventStreamError);
}

TEST(EventStreamDecoder, ReportsAMessageCutShort) {
  const std::string frame = vorn_test::bedrock::event_frame("messageStop", {{"stopReason", "end_turn"}});
  EventStreamDecoder decoder;
  EventStreamMessage message;
  // Withholding the last three bytes leaves the trailing message CRC incomplete. next() yields
  // nothing yet, and has_partial_message reports the buffered bytes.
  decoder.feed(std::string_view(frame).substr(0, frame.size() - 3));
  EXPECT_FALSE(decoder.next(message));
  EXPECT_TRUE(decoder.has_partial_message());
  decoder.feed(std::string_view(frame).substr(frame.size() - 3));
  EXPECT_TRUE(decoder.next(message));
  EXPECT_FALSE(decoder.has_partial_message());
}

}  // namespace

namespace {

// Turns each pair of hex digits into one byte and drops a trailing odd digit. stoi throws on a
// non-hex pair.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Writes two lower-case hex digits per byte, high nibble first.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Frames whose decoding python3-botocore's reader gave (tests/data/bedrock/generate_event_stream.py).
TEST(EventStreamDecoder, DecodesAsTheSdkReaderDoes) {
  // Each of the three cases holds a frame in hex, its expected payload and its headers keyed by
  // name. A header's expectation gives text, bytes_hex for byte values, or a number.
  const auto data = nlohmann::ordered_json::parse(vorn_test::read_test_data("bedrock/event_stream_frames.json"));
  ASSERT_EQ(data["cases"].size(), 3u);
  for (const auto& example : data["cases"]) {
    SCOPED_TRACE(example["name"].get<std::string>());
    const std::string bytes = from_hex(example["hex"].get<std::string>());
    // Slices of 3 bytes make the reference frames go through reassembly too.
    const auto messages = decode_in_pieces(bytes, 3);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, example["payload"].get<std::string>());
    ASSERT_EQ(messages[0].headers.size(), example["headers"].size());
    for (const auto& header : messages[0].headers) {
      // Headers are looked up by name, so their order in the frame does not matter here.
      const auto& expected = example["headers"][header.name];
      if (expected.contains("text")) {
        EXPECT_EQ(header.text, expected["text"].get<std::string>()) << header.name;
      }
      if (expected.contains("bytes_hex")) {
        EXPECT_EQ(to_hex(header.text), expected["bytes_hex"].get<std::string>()) << header.name;
      }
      if (expected.contains("number")) {
        EXPECT_EQ(header.number, expected["number"].get<std::int64_t>()) << header.name;
      }
    }
  }
  // The test kit frames events byte for byte as the checked frames are.
  const auto& event = data["cases"][0];
  // The kit's frame(), given headers in this order, must reproduce the first reference case byte
  // for byte. This ties the kit-built frames used by the other tests to the reference.
  EXPECT_EQ(to_hex(vorn_test::bedrock::frame({{":event-type", "contentBlockDelta"},
                                              {":content-type", "application/json"},
                                              {":message-type", "event"}},
                                             event["payload"].get<std::string>())),
            event["hex"].get<std::string>());
}

}  // namespace
