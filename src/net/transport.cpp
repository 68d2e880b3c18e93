/*
 * Opens connections for the HTTP and WebSocket clients and classifies their failures.
 * `open_socket` is the main path: choose a proxy, resolve (skipped when only a proxy needs the
 * name), run the caller's destination check, connect TCP, open a CONNECT tunnel when proxied, and
 * then run the TLS handshake with SNI and host-name verification. `parse_target` turns a URL into
 * the `Target` used throughout. `throw_failure` maps an error code and phase to a TransportError
 * kind. Throughout, `operation_aborted` is rethrown as a plain system_error, so a cancellation is
 * never reported as a network failure.
 */
#include "net/detail/transport.hpp"

#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

namespace vorn_net::detail {
namespace asio = boost::asio;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// Only https and wss default to 443; http and ws default to 80.
std::uint16_t default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 4 × 2 = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Trims the string to the count the encoder reports having written.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

asio::awaitable<std::vector<tcp::endpoint>> dns_resolve(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  // Thrown as system_error for `resolve` to turn into a connect failure that names the host.
  if (error) throw boost::system::system_error(error);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Resolves within the connect timeout. IP literals need no resolution.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port,
                                                    const ConnectSettings& settings,
                                                    std::string_view url) {
  boost::system::error_code parse_error;
  auto address = asio::ip::make_address(host, parse_error);
  // An IP literal returns a single endpoint at once: no timer, and a custom resolver is not
  // consulted.
  if (!parse_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

  asio::steady_timer timer(co_await asio::this_coro::executor, settings.timeouts.connect);
  std::variant<std::vector<tcp::endpoint>, std::monostate> outcome;
  try {
    // A resolver supplied in the settings is used only when it is present and holds a function.
    if (settings.resolver && *settings.resolver) {
      // The `||` operator races the lookup against the timer and cancels the loser. Variant index
      // 1 means the timer finished first.
      outcome = co_await ((*settings.resolver)(host, port) || timer.async_wait(asio::use_awaitable));
    } else {
      outcome = co_await (dns_resolve(host, port) || timer.async_wait(asio::use_awaitable));
    }
  } catch (const boost::system::system_error& error) {
    // A cancellation of the whole operation propagates as is, rather than being reported as a
    // resolution failure.
    if (error.code() == asio::error::operation_aborted) throw;
    throw TransportError(FailureKind::connect,
                         "could not resolve " + host + ": " + error.code().message(), url);
  }
  if (outcome.index() == 1) {
    throw TransportError(FailureKind::connect_timeout, "resolving " + host + " timed out", url);
  }
  auto endpoints = std::get<0>(std::move(outcome));
  // A lookup that succeeds with no addresses is also treated as a connect failure.
  if (endpoints.empty()) {
    throw TransportError(FailureKind::connect, "could not resolve " + host + ": no addresses", url);
  }
  co_return endpoints;
}

asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints,
                                  const ConnectSettings& settings, std::string_view url) {
  // One deadline covers the attempts on every endpoint together, tried in order, not each attempt
  // separately.
  stream.expires_after(settings.timeouts.connect);
  auto [error, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  if (error) throw_failure(error, Phase::connect, url);
  (void)endpoint;
  // Disables Nagle's algorithm, so small request writes are sent without delay.
  stream.socket().set_option(tcp::no_delay(true));
}

std::string percent_decoded(boost::urls::pct_string_view text) { return text.decode(); }

// Opens a tunnel to `authority` through an http:// proxy.
asio::awaitable<void> open_tunnel(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  const boost::urls::url_view& proxy, const std::string& authority,
                                  const ConnectSettings& settings, std::string_view url) {
  // The authority is both the request target and the Host value: "CONNECT api.example.com:443
  // HTTP/1.1".
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_userinfo()) {
    // User and password are percent-decoded before encoding: "us%40r" with "pw" becomes "us@r:pw".
    std::string credentials =
        percent_decoded(proxy.encoded_user()) + ":" + percent_decoded(proxy.encoded_password());
    head += "Proxy-Authorization: Basic " + base64(credentials) + "\r\n";
  }
  head += "\r\n";
  stream.expires_after(settings.timeouts.write);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
  (void)written;
  if (write_error) throw_failure(write_error, Phase::write, url, "writing to the proxy");

  http::response_parser<http::empty_body> parser;
  // Tells the parser the reply has no body, so reading stops after the header.
  parser.skip(true);  // a CONNECT reply has no body
  // The proxy's reply is bounded by the connect timeout, not the read timeout.
  stream.expires_after(settings.timeouts.connect);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)read;
  if (read_error == asio::error::operation_aborted) throw boost::system::system_error(read_error);
  if (read_error) {
    throw TransportError(FailureKind::proxy, "proxy CONNECT failed: " + read_error.message(), url);
  }
  int status = static_cast<int>(parser.get().result_int());
  if (status != 200) {
    throw TransportError(FailureKind::proxy,
                         "proxy refused CONNECT with status " + std::to_string(status), url);
  }
  // Bytes read past the reply head would belong to the tunnelled connection, so the tunnel is
  // refused rather than losing them.
  if (buffer.size() != 0) {
    throw TransportError(FailureKind::proxy, "proxy sent data before the tunnel was used", url);
  }
}

