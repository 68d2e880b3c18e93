/*
 * Builds the Portkey gateway client as a thin layer over the OpenAI client. `from_client_kwargs`
 * checks the invoker's arguments into `PortkeyClientOptions`, and `openai_options` turns those
 * options into OpenAI client options whose default headers carry the routing settings.
 * `AsyncPortkey` owns the resulting `AsyncOpenAI`, exposes its `chat` member by reference, and
 * forwards `base_url`, `close` and `is_closed` to it, so request sending and error naming are the
 * OpenAI client's.
 */
#include "provider_clients/portkey/async_portkey.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "provider_clients/common/client_setup.hpp"
#include "provider_clients/openai/async_openai.hpp"

namespace provider_clients::portkey {

namespace portkey_client_detail {

// Shared by every text option: null means absent, and any value that is not a string throws with
// the option's name in the message.
std::optional<std::string> optional_text(const Json& value, const std::string& key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw std::invalid_argument("Portkey client option '" + key + "' must be a string");
  return value.get<std::string>();
}

openai::OpenAIClientOptions openai_options(PortkeyClientOptions options) {
  openai::OpenAIClientOptions openai;
  openai.base_url = options.base_url;
  // The gateway key is a header of its own; the OpenAI client's Bearer key stays unset so
  // that only the provider's key, when given, fills Authorization.
  openai.api_key = std::nullopt;
  // Milliseconds become the OpenAI client's seconds: a request_timeout of 30000 gives 30.0.
  if (options.request_timeout_ms) openai.timeout = *options.request_timeout_ms / 1000.0;
  // An explicit api_key wins. Otherwise the result can still be empty, and then no
  // x-portkey-api-key header is sent.
  std::optional<std::string> api_key =
      key_or_environment(std::move(options.api_key), options.base_url, PORTKEY_DEFAULT_BASE_URL, "PORTKEY_API_KEY");
  if (api_key) openai.default_headers.set("x-portkey-api-key", *api_key);
  if (options.config) openai.default_headers.set("x-portkey-config", *options.config);
  if (options.provider) openai.default_headers.set("x-portkey-provider", *options.provider);
  if (options.custom_host) openai.default_headers.set("x-portkey-custom-host", *options.custom_host);
  // Three states: absent sends no header, false sends "false", true sends "true".
  if (options.strict_open_ai_compliance) {
    openai.default_headers.set("x-portkey-strict-open-ai-compliance", *options.strict_open_ai_compliance ? "true" : "false");
  }
  if (options.authorization) {
    const std::string& key = *options.authorization;
    // rfind at position 0 tests only the prefix: "abc" is sent as "Bearer abc", and "Bearer abc"
    // is sent unchanged.
    openai.default_headers.set("Authorization", key.rfind("Bearer ", 0) == 0 ? key : "Bearer " + key);
  }
  // The caller's default headers are set after all routing headers.
  for (const auto& [name, value] : options.default_headers) openai.default_headers.set(name, value);
  openai.http_client = std::move(options.http_client);
  return openai;
}

}  // namespace portkey_client_detail

PortkeyClientOptions PortkeyClientOptions::from_client_kwargs(const Json& kwargs) {
  using portkey_client_detail::optional_text;
  // The kind is checked before the null test, so a list or a number is refused while null yields
  // default options.
  if (!kwargs.is_object() && !kwargs.is_null()) throw std::invalid_argument("Portkey client options must be an object");
  PortkeyClientOptions options;
  if (kwargs.is_null()) return options;
  const provider_clients::ClientOptionReader reader("Portkey");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "api_key") {
      options.api_key = optional_text(value, key);
    } else if (key == "base_url") {
      // A null base_url keeps the gateway default instead of emptying the address. A null in the
      // other text options becomes nullopt.
      if (auto url = optional_text(value, key)) options.base_url = std::move(*url);
    } else if (key == "config") {
      options.config = optional_text(value, key);
    } else if (key == "provider") {
      options.provider = optional_text(value, key);
    } else if (key == "custom_host") {
      options.custom_host = optional_text(value, key);
    } else if (key == "Authorization") {
      options.authorization = optional_text(value, key);
    } else if (key == "request_timeout") {
      // The unit "milliseconds" goes to the shared reader. The number is stored as given and
      // converted to seconds in openai_options.
      options.request_timeout_ms = reader.positive_number(value, key, "milliseconds");
    } else if (key == "max_retries") {
      // Only validated and never stored, because the client has no retry setting to fill.
      reader.no_retries(value);
    } else if (key == "strict_open_ai_compliance") {
      // A null value leaves the option unset, so no compliance header is sent.
      if (value.is_null()) continue;
      if (!value.is_boolean()) {
        throw std::invalid_argument("Portkey client option 'strict_open_ai_compliance' must be a boolean");
      }
      options.strict_open_ai_compliance = value.get<bool>();
    } else if (key == "default_headers") {
      if (value.is_null()) continue;
      if (!value.is_object()) throw std::invalid_argument("Portkey client option 'default_headers' must be an object");
      for (const auto& [name, header] : value.items()) {
        if (!header.is_string()) throw std::invalid_argument("Portkey client header '" + name + "' must be a string");
        options.default_headers.set(name, header.get<std::string>());
      }
    } else {
      reader.unknown(key);
    }
  }
  return options;
}

// `chat` binds to a member of the heap-allocated AsyncOpenAI. `openai_` is declared before `chat`,
// so it exists when the reference is taken, and the reference lasts as long as `openai_`.
AsyncPortkey::AsyncPortkey(PortkeyClientOptions options)
    : openai_(std::make_unique<openai::AsyncOpenAI>(portkey_client_detail::openai_options(std::move(options)))),
      chat(openai_->chat) {}

// Defined here, where AsyncOpenAI is a complete type, so the unique_ptr can delete it.
AsyncPortkey::~AsyncPortkey() = default;

const std::string& AsyncPortkey::base_url() const noexcept { return openai_->base_url(); }
void AsyncPortkey::close() { openai_->close(); }
bool AsyncPortkey::is_closed() const noexcept { return openai_->is_closed(); }

}  // namespace provider_clients::portkey
