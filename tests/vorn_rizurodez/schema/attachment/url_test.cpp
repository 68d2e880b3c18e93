// Fetching attachments from URLs and finding the MIME type of URL attachments, against
// the loopback fake server (the public-address check is switched off explicitly).

#include <chrono>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "net/errors.hpp"
#include "support/fake_server.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/fetch.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::schema {
namespace {

using namespace std::chrono_literals;
using attachment_test::kPng;
using vorn_test::FakeReply;
using vorn_test::FakeServer;

// A reply with only a status, for cases where nothing else matters.
FakeReply empty_reply(int status) { return FakeReply{.status = status}; }

// Each test gets fetch settings with the public-address requirement off, so the loopback fake
// server is reachable, and a 300 ms timeout. settings_ is declared before server_, so it is
// constructed first.
class LoopbackFetch : public ::testing::Test {
 protected:
  ScopedFetchSettings settings_{FetchSettings{.require_public_address = false, .timeout = 300ms}};
  FakeServer server_;
};

// The served Content-Type is ignored: the type comes from the body bytes. The filename is the last
// path segment with its query, and url is stored exactly as requested. An empty filename in the
// async form falls back the same way.
TEST_F(LoopbackFetch, FromUrlBuildsTheRecordFromTheBody) {
  server_.on("GET", "/files/photo.png", FakeReply::text(kPng, 200, "application/octet-stream"));
  auto attachment = Attachment::from_url(server_.url("/files/photo.png?size=large"));
  EXPECT_EQ(attachment->data, kPng);
  EXPECT_EQ(attachment->mime_type, "image/png");
  EXPECT_EQ(attachment->filename, "photo.png?size=large");
  EXPECT_EQ(attachment->url, server_.url("/files/photo.png?size=large"));

  auto named = vorn_test::run(Attachment::aio().from_url(server_.url("/files/photo.png"), "", std::nullopt));
  EXPECT_EQ(named->filename, "photo.png");
}

// The data comes from the redirect target, but url and filename come from the requested "/old".
TEST_F(LoopbackFetch, RedirectsAreFollowedAndTheRequestedUrlIsKept) {
  server_.on("GET", "/old", FakeReply{.status = 302, .headers = {{"Location", "/new/chart.png"}}});
  server_.on("GET", "/new/chart.png", FakeReply::text(kPng, 200, "image/png"));
  auto attachment = vorn_test::run(Attachment::aio().from_url(server_.url("/old")));
  EXPECT_EQ(attachment->url, server_.url("/old"));
  EXPECT_EQ(attachment->data, kPng);
  EXPECT_EQ(attachment->filename, "old");
}

// Both the sync and async forms throw on 404. A 304 also throws; it is treated neither as success
// nor as a redirect.
TEST_F(LoopbackFetch, ErrorStatusesFailInBothForms) {
  server_.on("GET", "/missing", FakeReply::text("not found page", 404));
  EXPECT_THROW(Attachment::from_url(server_.url("/missing")), vorn_net::TransportError);
  EXPECT_THROW(vorn_test::run(Attachment::aio().from_url(server_.url("/missing"))), vorn_net::TransportError);
  server_.on("GET", "/moved", FakeReply{.status = 304});
  EXPECT_THROW(Attachment::from_url(server_.url("/moved")), vorn_net::TransportError);
}

TEST_F(LoopbackFetch, BodiesOverTheCapAndUnreachableHostsFail) {
  // Overrides the fixture settings with an 8-byte body cap, so the 64-byte body fails.
  ScopedFetchSettings small(FetchSettings{.require_public_address = false, .max_body_bytes = 8, .timeout = 300ms});
  server_.on("GET", "/big", FakeReply::text(std::string(64, 'x')));
  EXPECT_THROW(Attachment::from_url(server_.url("/big")), vorn_net::TransportError);
  // Nothing listens on loopback port 1, so the connection fails.
  EXPECT_THROW(Attachment::from_url("http://127.0.0.1:1/x"), vorn_net::TransportError);
}

TEST_F(LoopbackFetch, EveryRedirectHopIsChecked) {
  // destination_check runs on every hop, so the redirect to /internal is refused before that
  // request is made, which the server's request log confirms.
  ScopedFetchSettings scripted(FetchSettings{
      .require_public_address = false,
      .timeout = 300ms,
      .destination_check = [](const boost::urls::url_view& url, const std::vector<vorn_net::tcp::endpoint>&) {
        return !url.path().starts_with("/internal");
      }});
  server_.on("GET", "/start", FakeReply{.status = 302, .headers = {{"Location", "/internal/secret"}}});
  server_.on("GET", "/internal/secret", FakeReply::text("secret"));
  EXPECT_THROW(Attachment::from_url(server_.url("/start")), vorn_net::TransportError);
  for (const auto& request : server_.requests()) EXPECT_NE(request.path, "/internal/secret");
}

TEST(PublicDestination, RefusesPrivateAddressesAndUrls) {
  // Default settings require a public address, so the loopback server is refused before any
  // request reaches it.
  ScopedFetchSettings strict(FetchSettings{});
  FakeServer server;
  server.on("GET", "/a.png", FakeReply::text(kPng));
  EXPECT_THROW(Attachment::from_url(server.url("/a.png")), vorn_net::TransportError);
  EXPECT_TRUE(server.requests().empty());

  const auto url = boost::urls::url_view("https://files.example.com/a.png");
  using vorn_net::tcp;
  auto endpoint = [](const char* address) { return tcp::endpoint(boost::asio::ip::make_address(address), 443); };
  EXPECT_TRUE(is_public_destination(url, {endpoint("93.184.216.34")}));
  // One private, loopback or link-local endpoint fails the whole destination, even alongside a
  // public one.
  for (const char* address : {"127.0.0.1", "10.1.2.3", "192.168.0.1", "169.254.169.254", "::1", "fd00::1"}) {
    EXPECT_FALSE(is_public_destination(url, {endpoint("93.184.216.34"), endpoint(address)})) << address;
  }
  // A non-http(s) scheme is refused even with a public endpoint.
  EXPECT_FALSE(is_public_destination(boost::urls::url_view("ftp://files.example.com/a"), {endpoint("93.184.216.34")}));
}

// Answers every lookup with an address the public check refuses, so nothing is ever
// connected to, and keeps the names it was asked for.
boost::asio::awaitable<std::vector<vorn_net::tcp::endpoint>> record_lookup(
    std::shared_ptr<std::vector<std::string>> looked_up, std::string host) {
  // Records each host asked for, then answers with a loopback endpoint that the public check
  // refuses.
  looked_up->push_back(std::move(host));
  co_return std::vector<vorn_net::tcp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), 1}};
}

