/*
 * Tests the server-sent events parser on its own and through SseReader over a fake HTTP server.
 * One table of streams and expected events is parsed whole, then fed again split at every pair of
 * cut points and byte by byte, and each way must give the same events. Other tests take events
 * into one reused SseEvent, check that an event appears only once its blank line arrives, and
 * check the per-event size cap. The rest read chunked replies cut mid-field, where the pooled
 * connection is expected back in the client afterwards.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/run.hpp"
#include "net/sse.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_net::SseEvent;
using vorn_net::SseParser;

// next() returns an event while one is complete and queued, then an empty optional, so this pulls
// out only what is ready.
std::vector<SseEvent> drain(SseParser& parser) {
  std::vector<SseEvent> events;
  while (auto event = parser.next()) events.push_back(std::move(*event));
  return events;
}

// finish() is called before draining so that a last event with no closing blank line still comes
// out, as the "event without blank line at end" case needs.
std::vector<SseEvent> parse_whole(std::string_view stream) {
  SseParser parser;
  parser.feed(stream);
  parser.finish();
  return drain(parser);
}

// Each expected SseEvent is braced as event name, data, last id and retry, in that order, as the
// id and retry cases show.
struct Case {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
};

// Each stream here is fed whole, split at every pair of cut points, and byte by byte, so the table
// states the events the parser must give however the bytes arrive.
std::vector<Case> cases() {
  // Traced from the table: "data:  three" keeps one of its two spaces, and a bare "data" line adds
  // an empty line, so two of them join as "\n". "DATA" counts as an unknown field and is dropped.
  // "retry: 1.5" is not all digits, so that event has no retry. A bare "id" resets the id to
  // empty. A blank line with no fields gives no event at all.
  return {
      {"plain data", "data: hello\n\n", {{"", "hello", "", {}}}},
      {"named event", "event: delta\ndata: {\"a\":1}\n\n", {{"delta", "{\"a\":1}", "", {}}}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {{"", "one\ntwo\n three", "", {}}}},
      {"empty data lines", "data\ndata:\n\n", {{"", "\n", "", {}}}},
      {"CRLF line ends", "event: a\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {{"a", "x", "", {}}, {"", "y", "", {}}}},
      {"CR line ends", "data: x\r\rdata: y\r\r", {{"", "x", "", {}}, {"", "y", "", {}}}},
      {"comments and keep-alives", ": ping\n\n:\ndata: x\n: inside\n\n", {{"", "x", "", {}}}},
      {"id carries over", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"", "a", "7", {}}, {"", "b", "7", {}}, {"", "c", "", {}}}},
      {"retry digits only", "retry: 1500\ndata: a\n\nretry: 1.5\ndata: b\n\n",
       {{"", "a", "", 1500}, {"", "b", "", {}}}},
      {"unknown fields ignored", "foo: bar\ndata: a\nDATA: b\n\n", {{"", "a", "", {}}}},
      {"byte order mark", "\xEF\xBB\xBF" "data: a\n\n", {{"", "a", "", {}}}},
      {"colon in value", "data: a: b\n\n", {{"", "a: b", "", {}}}},
      {"event without blank line at end", "data: last", {{"", "last", "", {}}}},
      {"blank lines only", "\n\n\r\n", {}},
      {"utf-8 and NUL bytes", std::string("data: h\xC3\xA9\0z\n\n", 12), {{"", std::string("h\xC3\xA9\0z", 5), "", {}}}},
  };
}

TEST(SseParser, ParsesFieldsAsTheFormatDefines) {
  for (const auto& test_case : cases()) {
    EXPECT_EQ(parse_whole(test_case.stream), test_case.events) << test_case.name;
  }
}

TEST(SseParser, GivesTheSameEventsWhereverTheBytesAreSplit) {
  for (const auto& test_case : cases()) {
    const std::string& stream = test_case.stream;
    // Both cut points run up to stream.size() inclusive, so empty first or last pieces are tried
    // too. The 13-byte "data: hello\n\n" gives 14·15/2 = 105 splits.
    for (std::size_t first = 0; first <= stream.size(); ++first) {
      for (std::size_t second = first; second <= stream.size(); ++second) {
        SseParser parser;
        parser.feed(std::string_view(stream).substr(0, first));
        parser.feed(std::string_view(stream).substr(first, second - first));
        parser.feed(std::string_view(stream).substr(second));
        parser.finish();
        // ASSERT_EQ stops this test at the first failing split instead of reporting every later
        // split of the same case.
        ASSERT_EQ(drain(parser), test_case.events) << test_case.name << " split at " << first << "," << second;
      }
    }
    SseParser byte_by_byte;
    // One byte per feed puts every CR and LF in its own feed. So a CRLF must still end only one
    // line when its two bytes arrive apart.
    for (char c : stream) byte_by_byte.feed(std::string_view(&c, 1));
    byte_by_byte.finish();
    EXPECT_EQ(drain(byte_by_byte), test_case.events) << test_case.name << " byte by byte";
  }
}

// An event taken into a reused SseEvent gets the parser's spare strings back: nothing of an
// earlier event may show through in a later one, however the bytes arrive.
TEST(SseParser, EventsTakenIntoOneReusedEventComeOutWholeAndInOrder) {
  std::string transcript;
  std::vector<SseEvent> expected;
  // Only shape 0 sets an id or retry, so later events carry the id set i % 4 events earlier. For
  // example, i = 6 expects id "4". The retry is not carried over.
  for (int i = 0; i < 40; ++i) {
    const std::string number = std::to_string(i);
    switch (i % 4) {
      case 0:
        // The data grows with i, from 100 to 139 bytes, so each event is longer than any string
        // left from an earlier one.
        transcript += "event: response.output_text.delta\nid: " + number + "\nretry: " + number + "\ndata: " +
                      std::string(100 + i, 'x') + "\n\n";
        expected.push_back({"response.output_text.delta", std::string(100 + i, 'x'), number, i});
        break;
      case 1:  // no name, no retry: neither may be left over from the event before
        transcript += "data: " + number + "\n\n";
        expected.push_back({"", number, std::to_string(i - 1), {}});
        break;
      case 2:
        // The keep-alive comment and its blank line must give no event between the others.
        transcript += ": keep-alive\n\nevent: e" + number + "\ndata: a\ndata: b\n\n";
        expected.push_back({"e" + number, "a\nb", std::to_string(i - 2), {}});
        break;
      default:
        // A name with no data lines still gives an event, and its data is expected empty.
        transcript += "event: only-a-name\n\n";
        expected.push_back({"only-a-name", "", std::to_string(i - 3), {}});
    }
  }
  // Pieces of 7 and 13 bytes cut lines mid-field at shifting places. substr clamps the last piece
  // to whatever bytes are left.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{13}, transcript.size()}) {
    // Taken after every feed (one event at a time) and all at the end (a burst).
    for (bool is_taken_per_feed : {true, false}) {
      SseParser parser;
      SseEvent event;
      std::vector<SseEvent> seen;
      for (std::size_t at = 0; at < transcript.size(); at += piece) {
        parser.feed(std::string_view(transcript).substr(at, piece));
        while (is_taken_per_feed && parser.next(event)) seen.push_back(event);
      }
      parser.finish();
      while (parser.next(event)) seen.push_back(event);
      // Once finished and drained, next keeps returning false and does not repeat the last event.
      EXPECT_FALSE(parser.next(event));
      EXPECT_EQ(seen, expected) << "pieces of " << piece << (is_taken_per_feed ? ", taken per feed" : ", taken at the end");
    }
  }
}

TEST(SseParser, EventsAreAvailableAsSoonAsTheirBlankLineArrives) {
  SseParser parser;
  parser.feed("data: a\n");
  EXPECT_EQ(parser.next(), std::nullopt);
  // The blank line completes "a", but "data: b\n" has no blank line yet, so b stays pending.
  parser.feed("\ndata: b\n");
  EXPECT_EQ(parser.next(), (SseEvent{"", "a", "", {}}));
  EXPECT_EQ(parser.next(), std::nullopt);
}

TEST(SseParser, RefusesEventsAndLinesPastTheCap) {
  SseParser long_line(100);
  long_line.feed("data: ");
  // The line has no end yet, but it is already longer than the cap of 100, so feed throws now
  // rather than waiting for a line end.
  EXPECT_THROW(long_line.feed(std::string(200, 'x')), vorn_net::TransportError);

  SseParser many_lines(100);
  try {
    // The event never gets its blank line, so 50 lines of "data: xxxx" must cross the cap of 100
    // on the way. The error's kind must be too_large.
    for (int i = 0; i < 50; ++i) many_lines.feed("data: xxxx\n");
    FAIL() << "no error past the cap";
  } catch (const vorn_net::TransportError& error) {
    EXPECT_EQ(error.kind(), vorn_net::FailureKind::too_large);
  }

  SseParser within(100);
  // Each event is 88 bytes with its line ends, within the cap, but the two together pass it. So
  // both coming out shows the count starts again for each event.
  within.feed("data: " + std::string(80, 'x') + "\n\n");
  within.feed("data: " + std::string(80, 'y') + "\n\n");  // the cap is per event
  EXPECT_EQ(drain(within).size(), 2u);
}

TEST(SseReader, ReadsEventsOffAStreamedReplyCutMidField) {
  vorn_test::FakeServer server;
  // The chunks cut a field name ("da"/"ta"), the JSON text, and a CRLF between a CR and its LF.
  server.on("GET", "/events", vorn_test::FakeReply::sse({"event: delta\r\nda", "ta: {\"text\":\"he", "llo\"}\r", "\n\r\n",
                                                         ": ping\n\ndata: [DONE]\n\n"},
                                                        1ms));
  vorn_net::HttpClient client({.proxy = vorn_net::ProxySettings{}});
  auto events = vorn_net_test::run([&]() -> boost::asio::awaitable<std::vector<SseEvent>> {
    vorn_net::Request request{.url = server.url("/events")};
    auto stream = co_await client.stream(std::move(request));
    vorn_net::SseReader reader(stream);
    std::vector<SseEvent> seen;
    while (auto event = co_await reader.next()) seen.push_back(std::move(*event));
    co_return seen;
  }());
  // The ": ping" comment and its blank line give no event, so only two events are expected.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "delta");
  EXPECT_EQ(events[0].json(), vorn_net::Json({{"text", "hello"}}));
  EXPECT_EQ(events[1].data, "[DONE]");
  // After the stream is read to its end, the client is expected to hold its connection idle for
  // reuse.
  EXPECT_EQ(client.idle_connection_count(), 1u);
}

// Events split across reads, and many events in one read, come out one by one in order,
// whether the reply's chunks arrive apart or all in one write.
TEST(SseReader, ReadsEventsSplitAcrossReadsAndManyInOneRead) {
  vorn_test::FakeServer server;
  const std::vector<std::string> chunks = {"data: 1\n\ndata: 2\n\nevent: x\ndata: 3\n\nda", "ta: 4", "\n\n",
                                           "data: 5\n\ndata: [DONE]\n\n"};
  server.on("GET", "/apart", vorn_test::FakeReply::sse(chunks, 1ms));
  // Builds the whole chunked reply by hand so that every chunk is sent in one write. Sizes are
  // hex: the first chunk is 9+9+9+9+2 = 38 bytes, written "26".
  std::string at_once = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& chunk : chunks) {
    std::ostringstream size;
    size << std::hex << chunk.size();
    at_once += size.str() + "\r\n" + chunk + "\r\n";
  }
  // The zero-size chunk ends the body.
  at_once += "0\r\n\r\n";
  server.on("GET", "/at-once", vorn_test::FakeReply::bytes(at_once));
  const std::vector<SseEvent> expected = {{"", "1", "", {}}, {"", "2", "", {}}, {"x", "3", "", {}},
                                          {"", "4", "", {}}, {"", "5", "", {}}, {"", "[DONE]", "", {}}};

  vorn_net::HttpClient client({.proxy = vorn_net::ProxySettings{}});
  // Both paths share one client, and run uses one io_context that lasts for the whole program, so
  // the second request can use the first request's pooled connection.
  for (const char* path : {"/apart", "/at-once"}) {
    auto events = vorn_net_test::run([&]() -> boost::asio::awaitable<std::vector<SseEvent>> {
      vorn_net::Request request{.url = server.url(path)};
      auto stream = co_await client.stream(std::move(request));
      vorn_net::SseReader reader(stream);
      std::vector<SseEvent> seen;
      SseEvent event;
      while (co_await reader.next(event)) seen.push_back(event);
      co_return seen;
    }());
    EXPECT_EQ(events, expected) << path;
  }
}

}  // namespace
