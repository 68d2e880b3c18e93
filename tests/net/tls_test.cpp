#include <chrono>
#include <string>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/run.hpp"
#include "net/websocket.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
using vorn_net::ClientOptions;
using vorn_net::FailureKind;
using vorn_net::HttpClient;
using vorn_net::Request;
using vorn_net::TransportError;
using vorn_net_test::run;
using vorn_test::FakeReply;
using vorn_test::FakeServer;

// One certificate for the whole program: making it runs the openssl command.
const vorn_test::FakeTls& certificate() {
  static const vorn_test::FakeTls made = vorn_test::make_test_certificate("localhost");
  return made;
}

ClientOptions trusting(std::string extra_ca_pem, std::uint16_t port) {
  return {.tls = {.extra_ca_pem = std::move(extra_ca_pem)},
          .proxy = vorn_net::ProxySettings{},
          .resolver = vorn_net::loopback_resolver(port)};
}

TransportError failure_of(HttpClient& client, std::string url) {
  try {
    run(client.send({.url = std::move(url)}));
  } catch (const TransportError& error) {
    return error;
  }
  throw std::logic_error("the request did not fail");
}

TEST(Tls, ExplicitlyTrustedCertificateServesHttpsAndWss) {
  FakeServer server({.tls = certificate()});
  server.on("GET", "/secure", FakeReply::text("secret stuff"));
  server.on_websocket("/ws");
  const std::string https_url = "https://localhost:" + std::to_string(server.port());

  HttpClient client(trusting(certificate().certificate_pem, server.port()));
  EXPECT_EQ(run(client.send({.url = https_url + "/secure"})).body, "secret stuff");
  EXPECT_EQ(run(client.send({.url = server.url("/secure")})).body, "secret stuff");  // IP address in the certificate
  EXPECT_EQ(server.accepted_connections(), 2u);  // one per origin, each reused

  auto echoed = run([&]() -> asio::awaitable<std::string> {
    vorn_net::WebSocketOptions options{.tls = {.extra_ca_pem = certificate().certificate_pem},
                                       .proxy = vorn_net::ProxySettings{}};
    auto socket = co_await vorn_net::WebSocket::connect(server.ws_url("/ws"), std::move(options));
    co_await socket.send_text("over tls");
    auto message = co_await socket.receive();
    co_await socket.close();
    co_return message->data;
  }());
  EXPECT_EQ(echoed, "over tls");
}

// Bodies larger than a TLS record (16 KB) both ways: a large request arrives whole, and a
// large reply is read whole, chunked or of known length (the latter read past the parser,
// straight into the caller's memory), on one reused connection.
TEST(Tls, BodiesLargerThanARecordGoBothWays) {
  FakeServer server({.tls = certificate()});
  std::string large(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  server.on("POST", "/upload", FakeReply::text("stored"));
  server.on("GET", "/sized", FakeReply::text(large));
  FakeReply chunked = FakeReply::sse({large.substr(0, 20000), large.substr(20000, 40000), large.substr(60000)});
  server.on("GET", "/chunked", chunked);
  ClientOptions options = trusting(certificate().certificate_pem, server.port());
  options.timeouts.read = std::chrono::seconds(10);
  HttpClient client(std::move(options));

  Request upload{.method = "POST", .url = server.url("/upload"), .body = large};
  EXPECT_EQ(run(client.send(std::move(upload))).body, "stored");
  EXPECT_TRUE(server.last_request().body == large);
  const std::string sized = run(client.send({.url = server.url("/sized")})).body;
  EXPECT_EQ(sized.size(), large.size());
  EXPECT_TRUE(sized == large);
  const std::string pieces = run(client.send({.url = server.url("/chunked")})).body;
  EXPECT_TRUE(pieces == large);
  EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST(Tls, UntrustedOrMismatchedCertificatesAreRefused) {
  FakeServer server({.tls = certificate()});
  server.on("GET", "/secure", FakeReply::text("secret stuff"));

  HttpClient system_store_only(trusting("", server.port()));
  auto untrusted = failure_of(system_store_only, server.url("/secure"));
  EXPECT_EQ(untrusted.kind(), FailureKind::tls);
  EXPECT_NE(std::string(untrusted.what()).find("certificate verify failed"), std::string::npos) << untrusted.what();

  HttpClient trusting_client(trusting(certificate().certificate_pem, server.port()));
  auto wrong_name = failure_of(trusting_client, "https://api.other.test:" + std::to_string(server.port()) + "/secure");
  EXPECT_EQ(wrong_name.kind(), FailureKind::tls);

  const auto other = vorn_test::make_test_certificate("localhost");
  HttpClient trusting_another(trusting(other.certificate_pem, server.port()));
  EXPECT_EQ(failure_of(trusting_another, server.url("/secure")).kind(), FailureKind::tls);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Tls, ProxyTunnelGoesToTheCheckedAddressAndStillVerifiesTheName) {
  FakeServer proxy({.tls = certificate(), .connect_proxy = true});
  proxy.on("GET", "/secure", FakeReply::text("through the tunnel"));
  HttpClient client({.tls = {.extra_ca_pem = certificate().certificate_pem},
                     .proxy = vorn_net::ProxySettings{.https_proxy = "http://127.0.0.1:" + std::to_string(proxy.port())},
                     .resolver = vorn_net::loopback_resolver(proxy.port())});
  auto allow_all = [](const boost::urls::url_view&, const std::vector<vorn_net::tcp::endpoint>&) { return true; };
  auto response = run(client.send({.url = "https://localhost:" + std::to_string(proxy.port()) + "/secure",
                                   .destination_check = allow_all}));
  EXPECT_EQ(response.body, "through the tunnel");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "127.0.0.1:" + std::to_string(proxy.port()));  // no second lookup by the proxy
  EXPECT_EQ(requests[1].path, "/secure");

  auto refused = failure_of(client, "https://api.other.test:" + std::to_string(proxy.port()) + "/secure");
  EXPECT_EQ(refused.kind(), FailureKind::tls);  // the tunnel does not excuse a wrong name
}

TEST(Tls, PlainHttpSpokenToATlsServerFailsCleanly) {
  FakeServer server({.tls = certificate()});
  HttpClient client({.timeouts = {.read = std::chrono::seconds(2)}, .proxy = vorn_net::ProxySettings{}});
  auto error = failure_of(client, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_TRUE(error.kind() == FailureKind::remote_protocol || error.kind() == FailureKind::read) << error.what();
}

}  // namespace