TEST(PublicDestination, NamesRefusedAsWrittenAreNeverLookedUp) {
  auto looked_up = std::make_shared<std::vector<std::string>>();
  ScopedFetchSettings strict(FetchSettings{.resolver = [looked_up](std::string host, std::uint16_t) {
    return record_lookup(looked_up, std::move(host));
  }});
  // Localhost in any case, with a trailing dot or as a parent domain, localhost.localdomain,
  // loopback literals and a non-http scheme are all refused by their form alone, so the resolver
  // is never called.
  for (const char* url : {"http://LOCALHOST./a.png", "http://localhost/a.png", "https://LocalHost.:8443/a.png",
                          "http://API.LOCALHOST./a.png", "http://localhost.localdomain/a.png",
                          "http://127.0.0.1/a.png", "http://[::1]/a.png", "ftp://files.example.com/a.png"}) {
    EXPECT_THROW(Attachment::from_url(url), vorn_net::TransportError) << url;
  }
  EXPECT_EQ(*looked_up, std::vector<std::string>{});
  // A name that passes as written is looked up, and the addresses it resolved to are judged.
  EXPECT_THROW(Attachment::from_url("https://files.example.com/a.png"), vorn_net::TransportError);
  EXPECT_EQ(*looked_up, std::vector<std::string>{"files.example.com"});
}

// --- MIME detection of URL attachments -------------------------------------------------------

struct DetectionCase {
  std::string name;
  FakeReply head;
  // When the case has a GET reply, exactly one GET must be made.
  std::optional<FakeReply> get;  // absent: the GET must not be made
  std::string expected;
};

