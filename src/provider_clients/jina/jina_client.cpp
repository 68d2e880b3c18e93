/*
 * A Jina embeddings client built on a RestClient that holds the base URL, a bearer-key header,
 * JSON content and accept headers, the timeout and an optional shared HTTP client. embeddings
 * posts the body to "/embeddings" and hands the reply text to read_vector_body, which looks for
 * both member names. Failures from the transport and from the reply share JINA_RAW_ERROR_NAMES.
 */
#include "provider_clients/jina/jina_client.hpp"

#include <utility>

#include "vorn_rizurodez/exceptions/extractor_strategy/jina_strategy.hpp"

namespace provider_clients::jina {

using vorn_rizurodez::exceptions::extractor_strategy::JINA_RAW_ERROR_NAMES;

JinaClient::JinaClient(JinaClientOptions options)
    : rest_(RestClient::Options{.base_url = std::move(options.base_url),
                                .headers = {{"Authorization", "Bearer " + options.api_key},
                                            {"Content-Type", "application/json"},
                                            {"Accept", "application/json"}},
                                .timeout = options.timeout,
                                .http_client = std::move(options.http_client)},
            JINA_RAW_ERROR_NAMES()) {}

boost::asio::awaitable<VectorReply> JinaClient::embeddings(const nlohmann::ordered_json& body) {
  std::string reply = co_await rest_.post("/embeddings", body);
  co_return read_vector_body(reply, {"embedding", "embeddings"}, JINA_RAW_ERROR_NAMES());
}

}  // namespace provider_clients::jina
