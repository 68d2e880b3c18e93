/*
 * Parses an event stream incrementally. `feed` cuts bytes into lines with `LineEnds`, carrying a
 * partial line and a trailing CR over to the next call. `take_line` folds each field into
 * per-event state, and `dispatch` moves that state into a ring of complete events on a blank line.
 * `next` swaps the oldest event out to the caller. `SseReader` alternates between draining the
 * parser and awaiting more body pieces, calling `finish` exactly once when the body ends.
 */
#include "net/sse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "net/errors.hpp"
#include "net/http_client.hpp"

namespace vorn_net {
namespace {

// The first CR or LF in [from, end), or end. `next_cr` and `next_lf` remember the last
// search for each byte, so a run of lines is scanned once however many lines it holds.
struct LineEnds {
  const char* end;
  // Null until the first search, which makes both comparisons in `first_from` true on the first
  // call.
  const char* next_cr = nullptr;
  const char* next_lf = nullptr;

  static const char* search(const char* from, const char* end, char byte) {
    auto found = static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
    return found ? found : end;
  }
  const char* first_from(const char* from) {
    // A byte is searched again only once the position has passed the remembered hit. A byte that
    // is absent is remembered as `end`, so it is never searched for twice in one feed.
    if (next_cr < from) next_cr = search(from, end, '\r');
    if (next_lf < from) next_lf = search(from, end, '\n');
    return next_cr < next_lf ? next_cr : next_lf;
  }
};

}  // namespace

// The whole data string is parsed. A parse failure becomes a remote_protocol TransportError that
// carries the parser's message.
Json SseEvent::json() const {
  try {
    return Json::parse(data);
  } catch (const Json::parse_error& error) {
    throw TransportError(FailureKind::remote_protocol, std::string("event data is not JSON: ") + error.what());
  }
}

SseParser::SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

void SseParser::check_size(std::size_t more) const {
  // Counts the buffered partial line plus the data collected so far; the event name and id are not
  // counted.
  if (partial_line_.size() + data_.size() + more > max_event_bytes_) {
    throw TransportError(FailureKind::too_large,
                         "server-sent event larger than " + std::to_string(max_event_bytes_) + " bytes");
  }
}

void SseParser::feed(std::string_view bytes) {
  const char* position = bytes.data();
  const char* const end = position + bytes.size();
  // Completes a CRLF split across two feeds by dropping the LF that starts this one. An empty feed
  // leaves the flag set for the next feed.
  if (skip_next_lf_ && position != end) {
    if (*position == '\n') ++position;
    skip_next_lf_ = false;
  }
  LineEnds line_ends{end};
  while (position != end) {
    const char* line_end = line_ends.first_from(position);
    // No line end remains, so the rest is buffered after the size check.
    if (line_end == end) {
      check_size(static_cast<std::size_t>(end - position));
      partial_line_.append(position, end);
      return;
    }
    // The common case: the whole line lies in this feed and is passed as a view, without copying.
    if (partial_line_.empty()) {
      take_line(std::string_view(position, static_cast<std::size_t>(line_end - position)));
    } else {
      check_size(static_cast<std::size_t>(line_end - position));
      partial_line_.append(position, line_end);
      take_line(partial_line_);
      partial_line_.clear();
    }
    position = line_end + 1;
    // CR followed by LF counts as a single line end. A CR at the very end of the feed defers that
    // decision to the next feed.
    if (*line_end == '\r') {
      if (position == end) {
        skip_next_lf_ = true;
      } else if (*position == '\n') {
        ++position;
      }
    }
  }
}

void SseParser::finish() {
  if (!partial_line_.empty()) {
    // The line is moved out first, so the size check in `take_line` does not count it a second
    // time through `partial_line_`.
    std::string line = std::move(partial_line_);
    partial_line_.clear();
    take_line(line);
  }
  skip_next_lf_ = false;
  // Delivers an event still open at the end of the stream. `dispatch` does nothing when the block
  // held no field.
  dispatch();
}

std::optional<SseEvent> SseParser::next() {
  SseEvent event;
  if (!next(event)) return std::nullopt;
  return event;
}

bool SseParser::next(SseEvent& event) {
  // When nothing is queued, `event` is left untouched.
  if (queued_ == 0) return false;
  SseEvent& oldest = ring_[first_];
  // Swapped, not moved: the slot keeps the caller's strings for a later event.
  event.event.swap(oldest.event);
  event.data.swap(oldest.data);
  // Most streams send no ids: two empty strings need no swap.
  if (!event.id.empty() || !oldest.id.empty()) event.id.swap(oldest.id);
  // Retry is copied, so a block without `retry:` yields an empty optional.
  event.retry = oldest.retry;
  // Wraps to slot 0 after the last slot.
  first_ = first_ + 1 == ring_.size() ? 0 : first_ + 1;
  --queued_;
  return true;
}

namespace {
[[gnu::always_inline]] inline bool is_field(const char* name, std::size_t size, std::string_view field) {
  return size == field.size() && std::memcmp(name, field.data(), size) == 0;
}
}  // namespace

void SseParser::take_line(std::string_view line) {
  if (at_stream_start_) {
    at_stream_start_ = false;
    // A UTF-8 byte order mark is stripped only from the very first line of the stream.
    if (line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch();
    return;
  }
  const char* const text = line.data();
  const std::size_t size = line.size();
  if (text[0] == ':') return;  // a comment
  // Field names are a few bytes long: a plain loop finds the colon sooner than a call.
  const char* colon = nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == ':') {
      colon = text + i;
      break;
    }
  }
  // A line without a colon is a field name with an empty value: "data" alone appends an empty
  // line.
  const std::size_t name_size = colon != nullptr ? static_cast<std::size_t>(colon - text) : size;
  std::string_view value;
  if (colon != nullptr) {
    const char* value_start = colon + 1;
    // Only one leading space is removed: "data:  x" yields " x".
    if (value_start != text + size && *value_start == ' ') ++value_start;
    value = std::string_view(value_start, static_cast<std::size_t>(text + size - value_start));
  }
  if (is_field(text, name_size, "data")) {
    // The cheap sum is tested first, and `check_size` runs only when it already exceeds the cap
    // (it also adds the partial line). The +1 allows for the joining newline.
    if (data_.size() + value.size() + 1 > max_event_bytes_) check_size(value.size() + 1);
    // Lines are joined with "\n": "data: a" then "data: b" give "a\nb".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    has_field_ = true;
  } else if (is_field(text, name_size, "event")) {
    event_.assign(value);
    has_field_ = true;
  } else if (is_field(text, name_size, "id")) {
    // An id containing NUL is ignored but still counts as a field, so the block is still
    // dispatched.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    has_field_ = true;
  } else if (is_field(text, name_size, "retry")) {
    std::int64_t milliseconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    // Only plain decimal digits are accepted. `from_chars` would accept a leading '-', hence the
    // explicit check. "1500" sets 1500, while "-5", "15x" or "" are dropped and do not mark the
    // block as having a field.
    if (!value.empty() && error == std::errc() && end == value.data() + value.size() && value.front() != '-') {
      retry_ = milliseconds;
      has_field_ = true;
    }
  }
  // Other field names are ignored, as the format asks.
}

