// g++ 12 reports a false mismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/fake_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vorn_test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// With this token each awaited operation yields its error code as the first tuple element instead
// of throwing, so the coroutines below check `error` and end with co_return rather than let an
// exception escape a detached coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// ASCII case-insensitive comparison, used for header names; strings of different lengths differ at
// once, and each char goes through unsigned char because std::tolower is undefined for negative
// values.
bool same_text(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i]))) {
      return false;
    }
  }
  return true;
}

// Reason phrase for the status line that write_reply builds; a status not listed gets the generic
// phrase, so 418 is sent as "HTTP/1.1 418 Status".
std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The value of `key="..."` or `key=...` in a header such as Content-Disposition.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // Scans each occurrence of `key`, accepting one only at the header's start or after a space or
  // semicolon and directly followed by '='. For key "name" in `form-data; filename="a"; name="f"`,
  // the hit inside "filename" follows 'e' and is skipped, so the result is "f".
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    bool starts_word = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    std::size_t after = at + key.size();
    if (starts_word && after < header.size() && header[after] == '=') {
      ++after;
      if (after < header.size() && header[after] == '"') {
        std::string value;
        for (std::size_t i = after + 1; i < header.size() && header[i] != '"'; ++i) {
          // A backslash makes the next character literal, so the quoted text "a\"b" yields a"b;
          // the value ends at the first unescaped quote or at the header's end.
          if (header[i] == '\\' && i + 1 < header.size()) ++i;
          value += header[i];
        }
        return value;
      }
      auto end = header.find(';', after);
      // An unquoted value runs to the next ';'; when there is none, `end` is npos and substr takes
      // the rest of the header.
      return std::string(header.substr(after, end == std::string_view::npos ? end : end - after));
    }
    at = after;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------

FakeReply FakeReply::json(const Json& body, int status) {
  // Only Content-Type is set here; write_reply adds Content-Length from the body's size unless a
  // framing header is given.
  FakeReply reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  return reply;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
  FakeReply reply{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
  return reply;
}

// Each piece becomes one chunk of a chunked reply, sent after waiting `gap`, so a test can watch a
// stream arrive event by event.
FakeReply FakeReply::sse(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  FakeReply reply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}};
  for (auto& piece : pieces) reply.pieces.push_back({std::move(piece), gap});
  return reply;
}

// A raw reply skips the status line and headers that write_reply would build; its bytes go out
// verbatim and the connection then ends.
FakeReply FakeReply::bytes(std::string raw) {
  FakeReply reply;
  reply.raw = std::move(raw);
  return reply;
}

// These builders are rvalue-qualified so they chain on a temporary, as in
// FakeReply::json(body).with_header(...).after(...); each returns the same object.
FakeReply&& FakeReply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
FakeReply&& FakeReply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}
// The budget counts body bytes only, never the status line or headers; see write_reply for how it
// cuts the body.
FakeReply&& FakeReply::reset_after_bytes(std::size_t count) && {
  reset_after = count;
  return std::move(*this);
}
// Adds "Connection: close" to the head and makes write_reply report that the connection must not
// serve another request.
FakeReply&& FakeReply::closing() && {
  close = true;
  return std::move(*this);
}

// Header names match case-insensitively; with repeated headers the first one recorded wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_text(key, name)) return value;
  }
  return std::nullopt;
}

// Json::parse throws on a body that is not JSON, which fails the calling test.
Json RecordedRequest::json() const { return Json::parse(body); }

// Splits a multipart/form-data body into its parts; any deviation from the expected layout throws
// rather than returning a partial list.
std::vector<FakePart> RecordedRequest::parts() const {
  auto type = header("content-type");
  // rfind at position 0 is a prefix test: the content type must begin with "multipart/form-data",
  // and a parameter such as the boundary may follow.
  if (!type || type->rfind("multipart/form-data", 0) != 0) throw std::runtime_error("not a multipart body");
  auto boundary = parameter(*type, "boundary");
  if (!boundary) throw std::runtime_error("multipart body without boundary");
  const std::string delimiter = "--" + *boundary;
  std::vector<FakePart> parts;
  std::size_t at = body.find(delimiter);
  // The body must begin with the delimiter itself; a preamble, or no delimiter at all (npos), both
  // throw.
  if (at != 0) throw std::runtime_error("multipart body does not start with its boundary");
  // Each pass starts at a delimiter: "--" right after it is the closing delimiter and ends the
  // parse; otherwise a CRLF, the part's headers and a blank line must follow.
  for (;;) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return parts;
    if (body.compare(at, 2, "\r\n") != 0) throw std::runtime_error("malformed multipart boundary line");
    at += 2;
    auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) throw std::runtime_error("multipart part without headers end");
    FakePart part;
    std::string_view head(body.data() + at, head_end - at);
    // Only Content-Disposition and Content-Type are kept; other part headers are read and dropped,
    // and a header line without a colon throws.
    while (!head.empty()) {
      auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) throw std::runtime_error("malformed multipart header");
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (same_text(name, "content-disposition")) {
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      } else if (same_text(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    std::size_t data_start = head_end + 4;
    // The CRLF before the next delimiter belongs to that delimiter, not the data: in
    // "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nhi\r\n--b--" the one part is named
    // x with data "hi".
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string::npos) throw std::runtime_error("multipart part without closing boundary");
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Skipping the CRLF leaves `at` on the next delimiter, which the next pass steps over.
    at = next + 2;
  }
}

