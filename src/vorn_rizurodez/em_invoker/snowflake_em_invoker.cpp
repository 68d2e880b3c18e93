/*
 * Embeds texts through Snowflake with one SQL statement per call. _invoke checks that every item
 * is plain text. _embed_batch builds the statement with _build_statement, runs it on a connection
 * from _get_connection, and turns each row into a vector with vector_of_row. The single shared
 * connection is guarded by an async mutex, which _get_connection, _drop_connection and
 * release_resources each take before they read or replace it.
 */
#include "vorn_rizurodez/em_invoker/snowflake_em_invoker.hpp"

#include <utility>

#include "provider_clients/snowflake/sql_connector.hpp"
#include "vorn_core/async.hpp"
#include "vorn_rizurodez/em_invoker/detail/provider_options.hpp"
#include "vorn_rizurodez/em_invoker/detail/vector_reader.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::em_invoker {

namespace snowflake_em_invoker_detail {

EMInvokerTraits snowflake_traits() {
  EMInvokerTraits traits;
  traits.class_name = "SnowflakeEMInvoker";
  return traits;
}

// Only the first occurrence of field is replaced, and a pattern without it is returned unchanged.
// For example, replaced("a {idx} b", "{idx}", "3") gives "a 3 b".
std::string replaced(std::string_view pattern, std::string_view field, std::string_view value) {
  std::string out(pattern);
  if (const auto at = out.find(field); at != std::string::npos) out.replace(at, field.size(), value);
  return out;
}

// The `vector` column of a row: JSON text or a list of numbers.
Vector vector_of_row(const Json& row, const std::string& class_name) {
  std::optional<Vector> vector;
  // Column 1 holds the vector because the query selects idx first. A non-array row, or one with
  // fewer than two columns, leaves vector empty and raises below.
  if (row.is_array() && row.size() > 1) {
    const Json& value = row[1];
    if (value.is_string()) {
      // With allow_exceptions false, malformed JSON gives a discarded value instead of a parse
      // exception. That value is then reported as the provider error below.
      const Json parsed = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
      if (!parsed.is_discarded()) vector = detail::read_vector(parsed);
    } else {
      vector = detail::read_vector(value);
    }
  }
  if (!vector) {
    throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
        .message = "Failed to get the embedding vector from the provider response. Try again later.",
        .class_name = class_name});
  }
  return std::move(*vector);
}

}  // namespace snowflake_em_invoker_detail

using namespace snowflake_em_invoker_detail;

SnowflakeEMInvoker::SnowflakeEMInvoker(Options options)
    : BaseEMInvoker(vorn_rizurodez::schema::ModelId{.provider = vorn_rizurodez::schema::ModelProvider::SNOWFLAKE,
                                                    .name = options.model_name},
                    snowflake_traits(), detail::base_em_options(options)),
      connection_config_(std::move(options.connection_config)),
      connector_(options.connector ? std::move(options.connector) : provider_clients::snowflake::default_sql_connector()),
      connection_lock_(std::make_unique<vorn_core::AsyncMutex>()) {}

SnowflakeEMInvoker::~SnowflakeEMInvoker() {
  if (connection_) connection_->close();
}

std::pair<std::string, Json> SnowflakeEMInvoker::_build_statement(const std::vector<std::string>& texts) const {
  std::string unions;
  Json parameters = Json::array();
  const std::string model = model_name();
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) unions += snowflake::UNION_ALL;
    // For two texts, unions becomes the idx 0 row, then UNION ALL, then the idx 1 row. Parameters
    // become model, text0, model, text1, matching the two %s of each row in order.
    unions += replaced(snowflake::AI_EMBED_ROW, "{idx}", std::to_string(index));
    parameters.push_back(model);
    parameters.push_back(texts[index]);
  }
  // UNION ALL alone does not guarantee an order, so ORDER BY idx in the outer query makes the rows
  // follow the input order.
  return {replaced(snowflake::AI_EMBED_QUERY, "{unions}", unions), std::move(parameters)};
}

boost::asio::awaitable<std::vector<Vector>> SnowflakeEMInvoker::_invoke(const EMFormattedContent& content,
                                                                        const Json&) {
  std::vector<std::string> texts;
  texts.reserve(content.size());
  for (const auto& item : content) {
    const auto* one = std::get_if<EMContent>(&item);
    // Both a nested list of items and an attachment are refused; only a bare std::string passes.
    const auto* text = one ? std::get_if<std::string>(one) : nullptr;
    if (text == nullptr) {
      throw exceptions::RizurodezTypeError("This model only supports text (str) content. Pass text content and retry.");
    }
    texts.push_back(*text);
  }
  co_return co_await _embed_batch(std::move(texts));
}

boost::asio::awaitable<std::vector<Vector>> SnowflakeEMInvoker::_embed_batch(std::vector<std::string> texts) {
  // An empty batch returns before any connection is opened.
  if (texts.empty()) co_return std::vector<Vector>{};
  auto connection = co_await _get_connection();
  auto [statement, parameters] = _build_statement(texts);
  std::vector<Json> rows;
  std::exception_ptr failure;
  try {
    rows = co_await connection->execute(std::move(statement), std::move(parameters));
  } catch (...) {
    // The exception is only captured here because co_await is not allowed inside a catch handler.
    // Dropping a dead connection has to await the lock.
    failure = std::current_exception();
  }
  if (failure) {
    // A statement that failed on a live connection keeps it; a dead one is dropped.
    if (connection->is_closed()) co_await _drop_connection(connection);
    std::rethrow_exception(failure);
  }
  std::vector<Vector> vectors;
  vectors.reserve(rows.size());
  for (const auto& row : rows) vectors.push_back(vector_of_row(row, class_name()));
  co_return vectors;
}

boost::asio::awaitable<std::shared_ptr<provider_clients::snowflake::SqlConnection>> SnowflakeEMInvoker::_get_connection() {
  auto guard = co_await connection_lock_->lock();
  // A connection that closed between calls is discarded here, so the next call reconnects.
  if (connection_ && connection_->is_closed()) connection_.reset();
  if (!connection_) connection_ = co_await connector_->connect(connection_config_);
  co_return connection_;
}

boost::asio::awaitable<void> SnowflakeEMInvoker::_drop_connection(
    std::shared_ptr<provider_clients::snowflake::SqlConnection> dead) {
  auto guard = co_await connection_lock_->lock();
  // Another call may have replaced it already.
  if (connection_ == dead) connection_.reset();
}

boost::asio::awaitable<void> SnowflakeEMInvoker::release_resources() {
  auto guard = co_await connection_lock_->lock();
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

}  // namespace vorn_rizurodez::em_invoker
