/*
 * Implements a WebSocket client session. Its connection is either a plain TCP or a TLS Beast
 * WebSocket stream, held in a private Impl, and connect fills exactly one of the two. connect
 * checks the URL and headers, opens the socket through the shared transport helpers, runs the
 * upgrade handshake, and only then wraps the Impl in a WebSocket. Sends and close hold a one-slot
 * channel as a write lock, so writes from several coroutines go out one at a time; receive reads
 * without it. A failure closes the socket through break_session and is thrown as a TransportError,
 * after which the session reports closed.
 */
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "net/detail/transport.hpp"

namespace vorn_net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::Phase;

using detail::use_tuple;

namespace {

constexpr std::uint16_t kNormalClosure = 1000;
using WriteLock = asio::experimental::channel<void(boost::system::error_code)>;

}  // namespace

class WebSocket::Impl {
 public:
  // With capacity 1, the first async_send into the channel completes at once and fills the slot.
  // The next sender waits until WriteTurn's try_receive empties it.
  explicit Impl(const asio::any_io_executor& executor) : write_lock(executor, 1) {}

  // Runs `operation` on the plain or the TLS stream. As in the HTTP client, an operation
  // that is awaited is named first (g++ 12 destroys a closure built inside a co_await
  // expression twice).
  template <class Operation>
  auto on_stream(Operation&& operation) {
    // tls is tried first and plain is assumed engaged otherwise, which holds once connect has
    // stored the socket.
    if (tls) return operation(*tls);
    return operation(*plain);
  }

  // Closing the lowest-layer TCP socket aborts any pending read or write on the stream. The error
  // is ignored so this stays noexcept and can run from the destructor.
  void break_session() noexcept {
    is_open = false;
    boost::system::error_code ignored;
    auto& socket = tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket();
    socket.close(ignored);
  }

  // Always throws, and breaks the session first so later sends and receives see is_open false. An
  // incoming message over the limit becomes a too_large failure naming the limit. Every other
  // error goes to the shared mapping, with a description chosen by phase.
  [[noreturn]] void fail(const boost::system::error_code& error, Phase phase) {
    break_session();
    if (error == websocket::error::message_too_big) {
      throw TransportError(FailureKind::too_large,
                           "WebSocket message larger than " + std::to_string(max_message_bytes) + " bytes", url);
    }
    detail::throw_failure(error, phase, url, phase == Phase::read ? "receiving a WebSocket message"
                                                                   : "sending a WebSocket message");
  }

  // Holds the one write slot for as long as it lives.
  struct WriteTurn {
    WriteLock& lock;
    // Taking the value back out of the channel frees the slot, so the next queued async_send can
    // complete. Doing this in the destructor releases the slot on exceptions too.
    ~WriteTurn() { lock.try_receive([](boost::system::error_code) {}); }
  };

  std::shared_ptr<detail::ssl::context> tls_context;  // outlives the TLS stream
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<detail::TlsStream>> tls;
  WriteLock write_lock;
  std::string url;
  std::size_t max_message_bytes = 0;
  bool is_open = false;
  // Set only when receive sees the peer's close frame. It stays empty if the session ends through
  // close() or a failure.
  std::optional<std::uint16_t> close_code;
};

asio::awaitable<WebSocket> WebSocket::connect(std::string url) {
  WebSocketOptions options;
  return connect(std::move(url), std::move(options));
}