namespace {

// The certificates' folders, removed when the test program ends (servers and clients read
// their files until then).
void remove_at_exit(std::string directory) {
  // A function-local static whose destructor runs at program exit, deleting every folder
  // registered; removal errors are ignored, and the mutex guards `paths` against calls from
  // several threads.
  struct Folders {
    std::mutex mutex;
    std::vector<std::string> paths;
    ~Folders() {
      std::error_code ignored;
      for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
    }
  };
  static Folders folders;
  std::lock_guard lock(folders.mutex);
  folders.paths.push_back(std::move(directory));
}

}  // namespace

FakeTls make_test_certificate(std::string_view host) {
  // mkdtemp replaces the trailing XXXXXX in place, so `directory` then holds the created folder's
  // real name.
  char directory[] = "/tmp/vorn-fake-tls-XXXXXX";
  if (!mkdtemp(directory)) throw std::runtime_error("cannot make a temporary directory");
  remove_at_exit(directory);
  FakeTls tls{.certificate_file = std::string(directory) + "/cert.pem",
              .key_file = std::string(directory) + "/key.pem"};
  for (char c : host) {
    // The host is pasted into a shell command line, so only letters, digits, dots and hyphens are
    // accepted.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
      throw std::invalid_argument("test certificate host must be a plain DNS name");
    }
  }
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                        std::string(host) + " -addext subjectAltName=DNS:" + std::string(host) +
                        ",IP:127.0.0.1 -keyout " + tls.key_file + " -out " + tls.certificate_file +
                        " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the openssl command failed");
  std::ifstream file(tls.certificate_file);
  std::stringstream text;
  // The PEM text is read back so a test can hand it to a client as the certificate to trust.
  text << file.rdbuf();
  tls.certificate_pem = text.str();
  return tls;
}

// ---------------------------------------------------------------------------------------

class FakeServer::Impl {
 public:
  explicit Impl(FakeServerOptions server_options)
      : options(std::move(server_options)), io(std::make_unique<asio::io_context>()), acceptor(std::in_place, *io) {
    // The TLS context is loaded before listening, so an unreadable certificate or key throws from
    // the constructor before any port is taken.
    if (options.tls) {
      tls_context.emplace(asio::ssl::context::tls_server);
      tls_context->use_certificate_chain_file(options.tls->certificate_file);
      tls_context->use_private_key_file(options.tls->key_file, asio::ssl::context::pem);
    }
    // Port 0 on the loopback address lets the OS choose a free port, read back below for url() and
    // ws_url().
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
  }

  void start() {
    asio::co_spawn(*io, accept_loop(), asio::detached);
    // The accept loop is spawned before run() starts, so the io_context has pending work and run()
    // does not return at once.
    thread = std::thread([this] { io->run(); });
  }

  // Stops the thread, then destroys the suspended connection coroutines (and their
  // sockets) while everything they refer to still exists.
  void stop() {
    // run() returns after stop(); once the thread is joined, the acceptor goes first because it
    // uses the io_context, whose destruction then frees the suspended coroutines.
    io->stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
    io.reset();
  }

  struct Route {
    std::string method;
    std::string path;
    FakeHandler handler;
  };
  struct SocketRoute {
    FakeSocketHandler handler;
    std::vector<FakeWsMessage> greeting;
  };

