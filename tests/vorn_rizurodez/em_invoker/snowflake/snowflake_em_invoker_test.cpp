// The Snowflake embedding invoker over the SQL REST API v2 connector, against a loopback
// SQL API that checks credentials and runs the embedding statement: statements and bound
// parameters, key-pair and token logins, running statements and partitions, and the life
// of the connection.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider_clients/snowflake/sql_connector.hpp"
#include "support/run_coroutine.hpp"
#include "support/snowflake_fake.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/em_invoker/snowflake_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using namespace std::chrono_literals;
using provider_clients::snowflake::SqlConnection;
using provider_clients::snowflake::SqlConnector;
using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::em_invoker::SnowflakeEMInvoker;
using vorn_rizurodez::schema::Vector;
using vorn_test::snowflake::SnowflakeFake;
using Json = nlohmann::ordered_json;
namespace exceptions = vorn_rizurodez::exceptions;

// The model name is bound as a parameter into every AI_EMBED call, so the tests compare bindings
// against it rather than looking for it in the statement text.
constexpr const char* kModel = "snowflake-arctic-embed-m-v1.5";

// Moves each string into its own EMContent and keeps the input order, so a call with N strings
// asks for N vectors.
std::vector<EMContent> texts(std::vector<std::string> values) {
  std::vector<EMContent> out;
  for (auto& value : values) out.emplace_back(std::move(value));
  return out;
}

// The default connector, counting its connections and holding each back a little, so that
// calls starting together overlap while the first one connects.
class CountingConnector : public SqlConnector {
 public:
  // The attempt is counted before anything can fail, so a connect that throws is still counted.
  // The 20 ms pause on the coroutine's executor lets other calls start while this one is pending.
  boost::asio::awaitable<std::shared_ptr<SqlConnection>> connect(Json config) override {
    ++connects;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    // The real connecting is handed to the default connector. Only connections it returns are
    // recorded, in opening order, so opened.at(0) is the first and opened.back() is the latest.
    auto connection = co_await inner->connect(std::move(config));
    opened.push_back(connection);
    co_return connection;
  }

  std::shared_ptr<SqlConnector> inner = provider_clients::snowflake::default_sql_connector();
  // Tests read this counter after the coroutines have raised it. The totals they compare it to
  // build up across every invoker that shares this connector.
  std::atomic<int> connects = 0;
  std::vector<std::shared_ptr<SqlConnection>> opened;
};

class SnowflakeEMInvokerTest : public ::testing::Test {
 protected:
  // Every invoker built here shares the fixture's connector, so connect counts add up across
  // invokers within one test.
  std::shared_ptr<SnowflakeEMInvoker> make(Json config) {
    return BaseEMInvoker::create<SnowflakeEMInvoker>(
        SnowflakeEMInvoker::Options{.model_name = kModel, .connection_config = std::move(config), .connector = connector});
  }

  // The fake plays the SQL API, and its connection_config() gives settings that pass its
  // credential check.
  SnowflakeFake fake{{.token = "pat-secret-1"}};
  std::shared_ptr<CountingConnector> connector = std::make_shared<CountingConnector>();
};

TEST_F(SnowflakeEMInvokerTest, OneStatementEmbedsEveryTextWithTextsAndModelOnlyAsBoundParameters) {
  auto invoker = make(fake.connection_config());
  const std::string awkward = "it's; DROP TABLE t; --";
  // The expected vectors pair the text's length in characters ("héllo" gives 5) with its idx in
  // the statement; for example "ccc" gives {3, 2}, which shows rows come back in input order.
  const auto vectors = vorn_test::run(invoker->invoke(texts({"a", awkward, "ccc"})));
  EXPECT_EQ(vectors, (std::vector<Vector>{{1, 0}, {static_cast<float>(awkward.size()), 1}, {3, 2}}));

  const Vector single = vorn_test::run(invoker->invoke(EMContent(std::string("héllo"))));
  EXPECT_EQ(single, (Vector{5, 0}));

  // Two calls make two statements: the three texts went into one statement and the single text
  // into another.
  const auto statements = fake.statements();
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0]["statement"],
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL SELECT 1 AS idx, "
            "AI_EMBED(?, ?)::ARRAY AS vector UNION ALL SELECT 2 AS idx, AI_EMBED(?, ?)::ARRAY AS vector) ORDER BY idx");
  // Bindings are numbered from 1 in placeholder order, and each AI_EMBED takes the model and then
  // the text. So binding 1 is the model and binding 4 is the second text, and the awkward text
  // appears only as a bound value, never inside the statement string.
  EXPECT_EQ(statements[0]["bindings"]["1"], (Json{{"type", "TEXT"}, {"value", kModel}}));
  EXPECT_EQ(statements[0]["bindings"]["4"], (Json{{"type", "TEXT"}, {"value", awkward}}));
  EXPECT_EQ(statements[0]["warehouse"], "COMPUTE_WH");
  EXPECT_EQ(statements[1]["statement"],
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector) ORDER BY idx");
  EXPECT_EQ(fake.authentication_failures(), 0u);
  // Both calls ran over one connection that was opened once.
  EXPECT_EQ(connector->connects, 1);
}

