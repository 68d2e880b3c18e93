#pragma once
// Private to src/net: opening TCP/TLS connections (resolution, destination check,
// CONNECT tunnel, handshake) and turning error codes into TransportError.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include "net/detail/phase_deadline.hpp"
#include "net/errors.hpp"
#include "net/options.hpp"

namespace vorn_net::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Completion token of every transport operation: errors come back as values, not exceptions.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Where a URL points: scheme, host (without brackets), port, request target.
struct Target {
  std::string scheme;  // http, https, ws, wss
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool is_tls = false;

  std::string host_header() const;  // host[:port] as the Host header wants it
  std::string origin() const;       // scheme://host:port
};

// Parses an absolute http(s)/ws(s) URL; std::invalid_argument when it is not one.
Target parse_target(std::string_view url);

// Everything needed to open a connection.
struct ConnectSettings {
  Timeouts timeouts;
  const ProxySettings* proxy = nullptr;
  const Resolver* resolver = nullptr;
  std::shared_ptr<ssl::context> tls_context;  // required for TLS targets
};

// An open connection, plain or TLS, and the bytes read past the last message.
struct Socket {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  // The time limits of the requests on this connection (declared last: it ends first).
  PhaseDeadline deadline;

  // Room for whole server-sent-event bursts: reads fill the free capacity of `buffer`, and
  // a fresh flat buffer would otherwise read 512 bytes per system call.
  static constexpr std::size_t kReadBufferBytes = 16 * 1024;
  Socket() { buffer.reserve(kReadBufferBytes); }

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void close() noexcept;
  // False when the connection is closed or holds unexpected bytes while idle; with
  // `should_peek`, also when a peek at the socket shows the peer has closed it.
  bool looks_alive(bool should_peek) noexcept;
};

// Resolves, checks, connects (through the proxy, if any) and shakes hands.
// `url` is what the check sees and what errors show (redacted).
boost::asio::awaitable<std::unique_ptr<Socket>> open_socket(const Target& target,
                                                            const boost::urls::url_view& url,
                                                            const ConnectSettings& settings,
                                                            const DestinationCheck& check);

// A client TLS context that verifies peers against the system store and the extra CAs.
std::shared_ptr<ssl::context> make_tls_context(const TlsOptions& options);

enum class Phase { connect, tls, write, read };

// Throws for `error`: operation_aborted as a system_error, untouched; everything else as
// a TransportError of the phase's kind.
[[noreturn]] void throw_failure(const boost::system::error_code& error, Phase phase,
                                std::string_view url, std::string_view what = {});

// Whether the error means the peer went away (EOF, reset, broken pipe, TLS truncation).
bool is_connection_lost(const boost::system::error_code& error) noexcept;

// The header fields in a form suitable to send: CR, LF and NUL are refused.
void check_field(std::string_view name, std::string_view value);

}  // namespace vorn_net::detail