void SseParser::dispatch() {
  if (!has_field_) return;
  // Example: size 4 with `first_` 2 rotates to the order [2,3,0,1], resets `first_` to 0 and
  // appends slot 4, which is exactly where the new event goes.
  if (queued_ == ring_.size()) {
    // Full: lay the ring out oldest first, then add a slot at its end.
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(first_), ring_.end());
    first_ = 0;
    ring_.emplace_back();
  }
  std::size_t slot_index = first_ + queued_;
  if (slot_index >= ring_.size()) slot_index -= ring_.size();
  SseEvent& slot = ring_[slot_index];
  // Swapped, not moved: the next event is read into the slot's old strings.
  slot.event.swap(event_);
  slot.data.swap(data_);
  // `last_id_` is never cleared by a dispatch, so each event carries the most recent id seen on
  // the stream.
  slot.id.assign(last_id_);
  slot.retry = retry_;
  ++queued_;
  // Clearing keeps the capacity of the strings just swapped in from the slot, so the next event
  // reuses them.
  event_.clear();
  data_.clear();
  retry_.reset();
  has_data_ = false;
  has_field_ = false;
}

SseReader::SseReader(ResponseStream& stream, std::size_t max_event_bytes)
    : stream_(stream), parser_(max_event_bytes) {}

// Queued events are returned before any read. `ended_` ensures `finish` runs once and that no read
// follows the end of the body.
boost::asio::awaitable<bool> SseReader::next(SseEvent& event) {
  for (;;) {
    if (parser_.next(event)) co_return true;
    if (ended_) co_return false;
    auto piece = co_await stream_.next_piece();
    if (piece) {
      parser_.feed(*piece);
    } else {
      parser_.finish();
      ended_ = true;
    }
  }
}

// A convenience form that allocates a fresh event each time.
boost::asio::awaitable<std::optional<SseEvent>> SseReader::next() {
  SseEvent event;
  if (co_await next(event)) co_return event;
  co_return std::nullopt;
}

}  // namespace vorn_net