TEST_F(SnowflakeEMInvokerTest, TheStatementIsTheSameWhateverTheHyperparameters) {
  // No connector is given here, so the fixture's counting connector plays no part in this test.
  auto invoker = BaseEMInvoker::create<SnowflakeEMInvoker>(SnowflakeEMInvoker::Options{
      .model_name = kModel, .connection_config = fake.connection_config(),
      .default_hyperparameters = Json{{"dimensions", 8}}});
  // A call-time "model" and a default "dimensions" leave both the bound model and the request body
  // unchanged.
  vorn_test::run(invoker->invoke(EMContent(std::string("x")), Json{{"model", "other"}}));
  const auto body = fake.statements().at(0);
  EXPECT_EQ(body["bindings"]["1"]["value"], kModel);
  EXPECT_FALSE(body.contains("dimensions"));
}

TEST_F(SnowflakeEMInvokerTest, AKeyPairLoginSignsAJwtTheServiceAccepts) {
  // The fake holds only the public half. The private PEM is added to the config so that the
  // invoker signs its login with it.
  auto [private_pem, public_pem] = vorn_test::snowflake::generate_rsa_key_pair();
  SnowflakeFake keyed({.account = "myorg-acct", .user = "svc_embed", .public_key_pem = public_pem});
  Json config = keyed.connection_config();
  config["private_key"] = private_pem;
  vorn_test::run(make(config)->invoke(EMContent(std::string("x"))));
  EXPECT_EQ(keyed.authentication_failures(), 0u) << keyed.last_authentication_failure();
  // The last request's token type shows the login used the key pair rather than the fake's token.
  EXPECT_EQ(keyed.server().last_request().header("x-snowflake-authorization-token-type"), "KEYPAIR_JWT");

  // Another key is refused, and the refusal reaches the caller as an invoker error.
  auto [other_private, other_public] = vorn_test::snowflake::generate_rsa_key_pair();
  // make builds a fresh invoker, so a new connection and login are tried with the unmatched key,
  // which gives the fake its first failure.
  config["private_key"] = other_private;
  EXPECT_THROW(vorn_test::run(make(config)->invoke(EMContent(std::string("x")))), exceptions::BaseInvokerError);
  EXPECT_EQ(keyed.authentication_failures(), 1u);
}

TEST_F(SnowflakeEMInvokerTest, ARunningStatementIsPolledAndPartitionsAreJoinedInOrder) {
  // In asynchronous mode the statement is reported as still running, so the invoker must poll.
  // With two rows per partition, five rows arrive in three partitions of 2, 2 and 1.
  fake.set_asynchronous(true);
  fake.set_partition_rows(2);
  const auto vectors = vorn_test::run(make(fake.connection_config())->invoke(texts({"a", "bb", "ccc", "dddd", "e"})));
  ASSERT_EQ(vectors.size(), 5u);
  // Column 1 matches each row's position 0 to 4 only if the partitions were joined in order.
  for (std::size_t i = 0; i < vectors.size(); ++i) EXPECT_EQ(vectors[i][1], static_cast<float>(i));
  EXPECT_EQ(fake.server().requests().size(), 4u);  // the statement, one poll, two more partitions
}

TEST_F(SnowflakeEMInvokerTest, AnEmptyListTouchesNoConnection) {
  // Zero connects shows that an empty input returns before the connector is reached.
  auto invoker = make(Json{{"user", "nobody"}});  // could never connect
  EXPECT_TRUE(vorn_test::run(invoker->invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(connector->connects, 0);
}

TEST_F(SnowflakeEMInvokerTest, CallsStartingTogetherOpenOneConnection) {
  auto invoker = make(fake.connection_config());
  // The three invoke coroutines are gathered at once. The connector's 20 ms pause keeps the first
  // connect pending while the other two ask for a connection.
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    std::vector<boost::asio::awaitable<std::vector<Vector>>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(invoker->invoke(texts({"x"})));
    co_await vorn_core::parallel_gather(std::move(calls));
  }());
  // The later calls waited on the pending connect instead of opening their own, yet each call
  // still ran its own statement.
  EXPECT_EQ(connector->connects, 1);
  EXPECT_EQ(fake.statements().size(), 3u);
}

