/*
 * Checks how OAuthCredentials fetches and caches an access token. TokenEndpoint puts a FakeServer
 * in front of a scripted list of replies to POST /token, and a FakeClock moves time forward. Each
 * test builds fresh credentials against the endpoint and drives get_access_token to completion
 * through vorn_test::run. It then checks the returned token, how many posts the server recorded
 * and what the request body held. It also checks the error raised on a bad reply and that printed
 * or JSON forms hide every secret.
 */
#include <deque>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "net/errors.hpp"
#include "support/fake_server.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/credentials.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

using namespace std::chrono_literals;
using exceptions::RizurodezValueError;
using vorn_core::SecretString;
using vorn_test::FakeReply;

// Every refused or unreadable reply must produce exactly this message, so the case table compares
// against it word for word.
const std::string kRefreshFailed = "Failed to refresh the access token. Check the credentials and retry.";

// A token endpoint that answers each refresh with the next scripted reply (the last one
// repeats) and records every request.
class TokenEndpoint {
 public:
  // The replies are copied into a deque so the handler can take them from the front in order.
  explicit TokenEndpoint(std::vector<FakeReply> script) : script_(script.begin(), script.end()) {
    server_.on("POST", "/token", [this](const vorn_test::RecordedRequest&) {
      // The lock keeps handler calls from reading and popping the shared script at the same time.
      std::lock_guard lock(mutex_);
      FakeReply reply = script_.front();
      // The last reply is never popped, so it repeats. For example, with script {A, B} the first
      // call gets A and leaves {B}, and every later call gets B.
      if (script_.size() > 1) script_.pop_front();
      return reply;
    });
  }

  // The secrets contain a space, "&", "=" and "/", so the first test can check how the form body
  // encodes them. Expiry is measured on the fake clock's wall time, and the request timeout
  // defaults to 5s.
  std::shared_ptr<OAuthCredentials> credentials(vorn_core::FakeClock& clock,
                                                std::chrono::milliseconds timeout = 5s) {
    return std::make_shared<OAuthCredentials>(
        OAuthCredentials::Options{.client_id = SecretString("client id"),
                                  .client_secret = SecretString("s&cret=1"),
                                  .refresh_token = SecretString("refresh/token")},
        OAuthRefreshSettings{.token_url = server_.url("/token"), .timeout = timeout, .clock = &clock.wall()});
  }

  // Every request the server recorded is counted, including ones whose reply was an error.
  std::size_t posts() const { return server_.requests().size(); }
  vorn_test::FakeServer& server() { return server_; }

 private:
  std::mutex mutex_;
  std::deque<FakeReply> script_;
  // Last, so it stops (and its handler ends) before the script goes.
  vorn_test::FakeServer server_;
};

// expires_in is taken as Json so a test can pass a short lifetime or any other value.
FakeReply token(std::string value, Json expires_in = 3600) {
  return FakeReply::json({{"access_token", std::move(value)}, {"expires_in", std::move(expires_in)}});
}

// In the expected body a space becomes "+", "&" becomes %26, "=" becomes %3D and "/" becomes %2F,
// and grant_type comes last. There is only one post because the second call reuses the cached
// token.
TEST(OAuthCredentials, FirstCallPostsTheFormAndLaterCallsReuseTheToken) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({token("tok-1")});
  auto credentials = endpoint.credentials(clock);

  EXPECT_EQ(vorn_test::run(credentials->get_access_token()), "tok-1");
  EXPECT_EQ(vorn_test::run(credentials->get_access_token()), "tok-1");
  ASSERT_EQ(endpoint.posts(), 1u);
  const auto request = endpoint.server().last_request();
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body,
            "client_id=client+id&client_secret=s%26cret%3D1&refresh_token=refresh%2Ftoken&grant_type=refresh_token");
}

