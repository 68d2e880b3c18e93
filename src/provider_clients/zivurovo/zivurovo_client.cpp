/*
 * Builds ZivuRovo client options from an invoker's keyword arguments and sends one System One
 * request per `system_one` call. `from_client_kwargs` checks each argument and fills a
 * `ZivuRovoClientOptions`. `system_one` builds the JSON body from those options and the call's own
 * arguments, sends it over the client's transport and retries only as often as `max_retries`
 * allows. It then narrows the reply into the response record. `close` and the destructor both
 * close the transport through `close_own`.
 */
#include "provider_clients/zivurovo/zivurovo_client.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/client_retries.hpp"
#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/zivurovo_strategy.hpp"

namespace provider_clients::zivurovo {

namespace {

using vorn_rizurodez::exceptions::extractor_strategy::ZIVUROVO_RAW_ERROR_NAMES;

// The returned reference points into `value`, so callers copy it at once, while the arguments are
// still alive.
const std::string& zivurovo_text_option(const Json& value, std::string_view key) {
  if (!value.is_string()) throw std::invalid_argument("ZivuRovo client option '" + std::string(key) + "' must be a text");
  return value.get_ref<const std::string&>();
}

}  // namespace

ZivuRovoClientOptions ZivuRovoClientOptions::from_client_kwargs(const Json& kwargs, std::string api_key) {
  ZivuRovoClientOptions options{.api_key = vorn_core::SecretString(std::move(api_key))};
  // Null arguments give the key alone, with every other option at its default.
  if (kwargs.is_null()) return options;
  if (!kwargs.is_object()) throw std::invalid_argument("ZivuRovo client options must be an object");
  const provider_clients::ClientOptionReader reader("ZivuRovo");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "base_url") {
      options.base_url = zivurovo_text_option(value, key);
    } else if (key == "model") {
      options.model = zivurovo_text_option(value, key);
    } else if (key == "timeout") {
      options.timeout = reader.positive_number(value, key);
    } else if (key == "retry") {
      // The retry policy: how often the client itself sends a request again.
      const bool policy = value.is_object() && value.size() == 1 && value.contains("max_retries") &&
                          value["max_retries"].is_number_integer() &&
                          (value["max_retries"].is_number_unsigned() || value["max_retries"].get<std::int64_t>() >= 0);
      if (!policy) {
        throw std::invalid_argument(
            "ZivuRovo client option 'retry' must be {\"max_retries\": n} with a whole number n of 0 or more");
      }
      options.max_retries = reader.retry_count(value["max_retries"], "max_retries");
    } else {
      reader.unknown(key);
    }
  }
  // Checked only after the loop, so the arguments as a whole must supply a non-empty base URL; an
  // object without "base_url" fails here.
  if (options.base_url.empty()) throw std::invalid_argument("ZivuRovo client option 'base_url' must not be empty");
  return options;
}

Json make_question(std::string_view type, Json instructions, Json criteria) {
  return Json{{"type", type}, {"instructions", std::move(instructions)}, {"criteria", std::move(criteria)}};
}

// `transport_` is built from `options_.http_client` after the move, which works only because
// `options_` is declared before `transport_` in the class.
AsyncZivuRovoClient::AsyncZivuRovoClient(ZivuRovoClientOptions options)
    : options_(std::move(options)), transport_(options_.http_client) {}

AsyncZivuRovoClient::~AsyncZivuRovoClient() {
  transport_.close_own();
}

void AsyncZivuRovoClient::close() {
  is_closed_ = true;
  transport_.close_own();
}

boost::asio::awaitable<Json> AsyncZivuRovoClient::system_one(Json state, Json questions, Json options) {
  if (is_closed_) throw std::logic_error("the ZivuRovo client is closed");
  if (!options.is_null() && !options.is_object()) throw std::invalid_argument("System One options must be an object");
  // The body is an ordered object, so "model", "state" and "questions" come first and the options
  // follow in their own order.
  Json body = Json::object();
  body["model"] = options_.model;
  body["state"] = std::move(state);
  body["questions"] = std::move(questions);
  if (options.is_object()) {
    for (auto& [key, value] : options.items()) {
      if (key == "model" || key == "state" || key == "questions") {
        throw std::invalid_argument("system_one() got multiple values for keyword argument '" + key + "'");
      }
      if (key == "extra_body") {
        if (value.is_null()) continue;
        if (!value.is_object()) throw std::invalid_argument("System One option 'extra_body' must be an object");
        for (auto& [extra_key, extra_value] : value.items()) {
          // The body's own fields are the call's; an extra entry never replaces them.
          if (extra_key == "model" || extra_key == "state" || extra_key == "questions") continue;
          body[extra_key] = extra_value;
        }
        continue;
      }
      // Options and "extra_body" members write into the same body in iteration order, so a later
      // entry wins: {"extra_body": {"temperature": 1}, "temperature": 0} sends 0.
      body[key] = value;
    }
  }
  auto request = vorn_net::Request::json("POST", std::string(without_trailing_slashes(options_.base_url)) +
                                                     std::string(SYSTEM_ONE_PATH), body);
  request.headers.set("Accept", "application/json");
  request.headers.set("Authorization", "Bearer " + options_.api_key.get_secret_value());
  if (options_.timeout) {
    request.timeouts = provider_clients::each_step_timeouts(*options_.timeout);
  }
  vorn_net::Response response;
  // `retry` counts the attempts that failed; with `max_retries` 2 at most three sends happen, and
  // with 0 the first failure is raised.
  for (int retry = 0;; ++retry) {
    const bool may_retry = retry < options_.max_retries;
    bool connection_failed = false;
    try {
      response = co_await transport_->send(request);
    } catch (const vorn_net::TransportError& error) {
      if (!may_retry || !provider_clients::is_retryable_transport_failure(error)) {
        raise_transport_error(ZIVUROVO_RAW_ERROR_NAMES(), error);
      }
      // The pause is taken outside the handler, because `co_await` is not allowed inside a catch
      // block.
      connection_failed = true;
    }
    if (connection_failed) {
      co_await provider_clients::pause_before_retry(retry, nullptr);
      continue;
    }
    if (response.is_success()) break;
    if (!may_retry || !provider_clients::is_retryable_reply(response)) {
      raise_status_error(ZIVUROVO_RAW_ERROR_NAMES(), response.status, response.headers, response.body);
    }
    // A retried reply passes its headers to the pause; a connection failure passes none.
    co_await provider_clients::pause_before_retry(retry, &response.headers);
  }
  // Parsing without exceptions turns a malformed body into a discarded value, which is reported as
  // a connection error below.
  Json reply = Json::parse(response.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    raise_connection_error(ZIVUROVO_RAW_ERROR_NAMES(), "The reply is not a JSON object.");
  }
  Json record = Json::object();
  if (auto answers = reply.find("answers"); answers != reply.end()) record["answers"] = *answers;
  if (auto usage = reply.find("usage"); usage != reply.end()) record["usage"] = *usage;
  if (auto provider = reply.find("provider"); provider != reply.end() && provider->is_string()) {
    record["provider"] = *provider;
  }
  if (auto is_byok = reply.find("is_byok"); is_byok != reply.end() && is_byok->is_boolean()) {
    record["is_byok"] = *is_byok;
  }
  // Moved in last, after the typed fields have been copied out of `reply`.
  record["raw_http_response"] = std::move(reply);
  co_return record;
}

}  // namespace provider_clients::zivurovo
