#pragma once
// The base of the catalogs: a named set of ready-built components of one type (prompt
// builders, language-model invokers, request processors), made in one go from records,
// one record per component and one column per setting, and read back by name.
//
//   auto prompts = PromptBuilderCatalog::from_csv("prompts.csv");
//   auto builder = prompts["answer_question"];          // std::shared_ptr<PromptBuilder>
//   auto same = PromptBuilderCatalog::from_records({Json{{"name", "a"}, {"system", ""},
//                                                        {"user", "{query}"}, {"kwargs", ""}}});
//
// A concrete catalog derives from `BaseCatalog<Itself, Component>` and supplies
// `static std::pair<std::string, std::shared_ptr<Component>> _init_component(const CatalogRecord&, const Objects*)`,
// which checks the record's columns and reads its cells with the helpers below. The build
// stops at the first record that fails; a later record under a repeated name replaces the
// earlier component in its place.

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider_clients/google/sheets.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::catalog {

using Json = nlohmann::ordered_json;

// One record: a JSON object from column name to cell (text, number, boolean, null, and in
// records given directly also objects and arrays). An empty CSV cell is a NaN number.
using CatalogRecord = Json;

// Objects the caller registers for "obj:" cells, by name.
using Objects = std::map<std::string, utils::KwargValue, std::less<>>;

// A cell read as text: "" for an absent, null, NaN, "nan", false, zero or empty cell; the
// cell itself, unconverted, otherwise.
Json _extract_string_data(const CatalogRecord& data, std::string_view key);

// A cell read as a mapping: a copy of an object cell, else the JSON document its text holds
// (whatever kind it is; NaN and Infinity accepted), else an empty object for empty or
// malformed text. A cell that is neither text nor empty (a number, true, an array) is a
// RizurodezTypeError.
Json _extract_dict_data(const CatalogRecord& data, std::string_view key);

// Refuses a record without every required column (RizurodezValueError "Missing required
// columns: a, b. Add the missing columns to the data and retry."); warns on the "Catalog"
// logger about the columns that are neither required nor optional.
void _validate_columns(const CatalogRecord& data, const std::set<std::string, std::less<>>& required_columns,
                       const std::set<std::string, std::less<>>& optional_columns = {});

// The records of a CSV file: the first line names the columns, one record per data line in
// file order. Empty cells and the usual missing-value markers ("NA", "null", "nan", ...) are
// NaN; a column whose cells are all integers gives integers, all numbers floating-point
// numbers, all "True"/"False" booleans; other columns give text. Blank header cells are named
// "Unnamed: <index>", a repeated name gets ".1", ".2", ... Throws RizurodezFileNotFoundError
// for a missing file and RizurodezValueError for a malformed one (an unterminated quote, a
// line with more cells than the header).
std::vector<CatalogRecord> read_csv_records(const std::filesystem::path& csv_path);

// Where a catalog's worksheet is and who reads it: a service-account key file (which then
// decides alone) or the account's e-mail and private key.
struct GoogleSheetsSource {
  std::string sheet_id;
  std::string worksheet_id = "0";
  std::optional<std::string> credential_file_path;
  std::optional<std::string> client_email;
  std::optional<std::string> private_key;
  provider_clients::google::SheetsEndpoints endpoints;  // the public endpoints unless a test moves them
};

// The service account's e-mail and private key: from the key file when a path is given,
// else the two values. RizurodezValueError "Failed to read the credential file. ..." (the
// failure as its cause), "The credential file is missing 'client_email' or 'private_key'.
// ..." or "Authentication failed: 'client_email' and 'private_key' are required. ...";
// never the key itself.
std::pair<std::string, std::string> _get_gsheets_credentials(const std::optional<std::string>& credential_file_path,
                                                             const std::optional<std::string>& client_email,
                                                             const std::optional<std::string>& private_key);

// The worksheet's records (`provider_clients::google::load_gsheets`) after the credentials
// check; nothing is fetched when it fails.
std::vector<CatalogRecord> read_gsheets_records(const GoogleSheetsSource& source);

namespace detail {
// A text cell's value as text: text as it is, a number or boolean in its text form.
std::string text_of_cell(const Json& cell);
[[noreturn]] void raise_missing_component(std::string_view name);
[[noreturn]] void raise_base_hook_called();
}  // namespace detail

template <class Derived, class Component>
class BaseCatalog {
 public:
  using Components = nlohmann::ordered_map<std::string, std::shared_ptr<Component>>;

  // The catalog of these records, as given.
  static Derived from_records(const std::vector<CatalogRecord>& records, const Objects* objects = nullptr) {
    return Derived::_build_catalog(records, objects);
  }

  // The catalog of a CSV file's records (`read_csv_records`).
  static Derived from_csv(const std::filesystem::path& csv_path, const Objects* objects = nullptr) {
    return Derived::_build_catalog(read_csv_records(csv_path), objects);
  }

  // The catalog of a worksheet's records (`read_gsheets_records`).
  static Derived from_gsheets(const GoogleSheetsSource& source, const Objects* objects = nullptr) {
    return Derived::_build_catalog(read_gsheets_records(source), objects);
  }

  // The components by name, in the order their names first appeared.
  const Components& components() const { return components_; }

  // The component registered under `name` (the object itself). Throws std::out_of_range
  // "The catalog has no '<name>' component. Use a registered component name and retry."
  const std::shared_ptr<Component>& operator[](std::string_view name) const {
    auto found = components_.find(std::string(name));
    if (found == components_.end()) detail::raise_missing_component(name);
    return found->second;
  }

  // Turns each record into a named component through the catalog's hook, in order.
  static Derived _build_catalog(const std::vector<CatalogRecord>& data_list, const Objects* objects = nullptr) {
    Components components;
    for (const CatalogRecord& data : data_list) {
      auto [name, component] = Derived::_init_component(data, objects);
      components[std::move(name)] = std::move(component);
    }
    Derived catalog;
    catalog.components_ = std::move(components);
    return catalog;
  }

  // Every catalog supplies its own.
  static std::pair<std::string, std::shared_ptr<Component>> _init_component(const CatalogRecord&, const Objects*) {
    detail::raise_base_hook_called();
  }

 protected:
  Components components_;
};

}  // namespace vorn_rizurodez::catalog
