#include "net/http_client.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "net/detail/transport.hpp"
#include "net/json_text.hpp"

namespace vorn_net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Phase;
using detail::Socket;
using detail::Target;

using detail::use_tuple;

namespace {

constexpr std::size_t kPieceSize = 16 * 1024;
constexpr std::size_t kFillStep = 256 * 1024;

// Runs `operation` on the plain or the TLS stream of a socket. Callers name the operation
// before awaiting what it starts: g++ 12 destroys a closure built inside a co_await
// expression twice.
template <class Operation>
auto on_stream(Socket& socket, Operation&& operation) {
  if (socket.tls) return operation(*socket.tls);
  return operation(*socket.plain);
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Where a request goes, worked out once per URL: its target, the Host field it sends and
// the origin that keys the pool of idle connections.
struct Destination {
  explicit Destination(Target parsed)
      : target(std::move(parsed)), host_field(target.host_header()), origin(target.origin()) {}

  Target target;
  std::string host_field;
  std::string origin;
};

namespace {

std::string build_head(const Destination& destination, const std::string& method, const Headers& defaults,
                       const Headers& headers, std::size_t body_size, bool close_after) {
  const Target& target = destination.target;
  std::string head;
  head.reserve(128 + target.target.size() + 64 * (headers.size() + defaults.size()));
  head.append(method).append(" ").append(target.target).append(" HTTP/1.1\r\n");
  auto append = [&](std::string_view name, std::string_view value) {
    detail::check_field(name, value);
    head.append(name).append(": ").append(value).append("\r\n");
  };
  if (!headers.contains("host")) append("Host", destination.host_field);
  for (const auto& [name, value] : defaults) {
    if (!headers.contains(name)) append(name, value);
  }
  for (const auto& [name, value] : headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
    append(name, value);
  }
  if (body_size > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    append("Content-Length", std::to_string(body_size));
  }
  if (close_after && !headers.contains("connection")) append("Connection", "close");
  head.append("\r\n");
  return head;
}

// Sends what a plain TCP connection takes at once, without waiting: an idle connection's
// send buffer holds a whole usual request, so the write needs no trip through the event
// loop (and no completion handler). Gives the bytes written; `error` tells a failure apart
// from a buffer that is full for now (EAGAIN is no failure: the rest is written by waiting).
std::size_t send_without_waiting(Socket& socket, std::string_view head, std::string_view body,
                                 boost::system::error_code& error) {
  std::array<iovec, 2> pieces{iovec{const_cast<char*>(head.data()), head.size()},
                              iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket.plain->socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, asio::error::get_system_category());
    return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The client's shared state: options, TLS context and the pool of idle connections.

class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  explicit Impl(ClientOptions client_options)
      : options(std::move(client_options)),
        proxy(options.proxy ? *options.proxy : ProxySettings::from_environment()) {}

  ~Impl() { close_idle(); }

  asio::awaitable<std::unique_ptr<ResponseStream::Impl>> start(Request request);

  std::unique_ptr<Socket> take_idle(const std::string& key, const asio::any_io_executor& executor);
  void give_back(const std::string& key, std::unique_ptr<Socket> socket);
  void close_idle();
  // Closes the idle connections of an execution context that is shutting down.
  void drop_context(const asio::execution_context& context) noexcept;
  std::size_t idle_count() const;
  std::shared_ptr<detail::ssl::context> tls_context();

  ClientOptions options;
  ProxySettings proxy;

 private:
  struct Idle {
    std::unique_ptr<Socket> socket;
    std::chrono::steady_clock::time_point since;
  };
  // Idle connections by origin.
  using OriginPools = std::unordered_map<std::string, std::vector<Idle>>;

  // Where `url` goes. Clients call the same endpoint again and again, so the last one
  // worked out is kept and shared.
  std::shared_ptr<const Destination> destination_of(const std::string& url);

  asio::awaitable<std::unique_ptr<ResponseStream::Impl>> exchange(std::shared_ptr<const Destination> destination,
                                                                  const std::string& url,
                                                                  const std::string& method,
                                                                  const Headers& headers,
                                                                  const std::string& body,
                                                                  const Request& request);

  mutable std::mutex mutex_;
  // By the execution context the connections run on. A context's entry goes when the
  // context shuts down (IdlePoolContextWatch), so an address here always names a live
  // context, even after a new one has been built where a destroyed one was.
  std::unordered_map<const asio::execution_context*, OriginPools> idle_;
  std::shared_ptr<detail::ssl::context> tls_context_;
  std::string last_url_;
  std::shared_ptr<const Destination> last_destination_;
};

// ---------------------------------------------------------------------------------------
// Tells the clients that pool connections on an execution context when that context ends.
//
// An idle socket can be neither closed nor destroyed once its io_context is gone (both
// call into the context's reactor), and an io_context built later may sit at the address
// of a destroyed one, so its executors compare equal to the dead one's: comparing
// executors cannot tell the pool that a connection's context has ended. This service,
// one per context, is shut down when the context is destroyed, while its reactor and
// socket services still exist, and has every watching client close that context's idle
// connections then. Services shut down newest first, and the watch is added only when a
// connection of the context goes idle, after the socket services it relies on.

class IdlePoolContextWatch : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit IdlePoolContextWatch(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False when the context is already shutting down: then nothing may be pooled on it.
  bool watch(const std::weak_ptr<HttpClient::Impl>& client) {
    std::lock_guard lock(mutex_);
    if (has_ended_) return false;
    std::erase_if(clients_, [&](const std::weak_ptr<HttpClient::Impl>& known) {
      return known.expired() || (!known.owner_before(client) && !client.owner_before(known));
    });
    clients_.push_back(client);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient::Impl>> clients;
    {
      std::lock_guard lock(mutex_);
      has_ended_ = true;
      clients.swap(clients_);
    }
    for (const auto& weak_client : clients) {
      if (auto client = weak_client.lock()) client->drop_context(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpClient::Impl>> clients_;
  bool has_ended_ = false;
};

// ---------------------------------------------------------------------------------------
// Reads a reply's status line and header fields straight into the reply's own members (no
// field table of its own to copy them out of), and body bytes into the room the reader
// gives it: once that room is full, the parser stops with need_buffer.

class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(int& status, std::string& reason, Headers& headers)
      : status_(status), reason_(reason), headers_(headers) {}

  void set_body_room(char* data, std::size_t size) noexcept {
    body_data_ = data;
    body_room_ = size;
  }
  std::size_t body_room() const noexcept { return body_room_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    status_ = code;
    reason_.assign(reason.data(), reason.size());
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (headers_.empty()) headers_.reserve(16);
    headers_.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& error) override { return put_body(body, error); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& error) override {
    return put_body(body, error);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t put_body(beast::string_view body, beast::error_code& error) {
    if (body_data_ == nullptr) {
      error = http::error::need_buffer;
      return 0;
    }
    const std::size_t copied = std::min(body_room_, body.size());
    std::memcpy(body_data_, body.data(), copied);
    body_data_ += copied;
    body_room_ -= copied;
    if (copied < body.size()) error = http::error::need_buffer;
    return copied;
  }

  int& status_;
  std::string& reason_;
  Headers& headers_;
  char* body_data_ = nullptr;
  std::size_t body_room_ = 0;
};

// ---------------------------------------------------------------------------------------
// Writes a request over TLS at most 16 KB at a time. One write of more through Beast's TLS
// stream completed without the peer ever receiving all of it (a request body over 16 KB
// then ended in a read time-out); a TLS record holds 16 KB anyway.

namespace {

constexpr std::size_t kTlsWriteSlice = 16 * 1024;

asio::awaitable<boost::system::error_code> write_tls(detail::TlsStream& stream,
                                                     const std::array<asio::const_buffer, 2>& buffers) {
  for (const asio::const_buffer& buffer : buffers) {
    asio::const_buffer rest = buffer;
    while (rest.size() > 0) {
      const auto slice = asio::buffer(rest.data(), std::min(rest.size(), kTlsWriteSlice));
      auto [error, written] = co_await asio::async_write(stream, slice, use_tuple);
      if (error) co_return error;
      rest += written;
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reads from a plain connection into its buffer and parses what came: with `until_header`,
// until the header is in (as http::async_read_header), otherwise until the parser stops for
// anything but more bytes (as http::async_read_some), with the same errors and the same
// read sizes. Awaiting the socket itself skips the layers of Beast's composed operations
// and of the stream's own timer, which are most of a keep-alive request's instructions.

namespace {

asio::awaitable<boost::system::error_code> read_plain(Socket& socket, ReplyParser& parser, bool until_header) {
  auto& tcp_socket = socket.plain->socket();
  auto& buffer = socket.buffer;
  boost::system::error_code error;
  bool should_read = buffer.size() == 0;
  for (;;) {
    if (!should_read) {
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error != http::error::need_more) {
        if (error || !until_header || parser.is_header_done()) co_return error;
        should_read = buffer.size() == 0;
        continue;
      }
    }
    should_read = false;
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    asio::mutable_buffer room;
    try {
      room = buffer.prepare(size);
    } catch (const std::length_error&) {
      co_return http::error::buffer_overflow;
    }
    auto [read_error, got] = co_await tcp_socket.async_read_some(room, use_tuple);
    buffer.commit(got);
    if (read_error == asio::error::eof) {
      // A reply cut short fails as partial_message; one ended by the close is complete.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error = {};
      parser.put_eof(error);
      co_return error;
    }
    if (read_error) co_return read_error;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One reply in progress: the connection it came on and the parser reading its body.

class ResponseStream::Impl {
 public:
  Impl(std::weak_ptr<HttpClient::Impl> owner, std::unique_ptr<Socket> open_socket)
      : client(std::move(owner)), socket(std::move(open_socket)) {}

  ~Impl() { discard(); }

  // Reads up to `size` body bytes into `data`; 0 at the end of the body.
  asio::awaitable<std::size_t> read_into(char* data, std::size_t size);
  // What read_into gives when it need not wait: bytes the connection has already read, or 0
  // at the end of the body. Nothing when the socket must be read. Callers try this first,
  // which spares them a coroutine when the reply came in one piece.
  std::optional<std::size_t> read_buffered(char* data, std::size_t size);
  // Parses body bytes the connection has already buffered into `data`, without reading.
  std::size_t take_buffered(char* data, std::size_t size);
  // The bytes of a body of known length still to come once the connection's buffer is empty: they are read from the socket straight into the caller's memory, past
  // the parser, which would only copy them once more. Nothing for other bodies.
  std::optional<std::size_t> direct_body_left() const;
  asio::awaitable<std::size_t> read_directly(char* data, std::size_t size);
  bool is_body_complete() const;
  void count_body(std::size_t got);
  void finish();
  void discard() noexcept {
    if (socket) socket->close();
    socket.reset();
    finished = true;
  }
  [[noreturn]] void fail(const boost::system::error_code& error) {
    discard();
    detail::throw_failure(error, Phase::read, url);
  }

  std::weak_ptr<HttpClient::Impl> client;
  std::unique_ptr<Socket> socket;
  int status = 0;
  std::string reason;
  Headers headers;
  ReplyParser parser{status, reason, headers};
  std::string url;
  Timeouts timeouts;
  std::size_t max_body = 0;
  std::size_t body_read = 0;
  std::shared_ptr<const Destination> destination;  // its origin keys the pool
  bool may_pool = false;
  bool finished = false;
  std::string piece;
};

std::size_t ResponseStream::Impl::take_buffered(char* data, std::size_t size) {
  parser.set_body_room(data, size);
  // One put may stop at a chunk boundary, so go on while it makes progress.
  while (socket->buffer.size() != 0 && parser.body_room() != 0 && !parser.is_done()) {
    boost::system::error_code error;
    const std::size_t used = parser.put(socket->buffer.data(), error);
    socket->buffer.consume(used);
    if (error == http::error::need_more) break;
    if (error == http::error::need_buffer) error = {};
    if (error) fail(error);
    if (used == 0) break;
  }
  return size - parser.body_room();
}

std::optional<std::size_t> ResponseStream::Impl::direct_body_left() const {
  const auto length = parser.content_length();
  if (!length || parser.chunked() || socket->buffer.size() != 0 || body_read > *length) return std::nullopt;
  return *length - body_read;
}

bool ResponseStream::Impl::is_body_complete() const {
  if (parser.is_done()) return true;
  // Read past the parser, which never saw the end.
  const auto left = direct_body_left();
  return left && *left == 0;
}

asio::awaitable<std::size_t> ResponseStream::Impl::read_directly(char* data, std::size_t size) {
  socket->deadline.start(*socket, timeouts.read);
  const auto room = asio::buffer(data, size);
  auto read_some = [&room](auto& stream) { return stream.async_read_some(room, use_tuple); };
  auto [read_error, got] = co_await on_stream(*socket, read_some);
  auto error = socket->deadline.finish(read_error);
  socket->deadline.stop();
  // A body cut short fails as the parser reports it.
  if (error == asio::error::eof) error = http::error::partial_message;
  if (error) fail(error);
  co_return got;
}

void ResponseStream::Impl::count_body(std::size_t got) {
  body_read += got;
  if (body_read > max_body) {
    discard();
    throw TransportError(FailureKind::too_large,
                         "reply body of " + redact_url(url) + " is larger than " + std::to_string(max_body) +
                             " bytes",
                         url, status, headers);
  }
}

std::optional<std::size_t> ResponseStream::Impl::read_buffered(char* data, std::size_t size) {
  if (finished) return 0;
  if (is_body_complete()) {
    finish();
    return 0;
  }
  const std::size_t got = take_buffered(data, size);
  if (got == 0) return std::nullopt;
  count_body(got);
  if (is_body_complete()) finish();
  return got;
}

asio::awaitable<std::size_t> ResponseStream::Impl::read_into(char* data, std::size_t size) {
  while (!finished) {
    if (is_body_complete()) {
      finish();
      break;
    }
    // Bytes already read past the last piece are handed out without another trip through
    // the event loop: a burst of events read at once comes out of one piece.
    std::size_t got = take_buffered(data, size);
    if (got == 0 && size > 0) {
      if (const auto left = direct_body_left()) got = co_await read_directly(data, std::min(size, *left));
    }
    if (got == 0) {
      parser.set_body_room(data, size);
      socket->deadline.start(*socket, timeouts.read);
      boost::system::error_code read_error;
      if (socket->tls) {
        auto read_some = [&](auto& stream) { return http::async_read_some(stream, socket->buffer, parser, use_tuple); };
        auto [result, ignored] = co_await read_some(*socket->tls);
        (void)ignored;
        read_error = result;
      } else {
        read_error = co_await read_plain(*socket, parser, false);
      }
      auto error = socket->deadline.finish(read_error);
      socket->deadline.stop();
      if (error == http::error::need_buffer) error = {};
      if (error) fail(error);
      got = size - parser.body_room();
      // The read may have brought more than the parser took in one step.
      if (got < size) got += take_buffered(data + got, size - got);
    }
    count_body(got);
    if (is_body_complete()) finish();
    if (got > 0) co_return got;
  }
  co_return 0;
}

void ResponseStream::Impl::finish() {
  finished = true;
  if (!socket) return;
  auto owner = client.lock();
  socket->deadline.stop();
  if (may_pool && owner && parser.keep_alive() && !parser.need_eof()) {
    owner->give_back(destination->origin, std::move(socket));
  } else {
    discard();
  }
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<Socket> HttpClient::Impl::take_idle(const std::string& key, const asio::any_io_executor& executor) {
  const asio::execution_context& context = asio::query(executor, asio::execution::context);
  std::lock_guard lock(mutex_);
  auto pools = idle_.find(&context);
  if (pools == idle_.end()) return nullptr;
  auto found = pools->second.find(key);
  if (found == pools->second.end()) return nullptr;
  auto& sockets = found->second;
  const auto now = std::chrono::steady_clock::now();
  // Newest first. A connection serves only the executor that opened it, and one of
  // another executor is left untouched: its handlers may be running on another thread.
  for (auto it = sockets.end(); it != sockets.begin();) {
    --it;
    if (it->socket->tcp().get_executor() != executor) continue;
    const auto idle_for = now - it->since;
    if (idle_for >= options.idle_timeout || !it->socket->looks_alive(idle_for >= options.idle_check_after)) {
      it->socket->close();
      it = sockets.erase(it);
      continue;
    }
    auto socket = std::move(it->socket);
    sockets.erase(it);
    return socket;
  }
  return nullptr;
}

void HttpClient::Impl::give_back(const std::string& key, std::unique_ptr<Socket> socket) {
  asio::execution_context& context = asio::query(socket->tcp().get_executor(), asio::execution::context);
  std::lock_guard lock(mutex_);
  // A context gets an entry only once its watch knows this client.
  if (!idle_.contains(&context) && !asio::use_service<IdlePoolContextWatch>(context).watch(weak_from_this())) {
    socket->close();
    return;
  }
  auto& sockets = idle_[&context][key];
  if (sockets.size() >= options.max_idle_per_origin) {
    socket->close();
    return;
  }
  sockets.push_back({std::move(socket), std::chrono::steady_clock::now()});
}

void HttpClient::Impl::close_idle() {
  decltype(idle_) closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
  for (auto& [context, pools] : closing) {
    for (auto& [key, sockets] : pools) {
      for (auto& entry : sockets) entry.socket->close();
    }
  }
}

void HttpClient::Impl::drop_context(const asio::execution_context& context) noexcept {
  OriginPools dropped;
  {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(&context);
    if (found == idle_.end()) return;
    dropped = std::move(found->second);
    idle_.erase(found);
  }
  for (auto& [key, sockets] : dropped) {
    for (auto& entry : sockets) entry.socket->close();
  }
}

std::size_t HttpClient::Impl::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [context, pools] : idle_) {
    for (const auto& [key, sockets] : pools) count += sockets.size();
  }
  return count;
}

std::shared_ptr<detail::ssl::context> HttpClient::Impl::tls_context() {
  std::lock_guard lock(mutex_);
  // Loading the system store takes milliseconds: once per client, on first use.
  if (!tls_context_) tls_context_ = detail::make_tls_context(options.tls);
  return tls_context_;
}

std::shared_ptr<const Destination> HttpClient::Impl::destination_of(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (last_destination_ && last_url_ == url) return last_destination_;
  }
  auto destination = std::make_shared<const Destination>(detail::parse_target(url));
  std::lock_guard lock(mutex_);
  last_url_ = url;
  last_destination_ = destination;
  return destination;
}

asio::awaitable<std::unique_ptr<ResponseStream::Impl>> HttpClient::Impl::exchange(
    std::shared_ptr<const Destination> destination, const std::string& url, const std::string& method,
    const Headers& headers, const std::string& body, const Request& request) {
  const Target& target = destination->target;
  const bool may_pool = options.lifecycle == Lifecycle::persistent && !request.destination_check;
  const std::string head = build_head(*destination, method, options.default_headers, headers, body.size(), !may_pool);
  detail::ConnectSettings settings{.timeouts = request.timeouts.value_or(options.timeouts),
                                   .proxy = &proxy,
                                   .resolver = &options.resolver,
                                   .tls_context = target.is_tls ? tls_context() : nullptr};

  const auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Socket> socket;
    if (may_pool && attempt == 0) socket = take_idle(destination->origin, executor);
    const bool reused = socket != nullptr;
    if (!socket) {
      const auto parsed_url = boost::urls::parse_uri(url);
      socket = co_await detail::open_socket(target, *parsed_url, settings, request.destination_check);
      // Opening armed the stream's own timer for the connect phase; PhaseDeadline keeps time
      // from here on.
      socket->tcp().expires_never();
    }

    auto reply = std::make_unique<ResponseStream::Impl>(weak_from_this(), std::move(socket));
    reply->url = url;
    reply->timeouts = settings.timeouts;
    reply->max_body = request.max_body_bytes.value_or(options.max_body_bytes);
    reply->destination = destination;
    reply->may_pool = may_pool;
    reply->parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    reply->parser.body_limit(boost::none);  // counted by read_into, which knows the cap
    if (method == "HEAD") reply->parser.skip(true);
    Socket& open = *reply->socket;

    // A plain connection usually takes the whole request at once; TLS, or what does not
    // fit, is written by waiting under the write time limit.
    // A caller that cancelled before the request went out sends nothing, as an awaited write
    // would not have.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const bool stops_when_cancelled = co_await asio::this_coro::throw_if_cancelled();
    if (stops_when_cancelled && cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    boost::system::error_code write_error;
    const std::size_t sent_at_once = open.tls ? 0 : send_without_waiting(open, head, body, write_error);
    if (!write_error && sent_at_once < head.size() + body.size()) {
      const std::size_t head_sent = std::min(sent_at_once, head.size());
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head) + head_sent,
                                                      asio::buffer(body) + (sent_at_once - head_sent)};
      open.deadline.start(open, settings.timeouts.write);
      boost::system::error_code write_result;
      if (open.tls) {
        write_result = co_await write_tls(*open.tls, buffers);
      } else {
        auto [result, written] = co_await asio::async_write(*open.plain, buffers, use_tuple);
        (void)written;
        write_result = result;
      }
      write_error = open.deadline.finish(write_result);
    }
    if (write_error) {
      reply->discard();
      if (reused && detail::is_connection_lost(write_error) && is_idempotent(method)) continue;
      detail::throw_failure(write_error, Phase::write, url);
    }

    open.deadline.start(open, settings.timeouts.read);
    boost::system::error_code read_result;
    if (open.tls) {
      auto read_header = [&](auto& stream) {
        return http::async_read_header(stream, open.buffer, reply->parser, use_tuple);
      };
      auto [result, read] = co_await read_header(*open.tls);
      (void)read;
      read_result = result;
    } else {
      read_result = co_await read_plain(open, reply->parser, true);
    }
    const auto read_error = open.deadline.finish(read_result);
    open.deadline.stop();
    if (read_error) {
      // A pooled connection the server closed just before our request: try a fresh one.
      if (reused && !reply->parser.got_some() && detail::is_connection_lost(read_error) &&
          is_idempotent(method)) {
        reply->discard();
        continue;
      }
      reply->fail(read_error);
    }

    if (auto length = reply->parser.content_length(); length && *length > reply->max_body) {
      reply->discard();
      throw TransportError(FailureKind::too_large,
                           "reply body of " + redact_url(url) + " is larger than " +
                               std::to_string(reply->max_body) + " bytes",
                           url, reply->status, reply->headers);
    }
    if (reply->parser.is_done()) reply->finish();
    co_return reply;
  }
}

asio::awaitable<std::unique_ptr<ResponseStream::Impl>> HttpClient::Impl::start(Request request) {
  if (!is_token(request.method)) throw std::invalid_argument("invalid HTTP method: " + request.method);
  std::string method = request.method;
  std::string url = std::move(request.url);
  std::string first_url;  // once a redirect is followed
  Headers headers = std::move(request.headers);
  std::string body = std::move(request.body);
  std::shared_ptr<const Destination> destination = destination_of(url);
  if (destination->target.scheme != "http" && destination->target.scheme != "https") {
    throw std::invalid_argument("not an http(s) URL: " + redact_url(url));
  }

  for (int hops = 0;; ++hops) {
    auto reply = co_await exchange(destination, url, method, headers, body, request);
    auto location = reply->headers.get("location");
    if (request.max_redirects <= 0 || !is_redirect(reply->status) || !location) co_return reply;
    if (hops >= request.max_redirects) {
      throw TransportError(FailureKind::redirect,
                           "more than " + std::to_string(request.max_redirects) + " redirects from " +
                               redact_url(first_url),
                           url, reply->status, reply->headers);
    }
    auto base = boost::urls::parse_uri(url);
    auto reference = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!reference || !boost::urls::resolve(*base, *reference, next)) {
      throw TransportError(FailureKind::redirect, "redirect with an invalid Location from " + redact_url(url), url,
                           reply->status, reply->headers);
    }
    next.remove_fragment();
    Target next_target;
    try {
      next_target = detail::parse_target(next.buffer());
    } catch (const std::invalid_argument&) {
      throw TransportError(FailureKind::redirect, "redirect to an unsupported URL from " + redact_url(url), url,
                           reply->status, reply->headers);
    }
    if (next_target.scheme != "http" && next_target.scheme != "https") {
      throw TransportError(FailureKind::redirect, "redirect to a non-HTTP URL from " + redact_url(url), url);
    }
    const int status = reply->status;
    reply.reset();  // an unread redirect body is not worth a pooled connection
    if (status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      headers.erase("content-type");
    }
    auto next_destination = std::make_shared<const Destination>(std::move(next_target));
    if (next_destination->origin != destination->origin) {
      // Credentials were meant for the first origin only.
      Headers kept;
      for (const auto& [name, value] : headers) {
        if (!is_sensitive_header(name)) kept.add(name, value);
      }
      headers = std::move(kept);
    }
    if (hops == 0) first_url = std::move(url);
    url = std::string(next.buffer());
    destination = std::move(next_destination);
  }
}

// ---------------------------------------------------------------------------------------

Request Request::json(std::string method, std::string url, const Json& body) {
  Request request{.method = std::move(method), .url = std::move(url)};
  request.headers.add("Content-Type", "application/json");
  request.body = json_text(body);
  return request;
}

Request&& Request::with_header(std::string name, std::string value) && {
  headers.set(std::move(name), std::move(value));
  return std::move(*this);
}

Json Response::json() const {
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& error) {
    throw TransportError(FailureKind::remote_protocol,
                         "reply of " + redact_url(url) + " is not JSON: " + error.what(), url, status, headers,
                         body);
  }
}

void Response::raise_for_status() const {
  if (status < 400) return;
  std::string text = "HTTP status " + std::to_string(status);
  if (!reason.empty()) text += " (" + reason + ")";
  throw TransportError(FailureKind::http_status, text + " from " + redact_url(url), url, status, headers, body);
}

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const noexcept { return impl_->status; }
const std::string& ResponseStream::reason() const noexcept { return impl_->reason; }
const Headers& ResponseStream::headers() const noexcept { return impl_->headers; }
const std::string& ResponseStream::url() const noexcept { return impl_->url; }
void ResponseStream::close() noexcept { impl_->discard(); }

asio::awaitable<std::optional<std::string_view>> ResponseStream::next_piece() {
  if (impl_->piece.size() != kPieceSize) impl_->piece.resize(kPieceSize);
  std::size_t got = 0;
  if (const auto ready = impl_->read_buffered(impl_->piece.data(), impl_->piece.size())) {
    got = *ready;
  } else {
    got = co_await impl_->read_into(impl_->piece.data(), impl_->piece.size());
  }
  if (got == 0) co_return std::nullopt;
  co_return std::string_view(impl_->piece.data(), got);
}

asio::awaitable<std::string> ResponseStream::read_all() {
  std::string body;
  const auto length = impl_->parser.content_length();
  std::size_t used = 0;
  for (;;) {
    // A known length is reserved at once and read into place; otherwise the string grows by
    // pieces. Room left from the last growth is used first. Once a body of known length is
    // in, its end is seen through a small buffer of its own: growing the string for that
    // read would move the whole body.
    if (length && used >= *length) {
      std::array<char, 512> tail;
      std::size_t extra = 0;
      if (const auto ready = impl_->read_buffered(tail.data(), tail.size())) {
        extra = *ready;
      } else {
        extra = co_await impl_->read_into(tail.data(), tail.size());
      }
      if (extra == 0) break;
      body.resize(used);
      body.append(tail.data(), extra);
      used += extra;
      continue;
    }
    if (body.size() == used) {
      // The string is grown by at most kFillStep at a time: growing it clears the new bytes,
      // and a step that stays in the cache costs little where clearing a whole large body
      // at once would cost one more trip through memory.
      if (length && body.capacity() < *length) body.reserve(*length);
      const std::size_t room = body.capacity() > used ? body.capacity() - used : kPieceSize;
      body.resize(used + std::min(room, kFillStep));
    }
    std::size_t got = 0;
    if (const auto ready = impl_->read_buffered(body.data() + used, body.size() - used)) {
      got = *ready;
    } else {
      got = co_await impl_->read_into(body.data() + used, body.size() - used);
    }
    used += got;
    if (got == 0) break;
  }
  body.resize(used);
  co_return body;
}

asio::awaitable<void> ResponseStream::raise_for_status() {
  if (impl_->status < 400) co_return;
  std::string body = co_await read_all();
  Response response{.status = impl_->status, .reason = impl_->reason, .headers = impl_->headers,
                    .body = std::move(body), .url = impl_->url};
  response.raise_for_status();
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

asio::awaitable<Response> HttpClient::send(Request request) {
  ResponseStream stream(co_await impl_->start(std::move(request)));
  Response response;
  response.body = co_await stream.read_all();
  // The stream is done with its header, reason and URL once the body is in.
  ResponseStream::Impl& reply = *stream.impl_;
  response.status = reply.status;
  response.reason = std::move(reply.reason);
  response.headers = std::move(reply.headers);
  response.url = std::move(reply.url);
  co_return response;
}

asio::awaitable<ResponseStream> HttpClient::stream(Request request) {
  co_return ResponseStream(co_await impl_->start(std::move(request)));
}

void HttpClient::close() { impl_->close_idle(); }
std::size_t HttpClient::idle_connection_count() const { return impl_->idle_count(); }
const ClientOptions& HttpClient::options() const noexcept { return impl_->options; }

}  // namespace vorn_net