  // Counts a connection as open for as long as its coroutine lives.
  struct OpenGuard {
    // The counter is atomic so open_connections() can read it from the test thread without taking
    // the mutex.
    std::atomic<std::size_t>& open;
    explicit OpenGuard(std::atomic<std::size_t>& counter) : open(counter) { ++open; }
    ~OpenGuard() { --open; }
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(use_tuple);
      // Any accept error, such as the acceptor being closed, ends accepting for good.
      if (error) co_return;
      // Pre-increment numbers connections from 1; the id is stored in every request the connection
      // carries.
      std::size_t id = ++accepted;
      asio::co_spawn(*io, serve(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    OpenGuard guard(open);
    beast::tcp_stream plain(std::move(socket));
    beast::flat_buffer buffer;
    // As a CONNECT proxy the fake reads one request head, records it (its target is the host:port
    // asked for) and then serves TLS or HTTP itself on the same socket; any other method gets 405
    // and the connection ends.
    if (options.connect_proxy) {
      http::request_parser<http::empty_body> parser;
      auto [error, read] = co_await http::async_read(plain, buffer, parser, use_tuple);
      (void)read;
      if (error) co_return;
      auto& request = parser.get();
      record(RecordedRequest{.method = std::string(request.method_string()),
                             .target = std::string(request.target()),
                             .headers = fields_of(request)},
             id);
      std::string answer = request.method() == http::verb::connect
                               ? "HTTP/1.1 200 Connection established\r\n\r\n"
                               : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(plain, asio::buffer(answer), use_tuple);
      if (request.method() != http::verb::connect) co_return;
    }
    if (tls_context) {
      beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), *tls_context);
      // Bytes the client sent after the proxy's request head, such as an eager TLS hello, are
      // already in `buffer`, so they are handed to the handshake instead of being lost.
      auto [error, used] = co_await tls.async_handshake(asio::ssl::stream_base::server, buffer.data(), use_tuple);
      (void)used;
      if (error) co_return;
      co_await serve_http(std::move(tls), beast::flat_buffer(), id);
    } else {
      // The buffer moves along so bytes already read become the start of the first HTTP request.
      co_await serve_http(std::move(plain), std::move(buffer), id);
    }
  }