// A HEAD Content-Type is used when present, lower-cased and cut at ";". A HEAD that returns 405,
// 500 or no type falls back to a one-byte ranged GET. A HEAD 302 that carries a type is used
// without following the redirect.
TEST_F(LoopbackFetch, DetectionTableOfHeadAndGet) {
  std::vector<DetectionCase> cases;
  cases.push_back({"head-type", FakeReply{.headers = {{"Content-Type", "Image/PNG; charset=binary"}}}, std::nullopt,
                   "image/png"});
  cases.push_back({"head-405", empty_reply(405), FakeReply{.status = 206, .headers = {{"Content-Type", "video/mp4"}}},
                   "video/mp4"});
  cases.push_back({"head-untyped", empty_reply(200), FakeReply{.status = 206, .headers = {{"Content-Type", "audio/ogg"}}},
                   "audio/ogg"});
  cases.push_back({"head-blank", FakeReply{.headers = {{"Content-Type", " ; charset=utf-8"}}}, std::nullopt,
                   "application/octet-stream"});
  cases.push_back({"both-untyped", empty_reply(200), empty_reply(206), "application/octet-stream"});
  cases.push_back({"head-fails-get-untyped", empty_reply(500), empty_reply(200), "application/octet-stream"});
  cases.push_back({"redirect-typed", FakeReply{.status = 302, .headers = {{"Location", "/x"}, {"Content-Type", "image/gif"}}},
                   std::nullopt, "image/gif"});
  cases.push_back({"octet", FakeReply{.headers = {{"Content-Type", "application/octet-stream"}}}, std::nullopt,
                   "application/octet-stream"});
  // The 1500 ms delay exceeds the 300 ms timeout, so the HEAD fails and the GET's type wins.
  cases.push_back({"slow-head", FakeReply{.headers = {{"Content-Type", "image/png"}}, .delay = 1500ms},
                   FakeReply{.status = 206, .headers = {{"Content-Type", "image/jpeg"}}}, "image/jpeg"});
  for (auto& test : cases) {
    // Each case has its own path, since the server's request log builds up across cases.
    const std::string path = "/" + test.name;
    server_.on("HEAD", path, test.head);
    if (test.get) server_.on("GET", path, *test.get);
    // A fresh capture for each case, so the error check sees only this case's logs.
    vorn_test::LogCapture logs;
    EXPECT_EQ(URLAttachment::_detect_mime_type(server_.url(path)), test.expected) << test.name;
    std::size_t gets = 0;
    for (const auto& request : server_.requests()) {
      if (request.path == path && request.method == "GET") {
        ++gets;
        EXPECT_EQ(request.header("Range"), "bytes=0-0");
      }
    }
    EXPECT_EQ(gets, test.get ? 1u : 0u) << test.name;
    // application/octet-stream as the result is logged as an error, even when the server sent it
    // explicitly.
    EXPECT_EQ(logs.contains(vorn_core::LogLevel::ERROR, "Invalid MIME type detected for URL: "),
              test.expected == "application/octet-stream")
        << test.name;
  }
}

// A HEAD redirect without a type is not followed; the GET made afterwards follows it to /real.
TEST_F(LoopbackFetch, RedirectWithoutTypeFallsThroughToTheGetWhichFollowsIt) {
  server_.on("HEAD", "/short", FakeReply{.status = 301, .headers = {{"Location", "/real"}}});
  server_.on("GET", "/short", FakeReply{.status = 301, .headers = {{"Location", "/real"}}});
  server_.on("GET", "/real", FakeReply{.status = 206, .headers = {{"Content-Type", "application/pdf"}}});
  EXPECT_EQ(URLAttachment::_detect_mime_type(server_.url("/short")), "application/pdf");
}

