#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/multipart.hpp"
#include "net/run.hpp"
#include "support/error_message.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vorn_net::ClientOptions;
using vorn_net::FailureKind;
using vorn_net::HttpClient;
using vorn_net::Request;
using vorn_net::Response;
using vorn_net::TransportError;
using vorn_net_test::run;
using vorn_net_test::run_on;
using vorn_test::FakeReply;
using vorn_test::FakeServer;
namespace asio = boost::asio;

// No proxy from the environment: the tests talk to loopback only.
ClientOptions direct(ClientOptions options = {}) {
  options.proxy = vorn_net::ProxySettings{};
  return options;
}

Response send(HttpClient& client, Request request) { return run(client.send(std::move(request))); }

// Runs the request and returns the transport error it ended with.
TransportError failure_of(HttpClient& client, Request request) {
  try {
    send(client, std::move(request));
  } catch (const TransportError& error) {
    return error;
  }
  throw std::logic_error("the request did not fail");
}

TEST(HttpClient, SendsJsonAndReadsJsonReply) {
  FakeServer server;
  server.on("POST", "/v1/chat", FakeReply::json({{"id", "r1"}}, 201));
  HttpClient client(direct({.default_headers = {{"User-Agent", "test-agent"}}}));

  auto response = send(client, Request::json("POST", server.url("/v1/chat?stream=false"), {{"model", "m"}})
                                   .with_header("Authorization", "Bearer sk-1"));

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.json(), vorn_net::Json({{"id", "r1"}}));
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  auto request = server.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat");
  EXPECT_EQ(request.query, "stream=false");
  EXPECT_EQ(request.json(), vorn_net::Json({{"model", "m"}}));
  EXPECT_EQ(request.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(request.header("user-agent"), "test-agent");
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, PersistentClientReusesOneConnection) {
  FakeServer server;
  server.on("GET", "/ping", FakeReply::text("pong"));
  HttpClient client(direct());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(client, {.url = server.url("/ping")}).body, "pong");
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(client.idle_connection_count(), 1u);
}

TEST(HttpClient, OneShotClientAndClosingRepliesOpenAConnectionEachTime) {
  FakeServer server;
  server.on("GET", "/ping", FakeReply::text("pong"));
  server.on("GET", "/bye", FakeReply::text("bye").closing());
  HttpClient one_shot(direct({.lifecycle = vorn_net::Lifecycle::one_shot}));
  send(one_shot, {.url = server.url("/ping")});
  send(one_shot, {.url = server.url("/ping")});
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(server.last_request().header("connection"), "close");
  EXPECT_EQ(one_shot.idle_connection_count(), 0u);

  HttpClient persistent(direct());
  send(persistent, {.url = server.url("/bye")});
  send(persistent, {.url = server.url("/bye")});
  EXPECT_EQ(server.accepted_connections(), 4u);
}