  template <class Fields>
  static std::vector<std::pair<std::string, std::string>> fields_of(const Fields& message) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Every header is copied in arrival order, repeats included.
    for (const auto& field : message) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return fields;
  }

  // Stamps the connection id and arrival time, then appends under the mutex because tests read the
  // list from another thread.
  void record(RecordedRequest request, std::size_t id) {
    request.connection = id;
    request.received_at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(request));
  }

  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, beast::flat_buffer buffer, std::size_t id) {
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 << 20 is 268,435,456 bytes; a larger body makes the read fail and the connection ends
      // without a reply.
      parser.body_limit(std::uint64_t{256} << 20);
      auto [error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)read;
      if (error) co_return;
      auto request = parser.release();
      std::string target(request.target());
      // "/v1/x?a=1" gives path "/v1/x" and query "a=1"; without '?', substr(0, npos) keeps the
      // whole target as the path.
      auto question = target.find('?');
      RecordedRequest recorded_request{
          .method = std::string(request.method_string()),
          .target = target,
          .path = target.substr(0, question),
          .query = question == std::string::npos ? std::string() : target.substr(question + 1),
          .headers = fields_of(request),
          .body = request.body(),
      };
      record(recorded_request, id);
      // record() stamped only its own copy, so the id is set again on the copy handed to the
      // handler.
      recorded_request.connection = id;

      // An upgrade is served as WebSocket only when a socket route exists for its path; otherwise
      // it falls through and is answered as an ordinary HTTP request.
      if (websocket::is_upgrade(request)) {
        std::optional<SocketRoute> route;
        {
          std::lock_guard lock(mutex);
          if (auto found = socket_routes.find(recorded_request.path); found != socket_routes.end()) {
            // The route is copied under the lock so its handler runs without the mutex held.
            route = found->second;
          }
        }
        if (route) {
          co_await serve_websocket(std::move(stream), std::move(request), *route);
          co_return;
        }
      }

      FakeReply reply = answer(recorded_request);
      bool keep_open = co_await write_reply(stream, reply);
      // The connection ends when write_reply says so or the request did not ask to be kept alive,
      // as with "Connection: close".
      if (!keep_open || !request.keep_alive()) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  FakeReply answer(const RecordedRequest& request) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Routes are searched newest first, so a later on() for the same method and path overrides
      // an earlier one; "*" matches any method, and the path is compared without the query.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if ((it->method == "*" || it->method == request.method) && it->path == request.path) {
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) return FakeReply::json({{"error", "no route for " + request.method + " " + request.path}}, 404);
    // The handler runs outside the lock, so it may itself call server methods that take the mutex.
    return handler(request);
  }

  template <class Stream>
  static void reset(Stream& stream) {
    auto& socket = beast::get_lowest_layer(stream).socket();
    beast::error_code ignored;
    // Linger on with a zero timeout makes close() abort the connection with a reset instead of an
    // orderly FIN, so the client sees a reset partway through.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Writes `buffers` whole. A TLS stream is given at most 16 KB at a time: one write of more
  // through Beast's TLS stream completed without the client ever receiving all of it.
  template <class Stream, class Buffers>
  static asio::awaitable<beast::error_code> write_all(Stream& stream, Buffers buffers) {
    // For TLS, each buffer is sent in slices of at most 16,384 bytes: a 40,000-byte body goes as
    // 16,384, 16,384 and 7,232. The error code returned is true on failure, which callers test
    // directly.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer rest(*it);
        while (rest.size() > 0) {
          const auto slice = asio::buffer(rest.data(), std::min<std::size_t>(rest.size(), 16 * 1024));
          auto [error, written] = co_await asio::async_write(stream, slice, use_tuple);
          if (error) co_return error;
          rest += written;
        }
      }
      co_return beast::error_code{};
    } else {
      auto [error, written] = co_await asio::async_write(stream, buffers, use_tuple);
      (void)written;
      co_return error;
    }
  }

  // Writes the reply; false when the connection must not serve another request.
  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, const FakeReply& reply) {
    // One timer serves both the reply's delay and each piece's gap; the delay passes before any
    // byte is written.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(use_tuple);
    }
    if (reply.raw) {
      co_await write_all(stream, asio::buffer(*reply.raw));
      // With raw_then_wait the fake keeps the connection until the client sends something or
      // closes it; a raw reply always ends the connection.
      if (reply.raw_then_wait) {
        char sink[512];
        co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      }
      co_return false;
    }
    // Pieces make the reply chunked, and `body` is then ignored.
    const bool chunked = !reply.pieces.empty();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
    bool has_framing = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      // When the reply brings its own Content-Length or Transfer-Encoding, none is added, so a
      // test can announce framing that the body does not match.
      has_framing = has_framing || same_text(name, "content-length") || same_text(name, "transfer-encoding");
    }
    if (!has_framing) {
      head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    // Without reset_after the budget is npos, which no body or piece reaches.
    std::size_t budget = reply.reset_after.value_or(std::string::npos);

    if (!chunked) {
      std::string_view body = reply.body;
      // A 100-byte body with reset_after(10) is announced as 100 bytes, but only 10 go out before
      // the reset; a budget equal to the body's size sends it whole.
      const bool cut = budget < body.size();
      if (cut) body = body.substr(0, budget);
      const std::array<asio::const_buffer, 2> head_and_body{asio::buffer(head), asio::buffer(body)};
      if (co_await write_all(stream, head_and_body)) co_return false;
      if (cut) {
        reset(stream);
        co_return false;
      }
      co_return !reply.close;
    }

    if (co_await write_all(stream, asio::buffer(head))) co_return false;
    // The budget is shared across pieces: for pieces of 6 and 6 bytes with reset_after(8), the
    // first goes whole leaving 2, and the second is cut to 2 bytes followed by a reset.
    for (const auto& piece : reply.pieces) {
      if (piece.delay.count() > 0) {
        timer.expires_after(piece.delay);
        co_await timer.async_wait(use_tuple);
      }
      std::string_view bytes = piece.bytes;
      const bool cut = budget < bytes.size();
      if (cut) bytes = bytes.substr(0, budget);
      budget -= std::min(budget, bytes.size());
      std::ostringstream size;
      // The chunk size is written in hex, as chunked encoding requires: a 26-byte piece gets the
      // line "1a".
      size << std::hex << bytes.size() << "\r\n";
      std::string chunk_head = size.str();
      std::array<asio::const_buffer, 3> buffers{asio::buffer(chunk_head), asio::buffer(bytes), asio::buffer("\r\n", 2)};
      // An empty piece writes nothing, because a zero-length chunk would end the chunked body
      // early.
      if (bytes.empty()) buffers = {asio::const_buffer(), asio::const_buffer(), asio::const_buffer()};
      if (co_await write_all(stream, buffers)) co_return false;
      if (cut) {
        reset(stream);
        co_return false;
      }
    }
    // The zero-length chunk and empty trailer end the chunked body.
    const beast::error_code error = co_await write_all(stream, asio::buffer("0\r\n\r\n", 5));
    co_return !error && !reply.close;
  }

  template <class Stream>
  asio::awaitable<void> serve_websocket(Stream stream, http::request<http::string_body> request, SocketRoute route) {
    websocket::stream<Stream> session(std::move(stream));
    // The handshake is answered from the request already read, so no bytes are read again from the
    // stream.
    auto [accept_error] = co_await session.async_accept(request, use_tuple);
    if (accept_error) co_return;
    // A message marked close starts the close handshake and ends the session; any other is sent as
    // a text or binary frame, as it asks.
    auto send = [&](const FakeWsMessage& message) -> asio::awaitable<bool> {
      if (message.close) {
        co_await session.async_close(websocket::close_code::normal, use_tuple);
        co_return false;
      }
      session.text(message.is_text);
      auto [error, written] = co_await session.async_write(asio::buffer(message.data), use_tuple);
      (void)written;
      co_return !error;
    };
    for (const auto& message : route.greeting) {
      if (!co_await send(message)) co_return;
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, read] = co_await session.async_read(buffer, use_tuple);
      (void)read;
      // When the client closes, the read reports `closed` once the reply frame has gone out, and
      // the client's code and reason are recorded for websocket_closes().
      if (error == websocket::error::closed) {  // the stream has answered the close handshake
        std::lock_guard lock(mutex);
        const auto& frame = session.reason();
        std::string reason(frame.reason.data(), frame.reason.size());
        socket_closes.push_back({static_cast<std::uint16_t>(frame.code), std::move(reason)});
      }
      if (error) co_return;
      FakeWsMessage received{.is_text = session.got_text(), .data = beast::buffers_to_string(buffer.data())};
      {
        std::lock_guard lock(mutex);
        socket_messages.push_back(received);
      }
      // Each received message is recorded, then answered by the handler's messages in order, or
      // echoed back when the route has no handler.
      std::vector<FakeWsMessage> answers =
          route.handler ? route.handler(received) : std::vector<FakeWsMessage>{received};
      for (const auto& answer_message : answers) {
        if (!co_await send(answer_message)) co_return;
      }
    }
  }

  FakeServerOptions options;
  std::optional<asio::ssl::context> tls_context;  // outlives the io_context's streams
  // Held by pointer so stop() can destroy the io_context, and with it the pending coroutines,
  // before the other members go.
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  // `accepted` counts every connection ever taken, while `open` counts those whose coroutine still
  // lives.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  // Guards the routes and all recorded requests, messages and closes, which the server thread and
  // test thread both use.
  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::map<std::string, SocketRoute> socket_routes;
  std::vector<RecordedRequest> recorded;
  std::vector<FakeWsMessage> socket_messages;
  std::vector<FakeWsClose> socket_closes;
};

