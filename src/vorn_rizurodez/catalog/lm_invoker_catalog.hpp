#pragma once
// Named language-model invokers loaded at once, one per record, built by `build_lm_invoker`.
//
//   auto invokers = LMInvokerCatalog::from_records({Json{
//       {"name", "answer_question"}, {"model_id", "openai/${MODEL_NAME}"},
//       {"credentials", "env:OPENAI_API_KEY"}, {"config", R"({"retry_config": {"max_retries": 2}})"},
//       {"user_template", "{query}"}}});
//   auto invoker = invokers["answer_question"];                     // with its prompt builder
//   invokers.apply_prompt_selection(prompts, Json{{"default_prompt_name", "fallback"}});
//
// Columns: "name", "model_id" (with "${VAR}" placeholders taken from the environment),
// "credentials" ("env:VAR", "raw:<value>", a bare variable name with a warning, or a JSON
// object of such values), "config" (a JSON object of the invoker's settings, where "obj:<key>"
// values name the caller's objects); optionally an inline prompt ("system_template",
// "user_template", "prompt_builder_kwargs") or "prompt_builder_name", attached later by
// `apply_prompt_selection`. No credential value or environment value ever reaches a
// message or a log line.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn_rizurodez/catalog/catalog.hpp"
#include "vorn_rizurodez/catalog/prompt_builder_catalog.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace vorn_rizurodez::catalog {

inline const std::set<std::string, std::less<>> LM_INVOKER_REQUIRED_COLUMNS = {"name", "model_id", "credentials",
                                                                              "config"};
inline const std::set<std::string, std::less<>> LM_INVOKER_OPTIONAL_COLUMNS = {
    "system_template", "user_template", "prompt_builder_kwargs", "prompt_builder_name"};
inline constexpr std::string_view MODEL_ID_ENV_VAR_REGEX_PATTERN = R"(\$\{(.*?)\})";

// Defines the supported keyword prefixes.
struct KeywordPrefix {
  static constexpr std::string_view ENV = "env:";
  static constexpr std::string_view RAW = "raw:";
  static constexpr std::string_view OBJECT = "obj:";
};

// The configuration settings whose JSON objects are typed records (the invoker reads their
// JSON form when it binds the setting).
inline constexpr std::array<std::string_view, 4> CONFIG_SCHEMA_MAP = {"client_config", "content_policy",
                                                                      "retry_config", "thinking"};

class LMInvokerCatalog : public BaseCatalog<LMInvokerCatalog, lm_invoker::BaseLMInvoker> {
 public:
  using PromptBuilderNames = nlohmann::ordered_map<std::string, std::string>;

  // The prompt builder named by each invoker's record, for `apply_prompt_selection`.
  const PromptBuilderNames& prompt_builder_names() const { return prompt_builder_names_; }

  // Gives every invoker without a prompt builder the one chosen for it: its record's name,
  // else the name for its exact model id, its provider, else the default. Every wanted name
  // is checked first (RizurodezValueError "Missing prompt builder names: ['a', 'b']. ..."),
  // so a failure attaches nothing. `prompt_selection`: the rules, their JSON form, or none.
  LMInvokerCatalog& apply_prompt_selection(
      const PromptBuilderCatalog& prompt_builder_catalog,
      const std::variant<std::monostate, schema::PromptSelectionConfig, Json>& prompt_selection = {});

  static LMInvokerCatalog _build_catalog(const std::vector<CatalogRecord>& data_list, const Objects* objects = nullptr);
  static std::pair<std::string, std::shared_ptr<lm_invoker::BaseLMInvoker>> _init_component(
      const CatalogRecord& data, const Objects* objects = nullptr);

  // The cell loaders, shared with the request processor catalog.
  static std::string _load_model_id(const CatalogRecord& data);
  static utils::Credentials _load_credentials(const CatalogRecord& data);
  static utils::InvokerConfig _load_config(const CatalogRecord& data, const Objects* objects = nullptr);
  static std::string _resolve_credential_value(const std::string& raw_value);
  static void _validate_env_vars(const std::vector<std::string>& env_var_keys);

 private:
  PromptBuilderNames prompt_builder_names_;
};

}  // namespace vorn_rizurodez::catalog
