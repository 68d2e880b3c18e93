#pragma once
// The settings every invoker family (language, embedding, decision models) builds the same
// way from what its caller gives: the retry configuration with the invoker's error
// translator at the end, and the client lifecycle configuration.
//
//   vorn_core::RetryConfig retry = build_invoker_retry_config(options.retry_config);  // 30 s by default
//   retry = with_invoker_error_translator(std::move(retry), ModelProvider::OPENAI, "OpenAIDMInvoker");
//   std::shared_ptr<const ClientConfig> client = build_invoker_client_config(options.client_config);

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::schema {
class ClientConfig;
}

namespace vorn_rizurodez::utils {

// A retry configuration as callers give it: the record, or a mapping of its fields.
using RetryConfigArg = std::variant<vorn_core::RetryConfig, nlohmann::ordered_json>;
// A client configuration as callers give it: the record (shared, compared by identity) or
// a mapping of its fields.
using ClientConfigArg = std::variant<std::shared_ptr<const schema::ClientConfig>, nlohmann::ordered_json>;

// None: a configuration whose only setting is the package's default invoker timeout
// (30 s); a record: that record; a mapping: validated, so a mapping without "timeout" keeps
// the core layer's default timeout.
vorn_core::RetryConfig build_invoker_retry_config(const std::optional<RetryConfigArg>& retry_config);

// `config` with the invoker's `InvokerErrorTranslator` appended to its translators. A
// timed-out attempt is left as the core layer's timeout; everything else goes through the
// translator. `config` is a value, so the caller's record is never changed.
vorn_core::RetryConfig with_invoker_error_translator(vorn_core::RetryConfig config, schema::ModelProvider provider,
                                                     const std::string& class_name);

// The record as given, a mapping validated into a new record, or the default record
// (ephemeral clients) for none, a null or an empty mapping.
std::shared_ptr<const schema::ClientConfig> build_invoker_client_config(const std::optional<ClientConfigArg>& client_config);

}  // namespace vorn_rizurodez::utils
