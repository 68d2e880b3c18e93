#pragma once
// The Decisions interface of the OpenAI client (`client.decisions.create`): typed
// questions (predicate, choice, score) about a state, answered with probabilities.
//
//   Json reply = co_await client.decisions.create({{"model", "dm-1"},
//                                                  {"input", messages},
//                                                  {"questions", questions}});
//   // {"answers": [{"name": "urgent", "type": "predicate", "probability": 0.8}, ...],
//   //  "usage": {"input_tokens": 12, "output_tokens": 3, ...}}
//
// Wire form: POST `<base_url>/decisions` with the body as given (JSON), the client's Bearer
// key and headers; the reply is one JSON object. The client never retries; failures are
// raised as the OpenAI library names them, like every other interface of the client.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::openai {

using Json = nlohmann::ordered_json;
struct ClientState;

class Decisions {
 public:
  explicit Decisions(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  // POST /decisions; the reply object. std::invalid_argument when the body is not an object.
  boost::asio::awaitable<Json> create(Json body);

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace provider_clients::openai
