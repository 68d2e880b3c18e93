/*
 * Sorts escaped exceptions into the package's own and findings, prints a finding and aborts, cuts
 * text into pieces, and runs a loopback server and a process-wide io_context for the targets. The
 * server's State is shared by a shared_ptr between the owner, the accept thread and one detached
 * thread per connection. The setters replace the reply under the mutex, and each connection copies
 * it under the same mutex before writing, so a change reaches the next request or upgrade. `run`
 * drives one coroutine on io() to its end and rethrows what it threw.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>

#include "pystyle/json.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_fuzz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A null pointer and a cancellation both count. Rethrowing lets the catch clauses pick the type: a
// group is checked member by member, recursing into nested groups, and an empty group counts. Any
// other type is a finding.
bool is_package_error(const std::exception_ptr& error) noexcept {
  if (!error) return true;
  if (vorn_core::is_cancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const vorn_core::ExceptionGroup& group) {
    for (const auto& member : group.exceptions()) {
      if (!is_package_error(member)) return false;
    }
    return true;
  } catch (const vorn_core::BaseError&) {
    return true;
  } catch (const pystyle::JsonDecodeError&) {
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// __cxa_demangle returns a malloc'd buffer that std::free releases. When demangling fails, the
// mangled name is kept and `name` is null, which std::free accepts.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : type.name();
  std::free(name);
  return text;
}

// Each depth indents two spaces. A group prints its member count, then each member one level
// deeper.
void describe(const std::exception_ptr& error, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  try {
    std::rethrow_exception(error);
  } catch (const vorn_core::ExceptionGroup& group) {
    std::fprintf(stderr, "%sExceptionGroup of %zu:\n", indent.c_str(), group.exceptions().size());
    for (const auto& member : group.exceptions()) describe(member, depth + 1);
  } catch (const std::exception& caught) {
    std::fprintf(stderr, "%s%s: %s\n", indent.c_str(), type_name(typeid(caught)).c_str(), caught.what());
  } catch (...) {
    std::fprintf(stderr, "%s(an exception that is no std::exception)\n", indent.c_str());
  }
}

}  // namespace

// Flushing before abort makes the description reach stderr before the process dies.
void report_escape(const std::exception_ptr& error, std::string_view where) {
  std::fprintf(stderr, "==FUZZ== an error that is none of the package's escaped from %.*s:\n",
               static_cast<int>(where.size()), where.data());
  describe(error, 1);
  std::fflush(stderr);
  std::abort();
}

// Example: "abcde" with piece 2 gives "ab", "cd", "e". With piece 0 the whole text is one piece.
// An empty text gives no pieces at all, because the loop never runs.
std::vector<std::string> split_pieces(std::string_view text, std::size_t piece) {
  std::vector<std::string> pieces;
  if (piece == 0) piece = text.size() ? text.size() : 1;
  for (std::size_t at = 0; at < text.size(); at += piece) pieces.emplace_back(text.substr(at, piece));
  return pieces;
}

// ---------------------------------------------------------------------------------------
// The loopback server: blocking sockets, one thread per connection.

struct LoopbackServer::State {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  // Guards content_type, pieces and frames, which the setters write while connection threads read
  // them.
  std::mutex mutex;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;
  std::vector<Frame> frames;
};

namespace {

// Answers every request on one connection with a fresh copy of the current reply, sent with
// chunked transfer encoding, until an error or a request without keep-alive.
void serve_http(LoopbackServer::State& state, tcp::socket& socket, beast::flat_buffer& buffer,
                http::request<http::string_body>& request) {
  for (;;) {
    std::string content_type;
    std::vector<std::string> pieces;
    {
      std::lock_guard lock(state.mutex);
      content_type = state.content_type;
      pieces = state.pieces;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    boost::system::error_code error;
    asio::write(socket, asio::buffer(head), error);
    for (const auto& piece : pieces) {
      // An empty piece is skipped because a zero-size chunk would end the body early. After a
      // write error, the remaining pieces are skipped as well.
      if (error || piece.empty()) continue;
      char size[32];
      // The chunk size line is hex, so a 26-byte piece gets "1a\r\n".
      const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      std::string chunk(size, static_cast<std::size_t>(length));
      chunk += piece;
      chunk += "\r\n";
      asio::write(socket, asio::buffer(chunk), error);
    }
    if (!error) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), error);
    if (error || !request.keep_alive()) return;
    // The request is reset before the next read so that its fields do not pile up. The buffer is
    // kept because it may already hold bytes of the next request.
    request = {};
    http::read(socket, buffer, request, error);
    if (error) return;
  }
}

void serve_websocket(LoopbackServer::State& state, tcp::socket socket, http::request<http::string_body> request) {
  std::vector<LoopbackServer::Frame> frames;
  {
    std::lock_guard lock(state.mutex);
    frames = state.frames;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  boost::system::error_code error;
  // Raises the read limit to 64 MiB so that large client messages are read and dropped rather than
  // refused.
  ws.read_message_max(std::size_t{64} << 20);
  ws.accept(request, error);
  if (error) return;
  for (const auto& frame : frames) {
    ws.text(frame.is_text);
    ws.write(asio::buffer(frame.payload), error);
    if (error) return;
  }
  // The close handshake reads (and drops) what the client still sends.
  ws.close(websocket::close_code::normal, error);
  // Reading until an error is how the closing handshake completes.
  beast::flat_buffer rest;
  while (!error) ws.read(rest, error), rest.clear();
}

// Only the first request decides the protocol: an upgrade hands the socket to the WebSocket path,
// and anything else stays on HTTP.
void serve(std::shared_ptr<LoopbackServer::State> state, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code error;
  http::read(socket, buffer, request, error);
  if (error) return;
  if (websocket::is_upgrade(request)) {
    serve_websocket(*state, std::move(socket), std::move(request));
  } else {
    serve_http(*state, socket, buffer, request);
  }
}

}  // namespace

LoopbackServer::LoopbackServer() : state_(std::make_shared<State>()) {
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // The thread holds its own copy of the shared State, so the acceptor and context stay valid
  // while it runs. It stops at the first accept error.
  std::thread([state = state_] {
    for (;;) {
      tcp::socket socket(state->context);
      boost::system::error_code error;
      state->acceptor.accept(socket, error);
      if (error) return;
      // No-delay sends each small piece at once. Its error is ignored.
      socket.set_option(tcp::no_delay(true), error);
      std::thread(serve, state, std::move(socket)).detach();
    }
  }).detach();
}

LoopbackServer::~LoopbackServer() = default;

std::uint16_t LoopbackServer::port() const noexcept { return state_->acceptor.local_endpoint().port(); }
std::string LoopbackServer::http_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string LoopbackServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

void LoopbackServer::set_http_reply(std::string content_type, std::vector<std::string> pieces) {
  std::lock_guard lock(state_->mutex);
  state_->content_type = std::move(content_type);
  state_->pieces = std::move(pieces);
}

void LoopbackServer::set_ws_frames(std::vector<Frame> frames) {
  std::lock_guard lock(state_->mutex);
  state_->frames = std::move(frames);
}

boost::asio::io_context& io() {
  static auto* context = new boost::asio::io_context();
  return *context;
}

// restart is needed because io() stops once it runs out of work, and a stopped context would
// return from run at once. The completion handler stores the coroutine's exception, which is
// rethrown after run returns.
void run(boost::asio::awaitable<void> body) {
  std::exception_ptr outcome;
  asio::co_spawn(io(), std::move(body), [&outcome](std::exception_ptr error) { outcome = error; });
  io().restart();
  io().run();
  if (outcome) std::rethrow_exception(outcome);
}

LoopbackServer& loopback() {
  static auto* server = new LoopbackServer();  // lives as long as the process: its threads use it
  return *server;
}

}  // namespace vorn_fuzz