TEST_F(LoopbackFetch, BothRequestsFailingRaisesWithTheRedactedUrl) {
  // "*" answers every method, so both HEAD and GET fail with 404.
  server_.on("*", "/gone", empty_reply(404));
  vorn_test::LogCapture logs;
  const auto url = server_.url("/gone?token=secret");
  try {
    URLAttachment::_detect_mime_type(url);
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RizurodezRuntimeError& error) {
    // The error names both failed requests but never the query token.
    const std::string message = error.what();
    EXPECT_NE(message.find("Failed to detect MIME type for URL: "), std::string::npos);
    EXPECT_NE(message.find("Both HEAD and GET requests failed."), std::string::npos);
    EXPECT_EQ(message.find("secret"), std::string::npos);
  }
  // Exactly two warnings, HEAD first, then GET ending with the error's type name; neither contains
  // the token.
  const auto warnings = logs.messages(vorn_core::LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("HEAD request failed for URL: "));
  EXPECT_TRUE(warnings[1].starts_with("GET request failed for URL: "));
  EXPECT_TRUE(warnings[1].ends_with(". Error: TransportError"));
  for (const auto& warning : warnings) EXPECT_EQ(warning.find("secret"), std::string::npos);
}

// With no type given, create detects one, and the extension is derived with a leading dot
// (".pdf"); filename is empty and metadata an empty object. With a type given, no request is made.
// The sync create detects too.
TEST_F(LoopbackFetch, CreateDetectsOnlyWithoutAGivenType) {
  server_.on("HEAD", "/doc", FakeReply{.headers = {{"Content-Type", "application/pdf"}}});
  auto detected = vorn_test::run(URLAttachment::aio().create(server_.url("/doc")));
  EXPECT_EQ(detected->mime_type, "application/pdf");
  EXPECT_EQ(detected->extension, ".pdf");
  EXPECT_EQ(detected->filename, "");
  EXPECT_EQ(detected->metadata, Json::object());
  const auto before = server_.requests().size();
  auto given = vorn_test::run(URLAttachment::aio().create(server_.url("/doc"), std::nullopt, "image/png", std::nullopt,
                                                          std::nullopt));
  EXPECT_EQ(given->mime_type, "image/png");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(URLAttachment::create({.url = server_.url("/doc")})->mime_type, "application/pdf");
}

TEST(URLAttachmentRecord, ChecksTheUrlAndNeverFetchesOnConstruction) {
  FakeServer server;
  // Given only a type, the extension is derived as ".png". Given both, each is kept exactly as
  // written, with no case change.
  URLAttachment given({.url = "https://cdn.example.com/a.png", .mime_type = "image/png"});
  EXPECT_EQ(given.extension, ".png");
  EXPECT_EQ(given.to_string(), "URLAttachment(url='https://cdn.example.com/a.png', mime_type='image/png', metadata='{}')");
  URLAttachment both({.url = "https://cdn.example.com/a", .mime_type = "Image/X", .extension = "x"});
  EXPECT_EQ(both.mime_type, "Image/X");
  EXPECT_EQ(both.extension, "x");
  // The JSON form has no data or filename keys.
  Json dump = both;
  EXPECT_FALSE(dump.contains("data"));
  EXPECT_FALSE(dump.contains("filename"));

  // Loopback, ftp, a private address with credentials, and malformed schemes that carry
  // credentials are all rejected at construction. The message leaves out the secret and the
  // password.
  for (const std::string& url : {server.url("/a.png?key=secret"), std::string("ftp://cdn.example.com/a"),
                                std::string("https://user:pw@10.0.0.1/a?key=secret"),
                                std::string("https:user:pw@cdn.example.com/a.png"),
                                std::string("http:/user:pw@cdn.example.com/a.png?key=secret")}) {
    try {
      URLAttachment attachment({.url = url, .mime_type = "image/png"});
      ADD_FAILURE() << url;
    } catch (const exceptions::RizurodezValueError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("Invalid or unsafe URL: "), std::string::npos);
      EXPECT_NE(message.find(". Use a valid public http(s) URL and retry."), std::string::npos);
      EXPECT_EQ(message.find("secret"), std::string::npos);
      EXPECT_EQ(message.find("pw"), std::string::npos);
    }
  }
  // Default settings apply here, so async create rejects the loopback URL before any request is
  // sent.
  EXPECT_THROW(vorn_test::run(URLAttachment::aio().create(server.url("/a.png"))), exceptions::RizurodezValueError);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vorn_rizurodez::schema