FakeServer::FakeServer() : FakeServer(FakeServerOptions{}) {}

FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The server is already accepting when the constructor returns; routes added later take effect
  // for the next request.
  impl_->start();
}

FakeServer::~FakeServer() { impl_->stop(); }

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::string FakeServer::ws_url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

void FakeServer::on(std::string method, std::string path, FakeReply reply) {
  // The lambda returns a copy of the reply each time, so the same reply answers every matching
  // request.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::on_websocket(std::string path, FakeSocketHandler handler, std::vector<FakeWsMessage> greeting) {
  std::lock_guard lock(impl_->mutex);
  // Assignment replaces any earlier WebSocket route for the same path.
  impl_->socket_routes[std::move(path)] = {std::move(handler), std::move(greeting)};
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a snapshot copy; requests arriving later are not in it.
  return impl_->recorded;
}

RecordedRequest FakeServer::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.empty()) throw std::runtime_error("the fake server has received no request");
  return impl_->recorded.back();
}

std::vector<FakeWsMessage> FakeServer::websocket_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->socket_messages;
}

std::vector<FakeWsClose> FakeServer::websocket_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->socket_closes;
}

std::size_t FakeServer::accepted_connections() const { return impl_->accepted; }
std::size_t FakeServer::open_connections() const { return impl_->open; }

bool FakeServer::wait_for_open_connections_at_most(std::size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms until no more than `count` connections are open; if that already holds, it
  // returns true without looking at the clock, and otherwise it returns false once the deadline
  // has passed.
  while (impl_->open > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorn_test
