#pragma once
// The client of the ZivuRovo System One decision operation, directly or through the
// OpenRouter routing service (which serves the same operation under its own base URL).
//
//   auto options = ZivuRovoClientOptions::from_client_kwargs(
//       {{"base_url", "https://api.zivurovo.com"}, {"model", "jev-latest"}, {"retry", {{"max_retries", 0}}},
//        {"timeout", 30.0}}, key);
//   AsyncZivuRovoClient client(std::move(options));
//   Json questions = {{"urgent", make_question("noul", "Is it urgent?", nullptr)}};
//   Json response = co_await client.system_one("A ticket", questions, {{"temperature", 0}});
//   response["answers"]["urgent"];      // {"type": "noul", "noul": 0.8}
//
// Wire form (ours: JSON over HTTPS):
//   POST <base_url>/v1/system-one
//   Authorization: Bearer <key>
//   {"model": <model>, "state": <state>, "questions": {<name>: {"type": "noul"|"choice"|"score",
//    "instructions": <content>, "criteria": <mapping, list or null>}}, <request options>...}
//   An "extra_body" option is taken out and its members written at the top level, but for
//   "model", "state" and "questions", which stay the call's own.
//   Reply: {"answers": {<name>: {"type": ..., ...answer fields}}, "usage": {"input_tokens": n,
//   "output_tokens": n}, "provider": <text>, "is_byok": <bool>}; any member may be missing.
//
// `system_one` returns the response record: "answers" and "usage" as sent, "provider" when
// it is a text and "is_byok" when it is a boolean (the typed fields), and
// "raw_http_response" holding the whole reply body. A failing status, a time-out or a broken
// connection is raised as a `RawProviderError` named as the ZivuRovo SDK names it; the key
// appears in no error text. The client retries only when its options give it a retry
// count above 0 ("retry": {"max_retries": n}; provider_clients/common/client_retries.hpp).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/common/client_setup.hpp"
#include "vorn_core/secret.hpp"

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::zivurovo {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view SYSTEM_ONE_PATH = "/v1/system-one";

struct ZivuRovoClientOptions {
  vorn_core::SecretString api_key;
  std::string base_url;
  std::string model;
  // Each connect, read and write step of a request (seconds); the transport's default when absent.
  std::optional<double> timeout;
  // The caller's transport, shared and never closed by this client.
  std::shared_ptr<vorn_net::HttpClient> http_client;
  // How often the client itself sends a request again (0: every retry is the invoker's).
  int max_retries = 0;

  // From an invoker's client arguments ("base_url", "model", "retry", "timeout") and the key.
  // std::invalid_argument for an unknown key, a value of the wrong kind, or a "retry" policy
  // other than {"max_retries": n} with a whole number n of 0 or more.
  static ZivuRovoClientOptions from_client_kwargs(const Json& kwargs, std::string api_key);
};

// A question of the System One call: {"type", "instructions", "criteria"}.
Json make_question(std::string_view type, Json instructions, Json criteria);

class AsyncZivuRovoClient {
 public:
  explicit AsyncZivuRovoClient(ZivuRovoClientOptions options);
  ~AsyncZivuRovoClient();
  AsyncZivuRovoClient(const AsyncZivuRovoClient&) = delete;
  AsyncZivuRovoClient& operator=(const AsyncZivuRovoClient&) = delete;

  // One System One request; `options` are further body members (std::invalid_argument when
  // not an object, when one is "model", "state" or "questions", or when "extra_body" is
  // neither null nor an object).
  boost::asio::awaitable<Json> system_one(Json state, Json questions, Json options);

  // Closes the client's own transport (a caller's transport stays open).
  void close();
  bool is_closed() const noexcept { return is_closed_; }
  const std::string& base_url() const noexcept { return options_.base_url; }

 private:
  ZivuRovoClientOptions options_;
  ClientTransport transport_;
  bool is_closed_ = false;
};

}  // namespace provider_clients::zivurovo