TEST(HttpClient, PooledConnectionClosedByServerIsReplacedTransparently) {
  FakeServer server;
  // A keep-alive reply after which the server hangs up anyway.
  server.on("GET", "/gone", FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  HttpClient client(direct());
  EXPECT_EQ(send(client, {.url = server.url("/gone")}).body, "ok");
  ASSERT_TRUE(server.wait_for_open_connections_at_most(0));
  EXPECT_EQ(send(client, {.url = server.url("/gone")}).body, "ok");
  EXPECT_EQ(server.accepted_connections(), 2u);
}

// A POST cannot be sent again, so a closed pooled connection must be seen before it is
// used: by a peek once the connection has been idle for `idle_check_after`. A younger one
// is reused unchecked, and a POST on it fails as the connection's loss.
TEST(HttpClient, PooledConnectionIdlePastTheCheckThresholdIsPeekedBeforeAPost) {
  FakeServer server;
  server.on("POST", "/gone", FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const Request post{.method = "POST", .url = server.url("/gone"), .body = "{}"};
  struct Case {
    std::chrono::milliseconds threshold;
    std::chrono::milliseconds idle;
  };
  for (const Case& checked : {Case{0ms, 0ms}, Case{100ms, 200ms}}) {
    HttpClient client(direct({.idle_check_after = checked.threshold}));
    const auto accepted = server.accepted_connections();
    EXPECT_EQ(send(client, post).body, "ok");
    ASSERT_TRUE(server.wait_for_open_connections_at_most(0));
    std::this_thread::sleep_for(checked.idle);
    EXPECT_EQ(send(client, post).body, "ok") << "threshold " << checked.threshold.count() << " ms";
    EXPECT_EQ(server.accepted_connections(), accepted + 2);
  }

  HttpClient trusting(direct({.idle_check_after = 10s}));
  EXPECT_EQ(send(trusting, post).body, "ok");
  ASSERT_TRUE(server.wait_for_open_connections_at_most(0));
  const auto kind = failure_of(trusting, post).kind();
  EXPECT_TRUE(kind == FailureKind::read || kind == FailureKind::write) << static_cast<int>(kind);
}

TEST(HttpClient, PooledConnectionServesOnlyTheIoContextThatOpenedIt) {
  FakeServer server;
  server.on("GET", "/ping", FakeReply::text("pong"));
  asio::io_context first;
  asio::io_context second;
  HttpClient client(direct());  // destroyed before both io_contexts
  const Request ping{.url = server.url("/ping")};

  EXPECT_EQ(run_on(first, client.send(ping)).body, "pong");
  EXPECT_EQ(run_on(second, client.send(ping)).body, "pong");
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(client.idle_connection_count(), 2u);
  // Each context finds its own connection again, left alone by the other's request.
  EXPECT_EQ(run_on(first, client.send(ping)).body, "pong");
  EXPECT_EQ(run_on(second, client.send(ping)).body, "pong");
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(server.requests().at(2).connection, server.requests().at(0).connection);
  EXPECT_EQ(server.requests().at(3).connection, server.requests().at(1).connection);
}

TEST(HttpClient, IdleConnectionsCloseWhenTheirIoContextEnds) {
  FakeServer server;
  server.on("GET", "/ping", FakeReply::text("pong"));
  HttpClient client(direct());
  const Request ping{.url = server.url("/ping")};
  // One storage for both contexts: the second sits where the first was, so its executors
  // compare equal to those of the ended one, and only the pool's knowledge of the ending
  // keeps it from the dead context's socket.
  std::optional<asio::io_context> io(std::in_place);
  EXPECT_EQ(run_on(*io, client.send(ping)).body, "pong");
  ASSERT_EQ(client.idle_connection_count(), 1u);

  io.reset();
  EXPECT_EQ(client.idle_connection_count(), 0u);
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0));

  io.emplace();
  EXPECT_EQ(run_on(*io, client.send(ping)).body, "pong");
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(client.idle_connection_count(), 1u);
}

TEST(HttpClient, ReadsChunkedBodiesWholeAndPieceByPiece) {
  FakeServer server;
  server.on("GET", "/chunked", FakeReply::sse({"alpha ", "", "beta ", "gamma"}, 2ms));
  HttpClient client(direct());
  EXPECT_EQ(send(client, {.url = server.url("/chunked")}).body, "alpha beta gamma");

  // A piece is what has arrived: chunks read apart come apart, chunks already buffered
  // come together, and no piece is empty.
  auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    Request request{.url = server.url("/chunked")};
    auto stream = co_await client.stream(std::move(request));
    std::vector<std::string> seen;
    while (auto piece = co_await stream.next_piece()) seen.emplace_back(*piece);
    co_return seen;
  }());
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
  }
  EXPECT_EQ(joined, "alpha beta gamma");
  EXPECT_EQ(server.accepted_connections(), 1u);  // both bodies ended cleanly: reused

  // Chunks that came in one read are handed out in one piece, without further reads.
  server.on("GET", "/burst", FakeReply::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "6\r\nalpha \r\n5\r\nbeta \r\n5\r\ngamma\r\n0\r\n\r\n"));
  auto burst = run([&]() -> asio::awaitable<std::vector<std::string>> {
    Request request{.url = server.url("/burst")};
    auto stream = co_await client.stream(std::move(request));
    std::vector<std::string> seen;
    while (auto piece = co_await stream.next_piece()) seen.emplace_back(*piece);
    co_return seen;
  }());
  EXPECT_EQ(burst, std::vector<std::string>{"alpha beta gamma"});
  EXPECT_EQ(client.idle_connection_count(), 1u);  // the body's end was seen in that read too
}

