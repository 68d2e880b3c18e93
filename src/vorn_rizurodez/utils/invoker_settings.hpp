#pragma once
// The retry configuration every invoker family (language, embedding, decision models)
// builds the same way from what its caller gives. The invoker's error translator is added
// by `exceptions::with_invoker_translator`, the client configuration built by
// `schema::build_client_config`.
//
//   vorn_core::RetryConfig retry = build_invoker_retry_config(options.retry_config);  // 30 s by default

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_core/retry_config.hpp"

namespace vorn_rizurodez::utils {

// A retry configuration as callers give it: the record, or a mapping of its fields.
using RetryConfigArg = std::variant<vorn_core::RetryConfig, nlohmann::ordered_json>;
// None: a configuration whose only setting is the package's default invoker timeout
// (30 s); a record: that record; a mapping: validated, so a mapping without "timeout" keeps
// the core layer's default timeout.
vorn_core::RetryConfig build_invoker_retry_config(const std::optional<RetryConfigArg>& retry_config);

}  // namespace vorn_rizurodez::utils
