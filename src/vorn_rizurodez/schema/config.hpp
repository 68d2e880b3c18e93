#pragma once
// Configuration records that callers hand to invokers and catalogs.
//
//   auto shared = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
//   ThinkingConfig thinking({.effort = "high"});
//   TruncationConfig truncation({.max_length = 512, .truncate_side = TruncateSide::LEFT});
//   AutoUploadConfig uploads({.max_concurrency = 4});
//   PromptSelectionConfig prompts({.provider_prompt_names = {{ModelProvider::OPENAI, "gpt"}}});
//
// Construction validates every field (ValidationError) and the client ownership rule
// (RizurodezValueError). The four plain records are mutable values; ClientConfig is
// immutable and compared and hashed by identity: two invokers share one provider client
// only when given the same ClientConfig instance carrying a ClientManager.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_net {
class HttpClient;
}
namespace vorn_rizurodez::client_management {
class ClientManager;
}

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// The name of a prompt builder: text with surrounding (Unicode) white space removed and
// at least one character left.
using PromptBuilderName = std::string;

// The stored form of a prompt builder name; throws ValidationError naming `record` and
// `field` when nothing is left after stripping.
PromptBuilderName validate_prompt_builder_name(std::string_view name, std::string_view record, std::string_view field);

// Configures automatic file upload.
class AutoUploadConfig {
 public:
  struct Options {
    bool enabled = true;
    std::int64_t max_concurrency = 8;
  };
  AutoUploadConfig() = default;
  // Throws ValidationError when `max_concurrency` is below 1.
  explicit AutoUploadConfig(const Options& options);

  bool enabled = true;               // whether automatic uploads are enabled
  std::int64_t max_concurrency = 8;  // maximum number of simultaneous upload tasks

  bool operator==(const AutoUploadConfig&) const = default;
  std::string to_string() const;
};

// Configures thinking. Reading it from JSON rejects unknown keys.
class ThinkingConfig {
 public:
  struct Options {
    bool enabled = true;
    std::optional<std::string> effort;
    Json kwargs = Json::object();
  };
  ThinkingConfig() = default;
  // Throws ValidationError for an empty `effort` (white space is kept as given) or
  // `kwargs` that is not a mapping.
  explicit ThinkingConfig(Options options);

  bool enabled = true;                 // whether thinking is enabled
  std::optional<std::string> effort;   // portable effort; each invoker checks it for its provider
  Json kwargs = Json::object();        // further thinking options

  bool operator==(const ThinkingConfig&) const = default;
  std::string to_string() const;
};

// Selects named prompt builders for language-model invokers: by exact model id text, then
// by provider, then the default.
class PromptSelectionConfig {
 public:
  struct Options {
    std::map<std::string, PromptBuilderName> model_id_prompt_names;
    std::map<ModelProvider, PromptBuilderName> provider_prompt_names;
    std::optional<PromptBuilderName> default_prompt_name;
  };
  PromptSelectionConfig() = default;
  // Names are stored stripped; a name of white space only throws ValidationError.
  explicit PromptSelectionConfig(Options options);

  std::map<std::string, PromptBuilderName> model_id_prompt_names;  // keys as ModelId::to_string gives them
  std::map<ModelProvider, PromptBuilderName> provider_prompt_names;
  std::optional<PromptBuilderName> default_prompt_name;

  // The name for one invoker, from the first source that has one.
  std::optional<PromptBuilderName> prompt_name_for(std::string_view model_id, ModelProvider provider) const;

  bool operator==(const PromptSelectionConfig&) const = default;
  std::string to_string() const;
};

// Configures text truncation: the longest text an embedding invoker passes on, and which
// end of a longer text it cuts. An absent side means RIGHT (keep the beginning).
class TruncationConfig {
 public:
  struct Options {
    std::int64_t max_length = 0;  // required
    std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
  };
  // Throws ValidationError when `max_length` is below 1 (or was left out).
  explicit TruncationConfig(const Options& options);

  std::int64_t max_length;
  std::optional<TruncateSide> truncate_side;

  bool keeps_end() const noexcept { return truncate_side == TruncateSide::LEFT; }
  bool operator==(const TruncationConfig&) const = default;
  std::string to_string() const;
};

// Configures the provider client of an invoker. Immutable; equal only to itself.
class ClientConfig {
 public:
  struct Options {
    ClientLifecycle lifecycle = ClientLifecycle::EPHEMERAL;
    // Built and owned by the caller (or by `manager` when that is set too).
    std::shared_ptr<vorn_net::HttpClient> http_client;
    std::shared_ptr<client_management::ClientManager> manager;
  };

  ClientConfig() = default;
  // Throws RizurodezValueError when an injected client or manager comes with the
  // ephemeral lifecycle, which would close a client the invoker does not own.
  explicit ClientConfig(Options options);
  static std::shared_ptr<const ClientConfig> create(Options options);

  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  ClientLifecycle lifecycle() const noexcept { return options_.lifecycle; }
  const std::shared_ptr<vorn_net::HttpClient>& http_client() const noexcept { return options_.http_client; }
  const std::shared_ptr<client_management::ClientManager>& manager() const noexcept { return options_.manager; }
  // The fields, for building a separate config from this one.
  const Options& options() const noexcept { return options_; }

  bool operator==(const ClientConfig& other) const noexcept { return this == &other; }
  std::size_t hash() const noexcept { return std::hash<const void*>{}(this); }
  std::string to_string() const;

 private:
  Options options_;
};

std::ostream& operator<<(std::ostream& out, const AutoUploadConfig& config);
std::ostream& operator<<(std::ostream& out, const ThinkingConfig& config);
std::ostream& operator<<(std::ostream& out, const PromptSelectionConfig& config);
std::ostream& operator<<(std::ostream& out, const TruncationConfig& config);
std::ostream& operator<<(std::ostream& out, const ClientConfig& config);

// JSON forms. Reading validates as construction does; ThinkingConfig rejects unknown keys,
// the others drop them. A ClientConfig holds live objects, so only its lifecycle is read
// from JSON (into a new instance).
void to_json(Json& j, const AutoUploadConfig& config);
void from_json(const Json& j, AutoUploadConfig& config);
void to_json(Json& j, const ThinkingConfig& config);
void from_json(const Json& j, ThinkingConfig& config);
void to_json(Json& j, const PromptSelectionConfig& config);
void from_json(const Json& j, PromptSelectionConfig& config);
void to_json(Json& j, const TruncationConfig& config);
TruncationConfig truncation_config_from_json(const Json& j);
std::shared_ptr<const ClientConfig> client_config_from_json(const Json& j);

// A client configuration as invokers take it: the record (shared, compared by identity) or
// a mapping of its fields.
using ClientConfigArg = std::variant<std::shared_ptr<const ClientConfig>, Json>;
// The record an invoker keeps: the given record itself, a mapping read into a new one;
// absent, a null record, null or an empty mapping give a new default record.
std::shared_ptr<const ClientConfig> build_client_config(const std::optional<ClientConfigArg>& value);

}  // namespace vorn_rizurodez::schema

template <>
struct std::hash<vorn_rizurodez::schema::ClientConfig> {
  std::size_t operator()(const vorn_rizurodez::schema::ClientConfig& config) const noexcept { return config.hash(); }
};
