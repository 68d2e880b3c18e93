/*
 * Decodes the event-stream framing incrementally: `feed` appends bytes to one buffer, and `next`
 * reads whole messages starting at a read offset inside it, so a message is copied out only once
 * all of it has arrived. `pending_length` checks a prelude once and caches the announced length in
 * `checked_length_` until `next` consumes that message. `compact` reclaims consumed bytes before
 * each append. Any corruption goes through `fail`, which empties the buffer and sets `is_failed_`,
 * so every later `feed` or `next` throws.
 */
#include "provider_clients/bedrock/event_stream.hpp"

#include <array>
#include <cstring>

namespace provider_clients::bedrock {

namespace event_stream_detail {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;
constexpr std::size_t kPreludeBytes = 12;
// The 12 prelude bytes plus the 4-byte trailing CRC; a message with no headers and no payload is
// exactly this long.
constexpr std::size_t kMinimumMessageBytes = 16;  // prelude and message CRC

// Slicing-by-8 tables: eight bytes per step keep the check far below the cost of reading.
struct Crc32Tables {
  std::array<std::array<std::uint32_t, 256>, 8> table{};
  Crc32Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
      table[0][i] = crc;
    }
    // table[k][i] is the CRC state of byte i followed by k zero bytes, built from the previous
    // slice, which lets `crc32` fold eight input bytes with eight independent lookups.
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (std::size_t slice = 1; slice < 8; ++slice) {
        table[slice][i] = (table[slice - 1][i] >> 8) ^ table[0][table[slice - 1][i] & 0xFF];
      }
    }
  }
};

const Crc32Tables& crc_tables() {
  // A function-local static, so the tables are built once, on first use, with thread-safe
  // initialisation.
  static const Crc32Tables tables;
  return tables;
}

// Big-endian, as the framing requires: the bytes 00 00 01 00 read as 256.
std::uint32_t read_u32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::uint64_t read_u64(const unsigned char* bytes) {
  return (std::uint64_t{read_u32(bytes)} << 32) | read_u32(bytes + 4);
}

}  // namespace event_stream_detail

using namespace event_stream_detail;

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& t = crc_tables().table;
  // The state is inverted on entry and on exit, so passing an earlier result as `crc` continues
  // the same checksum: crc32(b, crc32(a)) equals crc32 of a followed by b.
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  while (size >= 8) {
    // The reflected CRC consumes the lowest byte first, so the first four bytes are read
    // little-endian and xored into the state, while the other four index their tables directly.
    const std::uint32_t low = crc ^ (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                     (std::uint32_t{p[3]} << 24));
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

std::optional<std::string_view> EventStreamMessage::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.name == name && (header.type == EventStreamHeader::Type::string ||
                                header.type == EventStreamHeader::Type::bytes)) {
      return std::string_view(header.text);
    }
  }
  return std::nullopt;
}

void EventStreamDecoder::fail(const std::string& message) {
  is_failed_ = true;
  buffer_.clear();
  offset_ = 0;
  checked_length_ = 0;
  throw EventStreamError(message);
}

void EventStreamDecoder::feed(std::string_view bytes) {
  if (is_failed_) throw EventStreamError("the event stream decoder failed earlier");
  // Compacting before the append keeps consumed bytes from piling up in the buffer.
  compact();
  buffer_.append(bytes);
  // Refuse an oversized message as soon as its prelude is in, not after buffering it.
  pending_length();
}

