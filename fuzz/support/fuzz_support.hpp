#pragma once
// What every fuzz target shares: telling the package's own errors from a finding, reading
// a mode byte and piece sizes off an input, and a loopback server that answers the
// clients and sessions with the input as a streamed HTTP body or as WebSocket frames.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     vorn_fuzz::Input input(data, size);
//     vorn_fuzz::expect_package_errors([&] { parse(input.rest()); });
//     return 0;
//   }
//
// A finding is whatever is not one of the package's errors: an escaping std:: exception
// (reported with its type and message, then abort), a crash, a sanitizer report, a hang
// (libFuzzer's -timeout) or a memory blow-up (-rss_limit_mb).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn_fuzz {

// Whether `error` is one of the package's own errors (the error tree of vorn_core and
// every package error type that stands beside it: JSON decoding, templates, the event
// stream framing), or a cancellation. A group counts when each of its members does.
bool is_package_error(const std::exception_ptr& error) noexcept;

// Prints what escaped (type and message) and aborts: libFuzzer then keeps the input.
[[noreturn]] void report_escape(const std::exception_ptr& error, std::string_view where);

// Runs `body`; a package error is the input's expected outcome, anything else a finding.
template <class Body>
void expect_package_errors(Body&& body, std::string_view where = "the target") {
  try {
    body();
  } catch (...) {
    auto error = std::current_exception();
    if (!is_package_error(error)) report_escape(error, where);
  }
}

// An input read front to back: mode bytes first, then the rest as text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  // The next byte (0 once the input is used up).
  std::uint8_t byte() {
    if (text_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return value;
  }
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

// `text` cut into pieces of `piece` bytes (the whole text in one piece when `piece` is 0).
std::vector<std::string> split_pieces(std::string_view text, std::size_t piece);

// A loopback server on 127.0.0.1 with a thread of its own. Each HTTP request gets the
// current reply (status 200, the content type, the body as chunks of the given pieces);
// connections are kept alive. Each WebSocket upgrade gets the current frames, sent one by
// one, and then a close; whatever the client sends is read and dropped.
class LoopbackServer {
 public:
  struct Frame {
    std::string payload;
    bool is_text = true;
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const noexcept;
  std::string http_url() const;  // "http://127.0.0.1:<port>"
  std::string ws_url() const;    // "ws://127.0.0.1:<port>"

  void set_http_reply(std::string content_type, std::vector<std::string> pieces);
  void set_ws_frames(std::vector<Frame> frames);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The io_context every coroutine of a target runs on (one for the process, so that a
// client's pooled connections stay usable from one input to the next).
boost::asio::io_context& io();
// Runs `body` on io() to its end and rethrows what it threw.
void run(boost::asio::awaitable<void> body);

// One server for the whole fuzzing process.
LoopbackServer& loopback();

}  // namespace vorn_fuzz
