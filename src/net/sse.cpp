#include "net/sse.hpp"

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
  const char* next_cr = nullptr;
  const char* next_lf = nullptr;

  static const char* search(const char* from, const char* end, char byte) {
    auto found = static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
    return found ? found : end;
  }
  const char* first_from(const char* from) {
    if (next_cr < from) next_cr = search(from, end, '\r');
    if (next_lf < from) next_lf = search(from, end, '\n');
    return next_cr < next_lf ? next_cr : next_lf;
  }
};

}  // namespace

Json SseEvent::json() const {
  try {
    return Json::parse(data);
  } catch (const Json::parse_error& error) {
    throw TransportError(FailureKind::remote_protocol, std::string("event data is not JSON: ") + error.what());
  }
}

SseParser::SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

void SseParser::check_size(std::size_t more) const {
  if (partial_line_.size() + data_.size() + more > max_event_bytes_) {
    throw TransportError(FailureKind::too_large,
                         "server-sent event larger than " + std::to_string(max_event_bytes_) + " bytes");
  }
}

void SseParser::feed(std::string_view bytes) {
  const char* position = bytes.data();
  const char* const end = position + bytes.size();
  if (skip_next_lf_ && position != end) {
    if (*position == '\n') ++position;
    skip_next_lf_ = false;
  }
  LineEnds line_ends{end};
  while (position != end) {
    const char* line_end = line_ends.first_from(position);
    if (line_end == end) {
      check_size(static_cast<std::size_t>(end - position));
      partial_line_.append(position, end);
      return;
    }
    if (partial_line_.empty()) {
      take_line(std::string_view(position, static_cast<std::size_t>(line_end - position)));
    } else {
      check_size(static_cast<std::size_t>(line_end - position));
      partial_line_.append(position, line_end);
      take_line(partial_line_);
      partial_line_.clear();
    }
    position = line_end + 1;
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
    std::string line = std::move(partial_line_);
    partial_line_.clear();
    take_line(line);
  }
  skip_next_lf_ = false;
  dispatch();
}

std::optional<SseEvent> SseParser::next() {
  if (events_.empty()) return std::nullopt;
  SseEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool SseParser::next(SseEvent& event) {
  if (events_.empty()) return false;
  std::swap(event, events_.front());
  // A handful of spares covers a burst; more would only hold memory.
  if (spare_.size() < 8) spare_.push_back(std::move(events_.front()));
  events_.pop_front();
  return true;
}

void SseParser::take_line(std::string_view line) {
  if (at_stream_start_) {
    at_stream_start_ = false;
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // a comment
  const auto colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (data_.size() + value.size() + 1 > max_event_bytes_) check_size(value.size() + 1);
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    has_field_ = true;
  } else if (name == "event") {
    event_.assign(value);
    has_field_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    has_field_ = true;
  } else if (name == "retry") {
    std::int64_t milliseconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    if (!value.empty() && error == std::errc() && end == value.data() + value.size() && value.front() != '-') {
      retry_ = milliseconds;
      has_field_ = true;
    }
  }
  // Other field names are ignored, as the format asks.
}

void SseParser::dispatch() {
  if (!has_field_) return;
  SseEvent& queued = events_.emplace_back();
  if (!spare_.empty()) {
    queued = std::move(spare_.back());
    spare_.pop_back();
  }
  // Swapped, not moved: the next event is read into the spare's strings.
  queued.event.swap(event_);
  queued.data.swap(data_);
  queued.id.assign(last_id_);
  queued.retry = retry_;
  event_.clear();
  data_.clear();
  retry_.reset();
  has_data_ = false;
  has_field_ = false;
}

SseReader::SseReader(ResponseStream& stream, std::size_t max_event_bytes)
    : stream_(stream), parser_(max_event_bytes) {}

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

boost::asio::awaitable<std::optional<SseEvent>> SseReader::next() {
  SseEvent event;
  if (co_await next(event)) co_return event;
  co_return std::nullopt;
}

}  // namespace vorn_net
