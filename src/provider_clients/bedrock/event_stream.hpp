#pragma once
// An incremental reader of the `application/vnd.amazon.eventstream` framing that Bedrock
// streams use: each message is a prelude (total length, headers length, prelude CRC32), typed
// headers, a payload and a CRC32 of the whole message, all big-endian.
//
//   EventStreamDecoder decoder;                  // caps: 16 MiB per message, 128 KiB of headers
//   EventStreamMessage message;                  // reused: its storage is kept between messages
//   decoder.feed(piece);                         // any chunk boundaries
//   while (decoder.next(message)) {
//     if (message.header(":message-type") == "event") handle(*message.header(":event-type"), message.payload);
//   }
//   if (decoder.has_partial_message()) ...       // the stream was cut inside a message
//
// Corrupt input (a CRC that does not match, a length below the minimum or above the cap, a
// header that runs past its block, an unknown header type) raises `EventStreamError`; the
// decoder is then spent. Work is linear in the bytes fed: a message is checked once, when
// its last byte has arrived.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace provider_clients::bedrock {

class EventStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// CRC-32 (IEEE 802.3, the zlib polynomial), continued from `crc` (0 to start).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

struct EventStreamHeader {
  enum class Type : std::uint8_t {
    bool_true = 0, bool_false = 1, byte = 2, int16 = 3, int32 = 4, int64 = 5,
    bytes = 6, string = 7, timestamp = 8, uuid = 9,
  };
  std::string name;
  Type type = Type::string;
  std::string text;           // bytes, string, and the 16 bytes of a uuid
  std::int64_t number = 0;    // the integer kinds and timestamps (milliseconds); 1/0 for booleans
};

struct EventStreamMessage {
  std::vector<EventStreamHeader> headers;
  std::string payload;

  // The text of a string (or bytes) header, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct EventStreamLimits {
  std::size_t max_message_bytes = std::size_t{16} << 20;
  std::size_t max_header_bytes = std::size_t{128} << 10;
};

class EventStreamDecoder {
 public:
  EventStreamDecoder() = default;
  explicit EventStreamDecoder(EventStreamLimits limits) : limits_(limits) {}

  // Appends bytes. A prelude that announces a message over the cap is refused here, before
  // its body is buffered.
  void feed(std::string_view bytes);
  // Decodes the next whole message into `message`; false when more bytes are needed.
  bool next(EventStreamMessage& message);
  // Whether bytes of an unfinished message are buffered.
  bool has_partial_message() const noexcept { return buffer_.size() > offset_; }

 private:
  // The announced total length of the message at the read position, checked; 0 when the
  // prelude is not all there yet.
  std::size_t pending_length();
  void compact();
  [[noreturn]] void fail(const std::string& message);

  EventStreamLimits limits_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t checked_length_ = 0;  // the prelude at offset_ was checked and announced this
  bool is_failed_ = false;
};

}  // namespace provider_clients::bedrock