// Bodies of known length larger than the connection's buffer are read past the parser.
TEST(HttpClient, LargeBodiesOfKnownLengthArriveWholeAndLeaveTheConnectionReusable) {
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  FakeServer server;
  server.on("GET", "/large", FakeReply::text(large, 200, "application/octet-stream"));
  server.on("GET", "/ping", FakeReply::text("pong"));
  HttpClient client(direct());

  EXPECT_TRUE(send(client, {.url = server.url("/large")}).body == large);
  auto joined = run([&]() -> asio::awaitable<std::string> {
    Request request{.url = server.url("/large")};
    auto stream = co_await client.stream(std::move(request));
    std::string seen;
    while (auto piece = co_await stream.next_piece()) seen.append(*piece);
    co_return seen;
  }());
  EXPECT_TRUE(joined == large);
  EXPECT_EQ(send(client, {.url = server.url("/ping")}).body, "pong");
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(client.idle_connection_count(), 1u);
}

TEST(HttpClient, RaiseForStatusCarriesStatusHeadersAndBodyButNoSecrets) {
  FakeServer server;
  server.on("GET", "/limited",
            FakeReply::json({{"error", "slow down"}}, 429).with_header("Retry-After", "7").with_header("Set-Cookie", "s=1"));
  HttpClient client(direct());
  auto response = send(client, {.url = server.url("/limited?key=sk-secret&x=1"),
                                .headers = {{"Authorization", "Bearer sk-secret"}}});
  EXPECT_EQ(response.status, 429);
  try {
    response.raise_for_status();
    FAIL() << "no error for 429";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), FailureKind::http_status);
    EXPECT_EQ(error.status(), 429);
    EXPECT_EQ(error.headers().get("retry-after"), "7");
    EXPECT_EQ(error.headers().get("set-cookie"), vorn_net::kRedacted);
    EXPECT_EQ(vorn_net::Json::parse(error.body())["error"], "slow down");
    EXPECT_EQ(error.class_name(), "TransportError");
    const std::string shown = std::string(error.what()) + error.debug_info().dump();
    EXPECT_EQ(shown.find("sk-secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("x=1"), std::string::npos) << shown;
  }
}

TEST(HttpClient, MalformedOrBrokenRepliesFailTheRequestAndLeaveNothingPooled) {
  struct Case {
    const char* name;
    FakeReply reply;
    FailureKind kind;
  };
  std::vector<Case> cases{
      {"status line", FakeReply::bytes("HTTP/1.1 abc OK\r\n\r\n"), FailureKind::remote_protocol},
      {"header line", FakeReply::bytes("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"), FailureKind::remote_protocol},
      {"chunk size", FakeReply::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"),
       FailureKind::remote_protocol},
      {"not http", FakeReply::bytes("SSH-2.0-OpenSSH\r\n\r\n"), FailureKind::remote_protocol},
      {"closed mid-body", FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), FailureKind::read},
      {"closed before reply", FakeReply::bytes(""), FailureKind::read},
      {"reset mid-body", FakeReply::text(std::string(5000, 'x')).reset_after_bytes(1000), FailureKind::read},
      {"reset mid-chunks", FakeReply::sse({"data: 1\n\n", "data: 2\n\n"}).reset_after_bytes(12), FailureKind::read},
  };
  for (auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    FakeServer server;
    server.on("GET", "/bad", test_case.reply);
    HttpClient client(direct());
    EXPECT_EQ(failure_of(client, {.url = server.url("/bad")}).kind(), test_case.kind);
    EXPECT_EQ(client.idle_connection_count(), 0u);
  }
}