// A 3600s lifetime minus a 300s advance leaves exactly 300s. The token is still reused at that
// point, so a refresh happens only once less than 300s remain.
TEST(OAuthCredentials, RefreshesOnlyWithinTheExpiryBuffer) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({token("tok-1"), token("tok-2")});
  auto credentials = endpoint.credentials(clock);
  vorn_test::run(credentials->get_access_token());

  clock.advance(3600s - 300s);  // exactly EXPIRES_IN_BUFFER left: still good
  EXPECT_EQ(vorn_test::run(credentials->get_access_token()), "tok-1");
  EXPECT_EQ(endpoint.posts(), 1u);
  // One more millisecond takes the remaining time below the 300s buffer, which triggers the second
  // reply.
  clock.advance(1ms);
  EXPECT_EQ(vorn_test::run(credentials->get_access_token()), "tok-2");
  EXPECT_EQ(endpoint.posts(), 2u);
}

// A 299s lifetime is already inside the 300s buffer when it arrives, so no call can reuse the
// token and each of the three calls posts again.
TEST(OAuthCredentials, AShortLivedTokenIsRefreshedOnEveryCall) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({token("short", 299)});
  auto credentials = endpoint.credentials(clock);
  for (int i = 0; i < 3; ++i) vorn_test::run(credentials->get_access_token());
  EXPECT_EQ(endpoint.posts(), 3u);
}

// The reply is held back 100ms so the two calls overlap. A single post shows that the second
// caller waited for the first caller's refresh instead of starting its own.
TEST(OAuthCredentials, ConcurrentCallersShareOneRefresh) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({token("shared").after(100ms)});
  auto credentials = endpoint.credentials(clock);
  auto [first, second] = vorn_test::run(
      vorn_core::parallel_gather(credentials->get_access_token(), credentials->get_access_token()));
  EXPECT_EQ(first, "shared");
  EXPECT_EQ(second, "shared");
  EXPECT_EQ(endpoint.posts(), 1u);
}

// Each case covers a bad status, a redirect, a body that is not JSON or not an object, or a token
// or expiry field that is missing, of the wrong kind or not finite. The error must carry a cause,
// and its debug info must not contain the client secret.
TEST(OAuthCredentials, RefusedOrUnreadableRepliesRaiseTheRefreshError) {
  struct Case {
    std::string name;
    FakeReply reply;
  };
  const Case cases[] = {
      {"status 400", FakeReply::json({{"error", "invalid_grant"}}, 400)},
      {"status 401", FakeReply::json({{"error", "invalid_client"}}, 401)},
      {"redirect", FakeReply::text("", 302).with_header("Location", "/elsewhere")},
      {"not json", FakeReply::text("<html>", 200)},
      {"json array", FakeReply::text("[1, 2]", 200, "application/json")},
      {"no token", FakeReply::json({{"expires_in", 3600}})},
      {"token not text", FakeReply::json({{"access_token", 12345}, {"expires_in", 3600}})},
      {"no expiry", FakeReply::json({{"access_token", "t"}})},
      {"expiry not a number", FakeReply::json({{"access_token", "t"}, {"expires_in", "3600"}})},
      {"expiry not finite", FakeReply::text(R"({"access_token": "t", "expires_in": Infinity})", 200)},
  };
  // A fresh clock and endpoint for each case keeps the post count local to that case. The good
  // reply that follows shows that a failure leaves nothing cached.
  for (const auto& c : cases) {
    vorn_core::FakeClock clock;
    TokenEndpoint endpoint({c.reply, token("good")});
    auto credentials = endpoint.credentials(clock);
    try {
      vorn_test::run(credentials->get_access_token());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RizurodezValueError& error) {
      EXPECT_EQ(error.message(), kRefreshFailed) << c.name;
      EXPECT_TRUE(error.cause()) << c.name;
      EXPECT_EQ(error.debug_info().dump().find("s&cret"), std::string::npos) << c.name;
    }
    // Nothing usable was kept: the next call refreshes again and gets the good token.
    EXPECT_EQ(vorn_test::run(credentials->get_access_token()), "good") << c.name;
    // One post for the failed reply and one for the good reply.
    EXPECT_EQ(endpoint.posts(), 2u) << c.name;
  }
}

