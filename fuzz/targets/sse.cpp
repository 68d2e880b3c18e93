// Server-sent events: the parser fed in pieces of any size must give the same events as
// when fed at once, and refuse only with the transport's error.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.hpp"
#include "net/sse.hpp"

namespace {

std::vector<vorn_net::SseEvent> parse(const std::vector<std::string>& pieces, std::size_t cap) {
  vorn_net::SseParser parser(cap);
  std::vector<vorn_net::SseEvent> events;
  vorn_net::SseEvent event;
  for (const auto& piece : pieces) {
    parser.feed(piece);
    // Alternate the two ways of taking events.
    while (events.size() % 2 ? parser.next(event) : false) events.push_back(event);
    while (auto next = parser.next()) events.push_back(std::move(*next));
  }
  parser.finish();
  while (auto next = parser.next()) events.push_back(std::move(*next));
  for (const auto& taken : events) {
    vorn_fuzz::expect_package_errors([&] { (void)taken.json(); }, "SseEvent::json");
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::size_t piece = input.byte() % 17;
  const std::size_t cap = input.byte() % 2 ? 64 : vorn_net::kDefaultMaxEventBytes;
  const std::string_view body = input.rest();
  std::vector<vorn_net::SseEvent> whole, split;
  bool whole_failed = false, split_failed = false;
  vorn_fuzz::expect_package_errors([&] {
    try {
      whole = parse(vorn_fuzz::split_pieces(body, 0), cap);
    } catch (...) {
      whole_failed = true;
      throw;
    }
  }, "SseParser (one piece)");
  vorn_fuzz::expect_package_errors([&] {
    try {
      split = parse(vorn_fuzz::split_pieces(body, piece), cap);
    } catch (...) {
      split_failed = true;
      throw;
    }
  }, "SseParser (pieces)");
  // With no cap in the way, how the bytes were split must not matter.
  if (cap == vorn_net::kDefaultMaxEventBytes && !whole_failed && !split_failed && whole != split) {
    std::fprintf(stderr, "==FUZZ== events differ: %zu at once, %zu in pieces of %zu\n", whole.size(), split.size(), piece);
    std::abort();
  }
  return 0;
}