std::string tls_failure_text(TlsStream& stream, const boost::system::error_code& error) {
  // Prefers the certificate-chain verdict, which names the reason, over the generic handshake
  // error text.
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
  }
  return error.message();
}

}  // namespace

std::string Target::host_header() const {
  // A host containing ':' is an IPv6 address and is bracketed. The port appears only when it is
  // not the scheme's default: https on 8443 gives "host:8443", on 443 just "host".
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) shown += ":" + std::to_string(port);
  return shown;
}

std::string Target::origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

Target parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("not an absolute URL: " + redact_url(url));
  Target target;
  target.scheme = std::string(parsed->scheme());
  for (auto& c : target.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (target.scheme != "http" && target.scheme != "https" && target.scheme != "ws" &&
      target.scheme != "wss") {
    throw std::invalid_argument("unsupported URL scheme: " + target.scheme);
  }
  target.is_tls = target.scheme == "https" || target.scheme == "wss";
  target.host = parsed->host_address();
  if (target.host.empty()) throw std::invalid_argument("URL has no host: " + redact_url(url));
  // Without a port the scheme default applies; an explicit port of 0 is rejected.
  target.port = parsed->has_port() ? parsed->port_number() : default_port(target.scheme);
  if (parsed->has_port() && target.port == 0) {
    throw std::invalid_argument("URL has an invalid port: " + redact_url(url));
  }
  // An empty path becomes "/", the query is appended still encoded, and any fragment is left out
  // of the request target.
  target.target = std::string(parsed->encoded_path());
  if (target.target.empty()) target.target = "/";
  if (parsed->has_query()) target.target += "?" + std::string(parsed->encoded_query());
  return target;
}

