#pragma once
// Server-sent events: an incremental parser, and a reader that pulls events off a
// streamed HTTP reply one at a time.
//
//   auto stream = co_await client.stream(std::move(request));
//   co_await stream.raise_for_status();
//   vorn_net::SseReader events(stream);
//   while (auto event = co_await events.next()) {
//     if (event->data == "[DONE]") break;
//     handle(event->event, event->json());
//   }
//
// The parser takes bytes however they are split (a field, a CRLF or a multi-byte
// character may straddle two reads) and looks at each byte once, so its cost is linear
// in the input. Lines end with LF, CRLF or CR. A block with no field at all (only
// comments, as keep-alives are) is not an event.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/headers.hpp"

namespace vorn_net {

class ResponseStream;

struct SseEvent {
  std::string event;  // the `event:` field; "" when the block named none
  std::string data;   // the `data:` lines joined with "\n"
  std::string id;     // the last `id:` seen on the stream so far
  std::optional<std::int64_t> retry;  // the block's `retry:` in milliseconds

  // The data as JSON; TransportError(remote_protocol) when it is not JSON.
  Json json() const;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

inline constexpr std::size_t kDefaultMaxEventBytes = std::size_t{64} << 20;

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Parses more of the stream; complete events queue up for `next`. Throws
  // TransportError(too_large) when one event or line grows past the cap.
  void feed(std::string_view bytes);
  // The stream ended: a last line without its line end counts, and an event still open
  // is delivered.
  void finish();
  // The oldest complete event not yet taken.
  std::optional<SseEvent> next();
  // The same, moved into `event`, whose strings the parser keeps to fill later events:
  // a caller that reads into one event over and over makes no allocation per event once
  // the strings have grown. False, with `event` untouched, when no event is complete.
  bool next(SseEvent& event);
  std::size_t pending_events() const noexcept { return queued_; }

 private:
  void take_line(std::string_view line);
  void dispatch();
  void check_size(std::size_t more) const;

  std::size_t max_event_bytes_;
  std::string partial_line_;
  bool skip_next_lf_ = false;  // the last feed ended with CR: a leading LF belongs to it
  bool at_stream_start_ = true;
  std::string event_;
  std::string data_;
  std::string last_id_;
  std::optional<std::int64_t> retry_;
  bool has_data_ = false;
  bool has_field_ = false;
  // Complete events, oldest at `first_`, in a ring that grows when full: a slot whose event
  // was taken keeps the strings the caller swapped in, for `dispatch` to fill again.
  std::vector<SseEvent> ring_;
  std::size_t first_ = 0;
  std::size_t queued_ = 0;
};

// Events of a streamed reply, one at a time. The stream must outlive the reader.
class SseReader {
 public:
  explicit SseReader(ResponseStream& stream, std::size_t max_event_bytes = kDefaultMaxEventBytes);
  // The next event, or nothing once the body has ended.
  boost::asio::awaitable<std::optional<SseEvent>> next();
  // The next event moved into `event` (see SseParser::next); false once the body has ended.
  boost::asio::awaitable<bool> next(SseEvent& event);
  // The next event when one is complete already, without a read (or a coroutine): true
  // when `event` was filled; false when `next` must be awaited.
  bool take_ready(SseEvent& event) { return parser_.next(event); }

 private:
  ResponseStream& stream_;
  SseParser parser_;
  bool ended_ = false;
};

}  // namespace vorn_net
