#pragma once
// The embedding invoker for Snowflake Cortex embedding models: texts only, all texts of a
// call embedded by one SQL statement of `AI_EMBED` row selects, over a connection of a
// SQL connector (by default the SQL REST API v2 one).
//
//   auto invoker = BaseEMInvoker::create<SnowflakeEMInvoker>(SnowflakeEMInvoker::Options{
//       .model_name = "snowflake-arctic-embed-m-v1.5",
//       .connection_config = Json{{"account", "myorg-myaccount"}, {"user", "SVC_EMBED"},
//                                 {"private_key_file", "/run/keys/rsa_key.p8"}, {"warehouse", "COMPUTE_WH"}}});
//   auto vectors = co_await invoker->invoke(std::vector<EMContent>{std::string("a"), std::string("b")});
//
// The texts and the model name reach the statement only as bound parameters. The
// connection is opened by the first call that has a text and kept; calls that start
// together open one between them. A connection found dead (closed, or refused by the
// service) is dropped under the lock, so the next call connects again; a failed statement
// on a live connection keeps it. `release_resources` closes it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_core {
class AsyncMutex;
}
namespace provider_clients::snowflake {
class SqlConnector;
class SqlConnection;
}  // namespace provider_clients::snowflake

namespace vorn_rizurodez::em_invoker {

namespace snowflake {

// The pieces of the statement; "{idx}" and "{unions}" are filled in, each "%s" is a bound parameter.
inline constexpr std::string_view UNION_ALL = " UNION ALL ";
inline constexpr std::string_view AI_EMBED_ROW = "SELECT {idx} AS idx, AI_EMBED(%s, %s)::ARRAY AS vector";
inline constexpr std::string_view AI_EMBED_QUERY = "SELECT idx, vector FROM ({unions}) ORDER BY idx";

}  // namespace snowflake

class SnowflakeEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // The connector's connection settings, handed to it unread.
    Json connection_config = Json::object();
    // Absent: the SQL REST API v2 connector.
    std::shared_ptr<provider_clients::snowflake::SqlConnector> connector;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  explicit SnowflakeEMInvoker(Options options);
  ~SnowflakeEMInvoker() override;

  // Closes the connection; the next call opens a new one.
  boost::asio::awaitable<void> release_resources() override;

  // The statement and its parameters for these texts.
  std::pair<std::string, Json> _build_statement(const std::vector<std::string>& texts) const;

 protected:
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;
  boost::asio::awaitable<std::vector<Vector>> _embed_batch(std::vector<std::string> texts);

 private:
  boost::asio::awaitable<std::shared_ptr<provider_clients::snowflake::SqlConnection>> _get_connection();
  boost::asio::awaitable<void> _drop_connection(std::shared_ptr<provider_clients::snowflake::SqlConnection> dead);

  Json connection_config_;
  std::shared_ptr<provider_clients::snowflake::SqlConnector> connector_;
  std::shared_ptr<provider_clients::snowflake::SqlConnection> connection_;
  std::unique_ptr<vorn_core::AsyncMutex> connection_lock_;
};

}  // namespace vorn_rizurodez::em_invoker