TEST(HttpClient, BodyCapStopsOversizedRepliesOfBothFramings) {
  FakeServer server;
  server.on("GET", "/sized", FakeReply::text(std::string(4096, 'a')));
  server.on("GET", "/chunked", FakeReply::sse({std::string(3000, 'a'), std::string(3000, 'b')}));
  HttpClient client(direct({.max_body_bytes = 4000}));
  EXPECT_EQ(failure_of(client, {.url = server.url("/sized")}).kind(), FailureKind::too_large);
  EXPECT_EQ(failure_of(client, {.url = server.url("/chunked")}).kind(), FailureKind::too_large);
  EXPECT_EQ(send(client, {.url = server.url("/sized"), .max_body_bytes = 4096}).body.size(), 4096u);
  EXPECT_EQ(client.idle_connection_count(), 1u);  // only the reply read in full went back
}

// A body larger than the socket takes at once: what is left is written by waiting, under
// the write time-out, and a peer that stops reading ends the request with that time-out.
TEST(HttpClient, BodiesLargerThanTheSendBufferAreWrittenWholeOrTimeOut) {
  FakeServer server;
  server.on("POST", "/upload", FakeReply::text("stored"));
  HttpClient client(direct());
  std::string body(24u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(send(client, {.method = "POST", .url = server.url("/upload"), .body = body}).body, "stored");
  EXPECT_TRUE(server.last_request().body == body);
  EXPECT_EQ(send(client, {.method = "POST", .url = server.url("/upload"), .body = "small"}).body, "stored");
  EXPECT_EQ(server.accepted_connections(), 1u);

  // A listener that never accepts: the kernel takes a few megabytes, then nothing more.
  asio::io_context io;
  asio::ip::tcp::acceptor deaf(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string deaf_url = "http://127.0.0.1:" + std::to_string(deaf.local_endpoint().port()) + "/upload";
  HttpClient stalled(direct({.timeouts = {.write = 200ms}}));
  Request flood{.method = "POST", .url = deaf_url, .body = std::string(64u << 20, 'x')};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(stalled, std::move(flood)).kind(), FailureKind::write_timeout);
  // The request's own 200 ms ended it, not the default write time-out of a minute; the bound
  // leaves a loaded machine room for the copies of the 64 MB.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(stalled.idle_connection_count(), 0u);
}

TEST(HttpClient, ReadTimeoutEndsSlowRepliesAndStalledStreams) {
  FakeServer server;
  server.on("GET", "/slow", FakeReply::text("late").after(500ms));
  FakeReply stalling = FakeReply::sse({});
  stalling.pieces = {{"first", 0ms}, {"second", 500ms}};
  server.on("GET", "/stall", stalling);
  FakeReply cut_short = FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  cut_short.raw_then_wait = true;
  server.on("GET", "/stall-sized", cut_short);
  HttpClient client(direct({.timeouts = {.read = 100ms}}));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(client, {.url = server.url("/slow")}).kind(), FailureKind::read_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(client, {.url = server.url("/stall-sized")}).kind(), FailureKind::read_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);

  auto kind = run([&]() -> asio::awaitable<FailureKind> {
    Request request{.url = server.url("/stall")};
    auto stream = co_await client.stream(std::move(request));
    auto first = co_await stream.next_piece();
    EXPECT_EQ(first, "first");
    try {
      co_await stream.next_piece();
    } catch (const TransportError& error) {
      co_return error.kind();
    }
    co_return FailureKind::http_status;
  }());
  EXPECT_EQ(kind, FailureKind::read_timeout);
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0));
  EXPECT_EQ(client.idle_connection_count(), 0u);
}

