/*
 * Checks that a decisions request body is a JSON object, then posts it to /decisions through the
 * shared `post_json` and returns the reply.
 */
#include "provider_clients/openai/decisions.hpp"

#include <stdexcept>

#include "provider_clients/openai/client_state.hpp"

namespace provider_clients::openai {

boost::asio::awaitable<Json> Decisions::create(Json body) {
  if (!body.is_object()) throw std::invalid_argument("an OpenAI decisions request body must be a JSON object");
  co_return co_await state_->post_json("/decisions", body);
}

}  // namespace provider_clients::openai
