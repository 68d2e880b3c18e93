/*
 * Decodes a captured exception once into the name, message, response and source pointers that
 * extraction strategies read. The constructor rethrows the exception and catches it by kind, from
 * most specific to most general. Transport failures are renamed into HTTP client library terms,
 * standard exceptions into host builtin names, and only the generic standard catch checks for
 * cancellation.
 */
#include "vorn_rizurodez/exceptions/raised_error.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "net/errors.hpp"

namespace vorn_rizurodez::exceptions {
namespace {

// The transport's failures in the terms of the HTTP client library the tables are keyed by.
std::string_view transport_name(vorn_net::FailureKind kind) {
  using vorn_net::FailureKind;
  // Connect and TLS failures share "httpx.ConnectError".
  switch (kind) {
    case FailureKind::connect:
    case FailureKind::tls:
      return "httpx.ConnectError";
    case FailureKind::connect_timeout:
      return "httpx.ConnectTimeout";
    case FailureKind::proxy:
      return "httpx.ProxyError";
    case FailureKind::write:
      return "httpx.WriteError";
    case FailureKind::write_timeout:
      return "httpx.WriteTimeout";
    case FailureKind::read:
      return "httpx.ReadError";
    case FailureKind::read_timeout:
      return "httpx.ReadTimeout";
    case FailureKind::remote_protocol:
      return "httpx.RemoteProtocolError";
    case FailureKind::redirect:
      return "httpx.TooManyRedirects";
    case FailureKind::http_status:
      return "httpx.HTTPStatusError";
    case FailureKind::too_large:
      // too_large, and any value the switch does not list, fall through to the transport's own
      // name.
      break;
  }
  return "vorn_net.TransportError";
}

}  // namespace

bool is_cancellation(const std::exception& error) noexcept {
  // Boost's system error is not a std::system_error, so each family needs its own check.
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    return system->code() == boost::asio::error::operation_aborted;
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code() == std::errc::operation_canceled;
  }
  return false;
}

RaisedError::RaisedError(std::exception_ptr error) : error_(std::move(error)) {
  // An empty pointer decodes as "builtins.NoneType" with an empty message and no response.
  if (!error_) {
    qualified_name_ = "builtins.NoneType";
    return;
  }
  try {
    std::rethrow_exception(error_);
  } catch (const RawProviderError& raw) {
    raw_ = &raw;
    base_error_ = &raw;
    qualified_name_ = raw.type_name();
    message_ = raw.message();
    response_status_ = raw.status_code();
    // Headers are taken only when a status is present, matching has_response.
    if (raw.has_response()) response_headers_ = raw.headers();
  } catch (const BaseRizurodezError& package_error) {
    package_error_ = &package_error;
    base_error_ = &package_error;
    qualified_name_ = "vorn_rizurodez.exceptions.exceptions." + std::string(package_error.class_name());
    message_ = package_error.message();
  } catch (const vorn_net::TransportError& transport) {
    base_error_ = &transport;
    qualified_name_ = transport_name(transport.kind());
    message_ = transport.message();
    // Only an HTTP status failure carries a response; other transport failures leave the status
    // absent and headers empty.
    if (transport.kind() == vorn_net::FailureKind::http_status) {
      response_status_ = transport.status();
      for (const auto& [name, value] : transport.headers()) response_headers_.emplace_back(name, value);
    }
  } catch (const vorn_core::TimeoutError& timeout) {
    base_error_ = &timeout;
    qualified_name_ = "builtins.TimeoutError";
    message_ = timeout.message();
  } catch (const vorn_core::BaseError& base) {
    base_error_ = &base;
    qualified_name_ = "vorn_core." + std::string(base.class_name());
    message_ = base.message();
  } catch (const std::bad_alloc& exception) {
    qualified_name_ = "builtins.MemoryError";
    message_ = exception.what();
  } catch (const std::invalid_argument& exception) {
    qualified_name_ = "builtins.ValueError";
    message_ = exception.what();
  } catch (const std::out_of_range& exception) {
    qualified_name_ = "builtins.IndexError";
    message_ = exception.what();
  } catch (const std::exception& exception) {
    // Reached only by standard exceptions not matched above, so a Boost or std system error
    // signalling cancellation is named "asyncio.CancelledError".
    is_cancellation_ = exceptions::is_cancellation(exception);
    qualified_name_ = is_cancellation_ ? "asyncio.CancelledError" : "builtins.Exception";
    message_ = exception.what();
  } catch (...) {
    // Non-standard exceptions keep an empty message.
    qualified_name_ = "builtins.BaseException";
  }
}

const Json* RaisedError::attribute(std::string_view name) const noexcept {
  // Only provider raw errors have attributes; every other kind answers nullptr.
  return raw_ ? raw_->attribute(name) : nullptr;
}

}  // namespace vorn_rizurodez::exceptions