void EventStreamDecoder::compact() {
  if (offset_ == 0) return;
  if (offset_ >= buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

std::size_t EventStreamDecoder::pending_length() {
  // A non-zero cache means this prelude already passed every check; `next` resets it to 0 after
  // consuming the message.
  if (checked_length_ != 0) return checked_length_;
  if (buffer_.size() - offset_ < kPreludeBytes) return 0;
  const auto* prelude = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::uint32_t total = read_u32(prelude);
  const std::uint32_t headers = read_u32(prelude + 4);
  const std::uint32_t expected_crc = read_u32(prelude + 8);
  // The prelude CRC covers only the two length fields, so a corrupt length is caught before
  // anything is buffered for it.
  if (crc32(std::string_view(buffer_.data() + offset_, 8)) != expected_crc) {
    fail("event stream prelude checksum mismatch");
  }
  if (total < kMinimumMessageBytes) fail("event stream message length " + std::to_string(total) + " is too short");
  if (total > limits_.max_message_bytes) {
    fail("event stream message of " + std::to_string(total) + " bytes exceeds the limit of " +
         std::to_string(limits_.max_message_bytes) + " bytes");
  }
  if (headers > limits_.max_header_bytes) {
    fail("event stream headers of " + std::to_string(headers) + " bytes exceed the limit of " +
         std::to_string(limits_.max_header_bytes) + " bytes");
  }
  // This is written as a subtraction from `total`, which is at least 16 here, so it cannot wrap. A
  // total of 20 allows at most 4 header bytes.
  if (std::size_t{headers} > total - kMinimumMessageBytes) fail("event stream headers run past their message");
  checked_length_ = total;
  return checked_length_;
}

bool EventStreamDecoder::next(EventStreamMessage& message) {
  if (is_failed_) throw EventStreamError("the event stream decoder failed earlier");
  const std::size_t total = pending_length();
  if (total == 0 || buffer_.size() - offset_ < total) return false;
  const char* start = buffer_.data() + offset_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(start);
  // The message CRC covers every byte but its own last four, and it is checked only once the whole
  // message is buffered.
  if (crc32(std::string_view(start, total - 4)) != read_u32(bytes + total - 4)) {
    fail("event stream message checksum mismatch");
  }
  const std::size_t headers_length = read_u32(bytes + 4);
  std::size_t position = kPreludeBytes;
  const std::size_t headers_end = kPreludeBytes + headers_length;
  std::size_t count = 0;
  auto need = [&](std::size_t size) {
    // Comparing against the bytes left, rather than adding to `position`, avoids overflow;
    // `headers_end` itself lies within the message, as checked by `pending_length`.
    if (size > headers_end - position) fail("event stream header runs past the header block");
  };
  while (position < headers_end) {
    // Existing header slots are reused to keep their string storage; the resize after the loop
    // drops any leftover slots.
    if (count == message.headers.size()) message.headers.emplace_back();
    EventStreamHeader& header = message.headers[count++];
    need(1);
    const std::size_t name_length = bytes[position++];
    need(name_length + 1);
    header.name.assign(start + position, name_length);
    position += name_length;
    const auto type = bytes[position++];
    header.text.clear();
    header.number = 0;
    switch (type) {
      case 0:
      case 1:
        // A boolean carries its value in its type byte: type 0 stores 1 and type 1 stores 0.
        header.number = type == 0 ? 1 : 0;
        break;
      case 2:
        need(1);
        header.number = static_cast<std::int8_t>(bytes[position]);
        position += 1;
        break;
      case 3:
        need(2);
        // The signed cast keeps negative values: the bytes FF FE give -2.
        header.number = static_cast<std::int16_t>((bytes[position] << 8) | bytes[position + 1]);
        position += 2;
        break;
      case 4:
        need(4);
        header.number = static_cast<std::int32_t>(read_u32(bytes + position));
        position += 4;
        break;
      case 5:
      case 8:
        need(8);
        header.number = static_cast<std::int64_t>(read_u64(bytes + position));
        position += 8;
        break;
      case 6:
      case 7: {
        need(2);
        const std::size_t length = (std::size_t{bytes[position]} << 8) | bytes[position + 1];
        position += 2;
        need(length);
        header.text.assign(start + position, length);
        position += length;
        break;
      }
      case 9:
        need(16);
        header.text.assign(start + position, 16);
        position += 16;
        break;
      default:
        fail("event stream header '" + header.name + "' has the unknown type " + std::to_string(type));
    }
    // The type is stored only after the switch, because `fail` throws for an unknown type, so no
    // unknown value is ever kept.
    header.type = static_cast<EventStreamHeader::Type>(type);
  }
  message.headers.resize(count);
  // The payload lies between the header block and the trailing CRC. With total 30 and 4 header
  // bytes, `headers_end` is 16, so the payload is 30 - 16 - 4 = 10 bytes.
  message.payload.assign(start + headers_end, total - headers_end - 4);
  // The consumed bytes stay in the buffer until the next `compact`.
  offset_ += total;
  checked_length_ = 0;
  return true;
}

}  // namespace provider_clients::bedrock