// Advancing 3600s puts the first token past its expiry. The 401 then raises, and because the
// earlier expiry is kept, the next call refreshes again instead of reusing tok-1.
TEST(OAuthCredentials, AFailedRefreshKeepsTheEarlierExpiry) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({token("tok-1"), FakeReply::json({{"error", "x"}}, 401), token("tok-2")});
  auto credentials = endpoint.credentials(clock);
  vorn_test::run(credentials->get_access_token());
  clock.advance(3600s);
  EXPECT_THROW(vorn_test::run(credentials->get_access_token()), RizurodezValueError);
  EXPECT_EQ(vorn_test::run(credentials->get_access_token()), "tok-2");  // still expiring, so refreshed
  EXPECT_EQ(endpoint.posts(), 3u);
}

// expires_in 0 forces the second call to refresh. Its request body shows that the refresh token
// from the first reply was not adopted.
TEST(OAuthCredentials, ANewRefreshTokenInTheReplyIsIgnored) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({FakeReply::json({{"access_token", "a"}, {"expires_in", 0}, {"refresh_token", "other"}})});
  auto credentials = endpoint.credentials(clock);
  vorn_test::run(credentials->get_access_token());
  vorn_test::run(credentials->get_access_token());
  EXPECT_EQ(credentials->refresh_token().get_secret_value(), "refresh/token");
  EXPECT_NE(endpoint.server().last_request().body.find("refresh_token=refresh%2Ftoken"), std::string::npos);
}

TEST(OAuthCredentials, TransportFailuresAndTimeLimitsPassThroughAndFreeTheLock) {
  vorn_core::FakeClock clock;
  {
    // The reply takes 2s against a 100ms timeout, so the call times out. The second call timing
    // out as well, instead of waiting, shows the refresh lock was let go.
    TokenEndpoint slow({token("late").after(2s)});
    auto credentials = slow.credentials(clock, 100ms);
    EXPECT_THROW(vorn_test::run(credentials->get_access_token()), vorn_core::TimeoutError);
    EXPECT_THROW(vorn_test::run(credentials->get_access_token()), vorn_core::TimeoutError);  // lock was freed
  }
  std::string closed_url;
  {
    // The server is destroyed when this block ends, so closed_url points at a server that no
    // longer answers.
    vorn_test::FakeServer gone;
    closed_url = gone.url("/token");
  }
  auto credentials = std::make_shared<OAuthCredentials>(
      OAuthCredentials::Options{.client_id = SecretString("i"), .client_secret = SecretString("s"),
                                .refresh_token = SecretString("r")},
      OAuthRefreshSettings{.token_url = closed_url, .clock = &clock.wall()});
  // Connection failures come through as TransportError rather than being wrapped in the refresh
  // error, and the second call shows the failure leaves no lock held.
  EXPECT_THROW(vorn_test::run(credentials->get_access_token()), vorn_net::TransportError);
  EXPECT_THROW(vorn_test::run(credentials->get_access_token()), vorn_net::TransportError);
}

// Neither the streamed text nor the JSON form may contain any secret or the fetched access token.
// Building credentials without a refresh_token is rejected when the object is constructed.
TEST(OAuthCredentials, TextFormsMaskEverySecret) {
  vorn_core::FakeClock clock;
  TokenEndpoint endpoint({token("access-value")});
  auto credentials = endpoint.credentials(clock);
  vorn_test::run(credentials->get_access_token());
  std::ostringstream text;
  text << *credentials;
  const std::string json = Json(*credentials).dump();
  for (const std::string& shown : {text.str(), json}) {
    for (const char* secret : {"client id", "s&cret", "refresh/token", "access-value"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(text.str(),
            "OAuthCredentials(client_id=SecretString('**********'), client_secret=SecretString('**********'), "
            "refresh_token=SecretString('**********'))");
  EXPECT_THROW(OAuthCredentials({.client_id = SecretString("i"), .client_secret = SecretString("s")}),
               ValidationError);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