// The read time-out bounds the wait for each piece, not the whole reply: a stream whose
// pieces keep coming within it lasts as long as it needs, and a request written with a long
// write time-out still gets the short read time-out for its reply.
TEST(HttpClient, ReadTimeoutIsPerReadAndRestartsWithEachPiece) {
  FakeServer server;
  FakeReply steady = FakeReply::sse({"a", "b", "c", "d", "e", "f"}, 60ms);
  server.on("GET", "/steady", steady);
  server.on("GET", "/slow", FakeReply::text("late").after(400ms));
  HttpClient client(direct({.timeouts = {.read = 150ms, .write = 10s}}));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(client, {.url = server.url("/steady")}).body, "abcdef");
  EXPECT_GT(std::chrono::steady_clock::now() - started, 300ms);  // longer than one read time-out

  started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(client, {.url = server.url("/slow")}).kind(), FailureKind::read_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 350ms);
  EXPECT_EQ(client.idle_connection_count(), 0u);
}

// A connection keeps one deadline wait between requests. It must neither keep the caller's
// io_context running (`run` returns as soon as the reply is in, long before the read
// time-out) nor stop keeping time once it has run out while the connection sat idle.
TEST(HttpClient, DeadlineWaitLeftBetweenRequestsNeitherHoldsTheLoopNorGoesStale) {
  FakeServer server;
  server.on("GET", "/fast", FakeReply::text("ok"));
  server.on("GET", "/slow", FakeReply::text("late").after(600ms));
  HttpClient patient(direct({.timeouts = {.read = 5s}}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(patient, {.url = server.url("/fast")}).body, "ok");
  EXPECT_EQ(send(patient, {.url = server.url("/fast")}).body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  HttpClient client(direct({.timeouts = {.read = 150ms}}));
  EXPECT_EQ(send(client, {.url = server.url("/fast")}).body, "ok");
  // The wait runs out while the connection is idle and the loop runs other work.
  run([]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
  }());
  EXPECT_EQ(send(client, {.url = server.url("/fast")}).body, "ok");
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(client, {.url = server.url("/slow")}).kind(), FailureKind::read_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(server.accepted_connections(), 2u);  // one per client: the idle one was reused
}

// On an executor other than an io_context's own (here a strand) the wait ends with each
// reply, so the loop still stops as soon as the work is done.
TEST(HttpClient, RequestsOnAStrandLeaveNothingPending) {
  FakeServer server;
  server.on("GET", "/fast", FakeReply::text("ok"));
  HttpClient client(direct({.timeouts = {.read = 5s}}));
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_on(io, asio::co_spawn(strand, client.send({.url = server.url("/fast")}), asio::use_awaitable)).body,
              "ok");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(server.accepted_connections(), 1u);
  client.close();
}