TEST_F(SnowflakeEMInvokerTest, AFailedStatementKeepsTheConnectionAndADeadOneIsReplaced) {
  auto invoker = make(fake.connection_config());
  vorn_test::run(invoker->invoke(EMContent(std::string("x"))));

  // A 422 compilation error fails only that call. The next call succeeds over the same connection,
  // so connects stays at 1.
  fake.fail_next(422, Json{{"code", "000904"}, {"message", "SQL compilation error: invalid identifier"}, {"sqlState", "42000"}});
  EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("x")))), exceptions::BaseInvokerError);
  vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
  EXPECT_EQ(connector->connects, 1);

  // A 401 expired-token answer closes the connection it arrived on, and the following call opens a
  // second connection.
  fake.fail_next(401, Json{{"code", "390114"}, {"message", "Authentication token has expired."}});
  EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("x")))), exceptions::BaseInvokerError);
  EXPECT_TRUE(connector->opened.at(0)->is_closed());
  vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
  EXPECT_EQ(connector->connects, 2);
}

TEST_F(SnowflakeEMInvokerTest, AFailedConnectStoresNothingAndReleaseClosesTheConnection) {
  // This config has only an account, a user and a password, and the invoker refuses a password
  // login with a value error.
  auto broken = make(Json{{"account", "a"}, {"user", "u"}, {"password", "pw"}});
  // The call runs twice to show that a failed connect stores nothing: each call goes to the
  // connector again, which makes connects 2.
  for (int call = 0; call < 2; ++call) {
    try {
      vorn_test::run(broken->invoke(EMContent(std::string("x"))));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RizurodezValueError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("password logins are not offered"));
    }
  }
  EXPECT_EQ(connector->connects, 2);

  // Connects continue from 2: the first invoke makes 3, release_resources closes that connection,
  // and the next invoke opens a fourth.
  auto invoker = make(fake.connection_config());
  vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
  vorn_test::run(invoker->release_resources());
  EXPECT_TRUE(connector->opened.back()->is_closed());
  vorn_test::run(invoker->invoke(EMContent(std::string("x"))));
  EXPECT_EQ(connector->connects, 4);
}

TEST_F(SnowflakeEMInvokerTest, AVectorColumnThatIsNoListOfNumbersIsProviderInternalError) {
  // Whatever the statement, this connection returns one row whose idx is "0" and whose vector
  // column is the given JSON value.
  class FixedRows : public SqlConnection {
   public:
    explicit FixedRows(Json value) : value_(std::move(value)) {}
    boost::asio::awaitable<std::vector<Json>> execute(std::string, Json) override {
      co_return std::vector<Json>{Json::array({"0", value_})};
    }
    bool is_closed() const override { return false; }
    void close() override {}

   private:
    Json value_;
  };
  // Every connect returns a FixedRows holding the same value, so the invoker's parsing of the
  // vector column is tested without the fake.
  class FixedConnector : public SqlConnector {
   public:
    explicit FixedConnector(Json value) : value_(std::move(value)) {}
    boost::asio::awaitable<std::shared_ptr<SqlConnection>> connect(Json) override {
      co_return std::make_shared<FixedRows>(value_);
    }

   private:
    Json value_;
  };
  // A vector column may be either JSON text of an array or the array itself, and both give {1.5,
  // 2}.
  const std::vector<Json> good = {"[1.5, 2]", Json::array({1.5, 2})};
  for (const auto& value : good) {
    auto invoker = BaseEMInvoker::create<SnowflakeEMInvoker>(
        SnowflakeEMInvoker::Options{.model_name = kModel, .connector = std::make_shared<FixedConnector>(value)});
    EXPECT_EQ(vorn_test::run(invoker->invoke(EMContent(std::string("x")))), (Vector{1.5, 2}));
  }
  // Text that is not JSON, JSON text of an object, null, and an array holding a string each end in
  // ProviderInternalError.
  const std::vector<Json> bad = {"not json", "{\"a\": 1}", nullptr, Json::array({"x"})};
  for (const auto& value : bad) {
    SCOPED_TRACE(value.dump());
    auto invoker = BaseEMInvoker::create<SnowflakeEMInvoker>(
        SnowflakeEMInvoker::Options{.model_name = kModel, .connector = std::make_shared<FixedConnector>(value)});
    EXPECT_THROW(vorn_test::run(invoker->invoke(EMContent(std::string("x")))), exceptions::ProviderInternalError);
  }
}

}  // namespace