asio::awaitable<WebSocket> WebSocket::connect(std::string url, WebSocketOptions options) {
  detail::Target target = detail::parse_target(url);
  if (target.scheme != "ws" && target.scheme != "wss") {
    throw std::invalid_argument("not a ws(s) URL: " + redact_url(url));
  }
  for (const auto& [name, value] : options.headers) detail::check_field(name, value);
  const ProxySettings proxy = options.proxy ? *options.proxy : ProxySettings::from_environment();
  // The Impl and its write-lock channel are bound to the executor of the coroutine that calls
  // connect.
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  impl->url = url;
  impl->max_message_bytes = options.max_message_bytes;
  if (target.is_tls) impl->tls_context = detail::make_tls_context(options.tls);
  detail::ConnectSettings settings{.timeouts = options.timeouts,
                                   .proxy = &proxy,
                                   .resolver = &options.resolver,
                                   .tls_context = impl->tls_context};
  const auto parsed_url = boost::urls::parse_uri(url);
  const DestinationCheck no_destination_check;
  auto socket = co_await detail::open_socket(target, *parsed_url, settings, no_destination_check);
  // open_socket fills either tls or plain to match the target, and that stream is moved into the
  // matching Impl optional.
  if (socket->tls) {
    impl->tls.emplace(std::move(*socket->tls));
  } else {
    impl->plain.emplace(std::move(*socket->plain));
  }

  websocket::response_type response;
  auto handshake = [&](auto& stream) {
    beast::get_lowest_layer(stream).expires_never();  // the WebSocket stream keeps its own time
    // Beast's suggested client timeouts apply after the handshake; only the handshake deadline is
    // replaced by the connect timeout.
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeout.handshake_timeout = options.timeouts.connect;
    stream.set_option(timeout);
    // The decorator copies every option header into the upgrade request. It refers to
    // options.headers, which lives in this coroutine frame while the handshake is awaited.
    stream.set_option(websocket::stream_base::decorator([&headers = options.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // A message above this limit fails the read with message_too_big, which fail reports as
    // too_large.
    stream.read_message_max(options.max_message_bytes);
    return stream.async_handshake(response, target.host_header(), target.target, use_tuple);
  };
  auto [error] = co_await impl->on_stream(handshake);
  // A reply other than 101 counts as a refusal even without an error. For example, a 401 reply
  // throws http_status with status 401, the reply headers and the body.
  if (error == websocket::error::upgrade_declined || (!error && response.result_int() != 101)) {
    Headers headers;
    for (const auto& field : response) headers.add(std::string(field.name_string()), std::string(field.value()));
    const int status = static_cast<int>(response.result_int());
    impl->break_session();
    throw TransportError(FailureKind::http_status,
                         "WebSocket handshake refused with HTTP status " + std::to_string(status) + " by " +
                             redact_url(url),
                         url, status, std::move(headers), response.body());
  }
  // A handshake timeout is reported as a connect failure. Any other handshake error is a read
  // failure, since the handshake is waiting for the server's reply.
  if (error) {
    if (error == beast::error::timeout) impl->fail(error, Phase::connect);
    impl->fail(error, Phase::read);
  }
  // Set only after a successful upgrade; the destructor and the send, receive and close checks
  // rely on it.
  impl->is_open = true;
  co_return WebSocket(std::move(impl));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() {
  // A moved-from object has a null impl_. An open session is dropped here without a close
  // handshake.
  if (impl_ && impl_->is_open) impl_->break_session();
}

bool WebSocket::is_open() const noexcept { return impl_ && impl_->is_open; }
// Unlike is_open, this reads impl_ directly, so it needs an object that has not been moved from.
std::optional<std::uint16_t> WebSocket::close_code() const noexcept { return impl_->close_code; }

asio::awaitable<void> WebSocket::send_text(std::string text) { return send(std::move(text), true); }
asio::awaitable<void> WebSocket::send_binary(std::string bytes) { return send(std::move(bytes), false); }

asio::awaitable<void> WebSocket::send(std::string payload, bool is_text) {
  Impl& impl = *impl_;
  if (!impl.is_open) throw TransportError(FailureKind::write, "the WebSocket session is closed", impl.url);
  const boost::system::error_code no_error;
  // Waits for the write slot; concurrent senders queue on the channel here.
  co_await impl.write_lock.async_send(no_error, asio::use_awaitable);
  Impl::WriteTurn turn{impl.write_lock};
  // Checked again after the wait, because the session may have closed or failed while this send
  // was queued.
  if (!impl.is_open) throw TransportError(FailureKind::write, "the WebSocket session is closed", impl.url);
  auto write_message = [&](auto& stream) {
    // The text flag is set on the shared stream while holding the write slot, so another message
    // cannot change it before this write starts.
    stream.text(is_text);
    return stream.async_write(asio::buffer(payload), use_tuple);
  };
  auto [error, written] = co_await impl.on_stream(write_message);
  (void)written;
  // A write error breaks the session, so senders still queued then fail the closed check.
  if (error) impl.fail(error, Phase::write);
}

asio::awaitable<std::optional<WebSocketMessage>> WebSocket::receive() {
  Impl& impl = *impl_;
  // A closed session yields nullopt rather than an error, which ends a receive loop.
  if (!impl.is_open) co_return std::nullopt;
  beast::flat_buffer buffer;
  auto read_message = [&](auto& stream) { return stream.async_read(buffer, use_tuple); };
  auto [error, read] = co_await impl.on_stream(read_message);
  (void)read;
  // The peer's close frame ends the stream normally: the code it carried is stored and nullopt is
  // returned.
  if (error == websocket::error::closed) {
    impl.is_open = false;
    impl.close_code = impl.on_stream([](auto& stream) { return static_cast<std::uint16_t>(stream.reason().code); });
    co_return std::nullopt;
  }
  if (error) impl.fail(error, Phase::read);
  // got_text reports the opcode of the message just read, so it is queried before any further
  // read.
  const bool is_text = impl.on_stream([](auto& stream) { return stream.got_text(); });
  co_return WebSocketMessage{is_text, beast::buffers_to_string(buffer.data())};
}

asio::awaitable<void> WebSocket::close() { return close(kNormalClosure); }

asio::awaitable<void> WebSocket::close(std::uint16_t code) {
  std::string no_reason;
  return close(code, std::move(no_reason));
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  Impl& impl = *impl_;
  // Closing twice, or after a failure, does nothing.
  if (!impl.is_open) co_return;
  const boost::system::error_code no_error;
  co_await impl.write_lock.async_send(no_error, asio::use_awaitable);
  Impl::WriteTurn turn{impl.write_lock};
  // Rechecked because a send queued before this close may have failed while close waited for the
  // slot.
  if (!impl.is_open) co_return;
  // The code is cast directly, so any 16-bit value is sent as given.
  websocket::close_reason close_reason(static_cast<websocket::close_code>(code), reason);
  auto send_close = [&](auto& stream) { return stream.async_close(close_reason, use_tuple); };
  auto [error] = co_await impl.on_stream(send_close);
  // Marked closed whatever the outcome, so a later close or send stops at the open check.
  impl.is_open = false;
  // An already-closed or lost connection means the session is over anyway, so those errors are
  // swallowed. Any other error breaks the session and throws.
  if (error && error != websocket::error::closed && !detail::is_connection_lost(error)) {
    impl.fail(error, Phase::write);
  }
}

}  // namespace vorn_net