TEST(HttpClient, CancellationPassesThroughAndClosesTheSocket) {
  FakeServer server;
  server.on("GET", "/slow", FakeReply::text("late").after(400ms));
  HttpClient client(direct());

  // Cancelled by an awaitable operator race: the timer wins, the request is abandoned.
  auto winner = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    Request request{.url = server.url("/slow")};
    auto result = co_await (client.send(std::move(request)) || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0));

  // Cancelled through a cancellation slot: the error is operation_aborted, not a TransportError.
  auto& io = vorn_net_test::test_io();
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  asio::co_spawn(io, client.send({.url = server.url("/slow")}),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, Response) { outcome = error; }));
  asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const TransportError& error) {
    FAIL() << "cancellation was wrapped: " << error.what();
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0));
  EXPECT_EQ(client.idle_connection_count(), 0u);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndEachHopIsChecked) {
  FakeServer server;
  server.on("POST", "/old", FakeReply::text("", 302).with_header("Location", "/new?x=1"));
  server.on("GET", "/new", FakeReply::text("arrived"));
  server.on("GET", "/private", FakeReply::text("", 307).with_header("Location", "http://internal.test/secret"));
  server.on("GET", "/loop", FakeReply::text("", 301).with_header("Location", "/loop"));
  HttpClient client(direct({.resolver = vorn_net::loopback_resolver(server.port())}));

  EXPECT_EQ(send(client, {.method = "POST", .url = server.url("/old"), .body = "{}"}).status, 302);

  auto followed = send(client, {.method = "POST", .url = server.url("/old"), .body = "{}", .max_redirects = 3});
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, server.url("/new?x=1"));
  EXPECT_EQ(server.last_request().method, "GET");  // 302 after POST becomes GET
  EXPECT_EQ(server.last_request().body, "");

  std::vector<std::string> checked;
  auto public_only = [&](const boost::urls::url_view& url, const std::vector<vorn_net::tcp::endpoint>& endpoints) {
    checked.push_back(std::string(url.host()));
    return url.host() != "internal.test" && !endpoints.empty();
  };
  auto refused = failure_of(client, {.url = server.url("/private"), .max_redirects = 3, .destination_check = public_only});
  EXPECT_EQ(refused.kind(), FailureKind::redirect);
  EXPECT_EQ(checked, (std::vector<std::string>{"127.0.0.1", "internal.test"}));
  EXPECT_EQ(server.last_request().path, "/private");  // the refused hop was never contacted

  EXPECT_EQ(failure_of(client, {.url = server.url("/loop"), .max_redirects = 2}).kind(), FailureKind::redirect);
}

TEST(HttpClient, CredentialsAreNotForwardedToAnotherOrigin) {
  FakeServer first;
  FakeServer second;
  first.on("GET", "/start", FakeReply::text("", 307).with_header("Location", second.url("/next")));
  second.on("GET", "/next", FakeReply::text("ok"));
  HttpClient client(direct());
  send(client, {.url = first.url("/start"),
                .headers = {{"Authorization", "Bearer k"}, {"X-Api-Key", "k"}, {"Accept", "text/plain"}},
                .max_redirects = 1});
  auto forwarded = second.last_request();
  EXPECT_FALSE(forwarded.header("authorization"));
  EXPECT_FALSE(forwarded.header("x-api-key"));
  EXPECT_EQ(forwarded.header("accept"), "text/plain");
}

TEST(HttpClient, RefusesHeaderInjectionAndBadUrls) {
  HttpClient client(direct());
  EXPECT_THROW(send(client, {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "v\r\nX-Injected: 1"}}}),
               std::invalid_argument);
  EXPECT_THROW(send(client, {.url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}}), std::invalid_argument);
  EXPECT_THROW(send(client, {.method = "GET /x", .url = "http://127.0.0.1:1/"}), std::invalid_argument);
  EXPECT_THROW(send(client, {.url = "ftp://example.test/file"}), std::invalid_argument);
  EXPECT_THROW(send(client, {.url = "/relative/only"}), std::invalid_argument);
  // A URL without "//" has no host; the message must not carry what looks like credentials.
  EXPECT_EQ(vorn_test::message_of<std::invalid_argument>([&] { send(client, {.url = "https:user:pw@example.test/f"}); }),
            "URL has no host: [redacted url]");
}