void Socket::close() noexcept {
  // Cancelling the deadline first clears its socket pointer, so a pending expiry cannot cancel a
  // socket being closed.
  deadline.cancel();
  boost::system::error_code ignored;
  auto& socket = tcp().socket();
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

bool Socket::looks_alive(bool should_peek) noexcept {
  auto& socket = tcp().socket();
  // Unread bytes already in the buffer rule out reuse, just as a closed socket does.
  if (!socket.is_open() || buffer.size() != 0) return false;
  if (!should_peek) return true;
  char byte;
  // A non-blocking peek reads without consuming anything and without waiting.
  ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0: orderly close; > 0: bytes nobody asked for (or a TLS close_notify); -1/EAGAIN: idle.
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<std::unique_ptr<Socket>> open_socket(const Target& target, const boost::urls::url_view& url,
                                                     const ConnectSettings& settings,
                                                     const DestinationCheck& check) {
  // A view into `url`'s buffer; it stays valid only while `url` does.
  const std::string_view shown_url = url.buffer();
  auto socket = std::make_unique<Socket>();
  auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> proxy_url =
      settings.proxy ? settings.proxy->proxy_for(target.scheme, target.host) : std::nullopt;

  std::vector<tcp::endpoint> endpoints;
  // Resolution is skipped only when a proxy is used and there is no check; the proxy then resolves
  // the name itself.
  if (check || !proxy_url) endpoints = co_await resolve(target.host, target.port, settings, shown_url);
  // The check sees exactly the endpoints that will be connected to, or tunnelled to, below.
  if (check && !check(url, endpoints)) {
    throw TransportError(FailureKind::redirect,
                         "destination refused by the caller's check: " + redact_url(shown_url), shown_url);
  }

  socket->plain.emplace(executor);
  if (proxy_url) {
    auto proxy = boost::urls::parse_uri(*proxy_url);
    if (!proxy || proxy->scheme() != "http") {
      throw TransportError(FailureKind::proxy, "unsupported proxy URL: " + redact_url(*proxy_url), shown_url);
    }
    std::uint16_t proxy_port = proxy->has_port() ? proxy->port_number() : 80;
    auto proxy_endpoints = co_await resolve(proxy->host_address(), proxy_port, settings, shown_url);
    co_await connect_tcp(*socket->plain, proxy_endpoints, settings, shown_url);
    // With a check, tunnel to the checked address itself so nothing resolves it again.
    std::string authority;
    // Only the first resolved address is used: [2001:db8::1] with port 443 gives
    // "[2001:db8::1]:443".
    if (check) {
      auto address = endpoints.front().address();
      authority = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
      authority += ":" + std::to_string(target.port);
    } else {
      authority = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                  ":" + std::to_string(target.port);
    }
    co_await open_tunnel(*socket->plain, socket->buffer, *proxy, authority, settings, shown_url);
  } else {
    co_await connect_tcp(*socket->plain, endpoints, settings, shown_url);
  }

  if (target.is_tls) {
    // The TLS stream takes over the connected TCP stream, and `plain` is emptied, so only one of
    // the two is set from here on.
    socket->tls.emplace(std::move(*socket->plain), *settings.tls_context);
    socket->plain.reset();
    auto& tls = *socket->tls;
    boost::system::error_code address_error;
    asio::ip::make_address(target.host, address_error);
    // SNI is sent only for host names; IP literals are skipped because `make_address` parses them.
    if (address_error && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      throw TransportError(FailureKind::tls, "could not set the TLS server name", shown_url);
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    // The handshake shares the connect timeout, and a timeout is reported as connect_timeout.
    beast::get_lowest_layer(tls).expires_after(settings.timeouts.connect);
    auto [error] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (error == beast::error::timeout) throw_failure(error, Phase::connect, shown_url, "TLS handshake");
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) {
      throw TransportError(FailureKind::tls,
                           "TLS handshake with " + target.host + " failed: " + tls_failure_text(tls, error),
                           shown_url);
    }
  }
  co_return socket;
}

std::shared_ptr<ssl::context> make_tls_context(const TlsOptions& options) {
  // TLS 1.2 and later only. The system store, the CA file and the PEM text are each added when
  // set, so their trust combines.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  if (options.use_system_store) context->set_default_verify_paths();
  if (!options.ca_file.empty()) context->load_verify_file(options.ca_file);
  if (!options.extra_ca_pem.empty()) {
    context->add_certificate_authority(asio::buffer(options.extra_ca_pem));
  }
  return context;
}

// Codes meaning the peer closed or dropped the connection, or cut a message or TLS stream short.
bool is_connection_lost(const boost::system::error_code& error) noexcept {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == asio::error::connection_aborted ||
         error == http::error::end_of_stream || error == http::error::partial_message ||
         error == ssl::error::stream_truncated;
}

void throw_failure(const boost::system::error_code& error, Phase phase, std::string_view url,
                   std::string_view what) {
  // A cancellation is not a failure: it is rethrown unchanged for the caller to handle.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  std::string doing(what);
  // `beast::error::timeout` is what the stream deadlines report; in the message it becomes "timed
  // out".
  const bool timed_out = error == beast::error::timeout;
  FailureKind kind = FailureKind::read;
  switch (phase) {
    case Phase::connect:
      kind = timed_out ? FailureKind::connect_timeout : FailureKind::connect;
      if (doing.empty()) doing = "connecting";
      break;
    case Phase::tls:
      kind = timed_out ? FailureKind::connect_timeout : FailureKind::tls;
      if (doing.empty()) doing = "TLS handshake";
      break;
    case Phase::write:
      kind = timed_out ? FailureKind::write_timeout : FailureKind::write;
      if (doing.empty()) doing = "sending the request";
      break;
    case Phase::read:
      if (doing.empty()) doing = "reading the reply";
      if (timed_out) {
        kind = FailureKind::read_timeout;
      } else if (error == http::error::body_limit || error == http::error::header_limit ||
                 error == http::error::buffer_overflow) {
        kind = FailureKind::too_large;
      } else if (is_connection_lost(error) || error.category() == asio::error::get_system_category()) {
        kind = FailureKind::read;
      } else {
        kind = FailureKind::remote_protocol;
      }
      break;
  }
  std::string message = doing + " failed for " + redact_url(url) + ": " +
                        (timed_out ? std::string("timed out") : error.message());
  throw TransportError(kind, std::move(message), url);
}

namespace {

// What each byte may be in a header field: a name takes visible ASCII but ':', a value
// anything but CR, LF and NUL. Every request checks its fields, so a table lookup per byte.
enum FieldByte : unsigned char { kNameByte = 1, kValueByte = 2 };

// Built at compile time. Bit 1 marks bytes 33–126 except ':'; bit 2 marks every byte except CR, LF
// and NUL. A space, for example, carries only bit 2.
constexpr std::array<unsigned char, 256> kFieldBytes = [] {
  std::array<unsigned char, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    if (byte > 32 && byte < 127 && byte != ':') table[byte] |= kNameByte;
    if (byte != '\r' && byte != '\n' && byte != '\0') table[byte] |= kValueByte;
  }
  return table;
}();

bool all_bytes_are(std::string_view text, FieldByte kind) {
  unsigned char seen = kind;
  // Each byte's flags are ANDed in, so the single requested bit survives only when every byte has
  // it.
  for (char c : text) seen &= kFieldBytes[static_cast<unsigned char>(c)];
  // An empty text passes, which is why `check_field` rejects an empty name separately; an empty
  // value is allowed.
  return seen != 0;
}

}  // namespace

void check_field(std::string_view name, std::string_view value) {
  if (name.empty()) throw std::invalid_argument("empty HTTP header name");
  if (!all_bytes_are(name, kNameByte)) throw std::invalid_argument("invalid character in HTTP header name");
  if (!all_bytes_are(value, kValueByte)) {
    throw std::invalid_argument("invalid character in the value of HTTP header " + std::string(name));
  }
}

}  // namespace vorn_net::detail