// Every byte of a field is checked: names take visible ASCII but ':', values anything but
// CR, LF and NUL. A refused field fails before connecting; an accepted one gets as far as
// the closed port.
TEST(HttpClient, HeaderFieldsAreCheckedByteByByte) {
  struct Case {
    std::string name;
    std::string value;
    bool is_refused;
  };
  const std::vector<Case> cases = {
      {"X-A", std::string("v\0w", 3), true},
      {"X-A", "v\nw", true},
      {"X-A", "v\rw", true},
      {"X:A", "v", true},
      {"X\x7f", "v", true},
      {"X\xc3\xa9", "v", true},
      {"X\tA", "v", true},
      {"X-A", "tab\there", false},
      {"X-A", "caf\xc3\xa9 \x7f", false},
      {"X-A", "", false},
      {"!#$%&'*+-.^_`|~09azAZ", "v", false},
  };
  HttpClient client(direct());
  for (const auto& [name, value, is_refused] : cases) {
    SCOPED_TRACE(name + ": " + value);
    Request request{.url = "http://127.0.0.1:1/", .headers = {{name, value}}};
    if (is_refused) {
      EXPECT_THROW(send(client, std::move(request)), std::invalid_argument);
    } else {
      EXPECT_EQ(failure_of(client, std::move(request)).kind(), FailureKind::connect);
    }
  }
}

TEST(HttpClient, ConnectFailuresAreReportedAsConnect) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();  // nothing listens there now
  HttpClient client(direct());
  auto error = failure_of(client, {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(error.kind(), FailureKind::connect);
}

TEST(HttpClient, MultipartBodiesReachTheServerPartByPart) {
  FakeServer server;
  server.on("POST", "/files", FakeReply::json({{"id", "file-1"}}));
  HttpClient client(direct());
  vorn_net::MultipartForm form;
  form.add_field("purpose", "batch")
      .add_file("file", "in\"put\r\n.jsonl", "application/jsonl", std::string("{\"a\":1}\n\0\xff", 10))
      .add_field("na\"me", "");
  Request request{.method = "POST", .url = server.url("/files")};
  std::move(form).apply_to(request);
  send(client, std::move(request));

  auto parts = server.last_request().parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "purpose");
  EXPECT_EQ(parts[0].data, "batch");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "in%22put%0D%0A.jsonl");
  EXPECT_EQ(parts[1].content_type, "application/jsonl");
  EXPECT_EQ(parts[1].data, std::string("{\"a\":1}\n\0\xff", 10));
  EXPECT_EQ(parts[2].name, "na%22me");
  EXPECT_EQ(parts[2].data, "");
}

TEST(HttpClient, ProxyTunnelCarriesTheRequestWithProxyCredentials) {
  FakeServer proxy({.connect_proxy = true});
  proxy.on("GET", "/via", FakeReply::text("tunnelled"));
  HttpClient client({.proxy = vorn_net::ProxySettings{
                         .http_proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())}});
  EXPECT_EQ(send(client, {.url = "http://api.example.test/via"}).body, "tunnelled");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "api.example.test:80");
  EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_EQ(requests[1].header("host"), "api.example.test");
  EXPECT_FALSE(requests[1].header("proxy-authorization"));
}

TEST(ProxySettings, NoProxyEntriesBypassMatchingHosts) {
  vorn_net::ProxySettings settings{.http_proxy = "http://p:1", .https_proxy = "http://s:2",
                                   .no_proxy = " localhost, .internal.test,example.org:8080 ,[::1]"};
  struct Case {
    std::string scheme;
    std::string host;
    std::optional<std::string> proxy;
  };
  for (const auto& [scheme, host, proxy] : std::vector<Case>{
           {"http", "api.example.test", "http://p:1"},
           {"https", "api.example.test", "http://s:2"},
           {"wss", "api.example.test", "http://s:2"},
           {"https", "localhost", std::nullopt},
           {"https", "LOCALHOST", std::nullopt},
           {"https", "a.internal.test", std::nullopt},
           {"https", "internal.test", std::nullopt},
           {"https", "notinternal.test", "http://s:2"},
           {"https", "example.org", std::nullopt},
           {"https", "sub.example.org", std::nullopt},
           {"https", "::1", std::nullopt},
       }) {
    EXPECT_EQ(settings.proxy_for(scheme, host), proxy) << scheme << " " << host;
  }
  settings.no_proxy = "*";
  EXPECT_EQ(settings.proxy_for("https", "anything.test"), std::nullopt);
}

}  // namespace
