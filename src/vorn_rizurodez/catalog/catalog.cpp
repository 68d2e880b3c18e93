/*
 * Turns catalog records, which map column names to cell values, into settings, and fetches such
 * records from a Google Sheets worksheet. The cell readers rely on is_empty_cell, so blank-looking
 * cells are read the same way everywhere. Column validation rejects missing required columns but
 * only warns about unknown ones. The Sheets path resolves credentials, from a JSON file or from
 * explicit values, before passing them to the provider client. The detail functions give catalog
 * templates plain entry points for cell text and for the errors they raise.
 */
#include "vorn_rizurodez/catalog/catalog.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pystyle/json.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::catalog {

namespace {

using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;

const vorn_core::Logger& catalog_logger() {
  // Created once, on first use, and shared by every later call.
  static const auto logger = vorn_core::LoggerManager().get_logger("Catalog");
  return *logger;
}

// A cell counts as empty when it is null, NaN, the text "nan", numeric zero, false, an empty text,
// or an empty object or array. So a cell holding 0 or false reads as absent.
bool is_empty_cell(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isnan(number) || number == 0.0;
  }
  if (value.is_number()) return value == 0;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() || text == "nan";
  }
  return value.empty();  // objects and arrays
}

// The set iterates in sorted order, so {"b","a"} is listed as "a, b".
std::string joined(const std::set<std::string, std::less<>>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

// A missing or empty cell becomes the empty text. Any other value is returned as stored, without
// conversion, so a number cell stays a number.
Json _extract_string_data(const CatalogRecord& data, std::string_view key) {
  auto found = data.find(key);
  if (found == data.end() || is_empty_cell(*found)) return Json("");
  return *found;
}

// A cell that already holds a mapping is used directly; otherwise it must be text containing JSON.
// Text that fails to parse gives an empty mapping rather than an error. Text that does parse is
// returned whatever its JSON type.
Json _extract_dict_data(const CatalogRecord& data, std::string_view key) {
  if (auto found = data.find(key); found != data.end() && found->is_object()) return *found;
  const Json cell = _extract_string_data(data, key);
  if (!cell.is_string()) {
    throw RizurodezTypeError("The " + pystyle::repr(key) + " cell must be a JSON text or a mapping, not " +
                             std::string(cell.type_name()) + ". Fix the cell and retry.");
  }
  try {
    return pystyle::loads(cell.get_ref<const std::string&>());
  } catch (const pystyle::JsonDecodeError&) {
    return Json::object();
  }
}

// Required columns are checked first, so a record missing one throws before any warning about
// extra columns. A name in both sets counts as required.
void _validate_columns(const CatalogRecord& data, const std::set<std::string, std::less<>>& required_columns,
                       const std::set<std::string, std::less<>>& optional_columns) {
  std::set<std::string, std::less<>> missing;
  for (const auto& column : required_columns) {
    if (!data.contains(column)) missing.insert(column);
  }
  if (!missing.empty()) {
    throw RizurodezValueError("Missing required columns: " + joined(missing) +
                              ". Add the missing columns to the data and retry.");
  }
  std::set<std::string, std::less<>> extra;
  for (const auto& [column, cell] : data.items()) {
    if (!required_columns.contains(column) && !optional_columns.contains(column)) extra.insert(column);
  }
  if (!extra.empty()) catalog_logger().warning("Ignoring extra columns: " + joined(extra));
}

std::pair<std::string, std::string> _get_gsheets_credentials(const std::optional<std::string>& credential_file_path,
                                                             const std::optional<std::string>& client_email,
                                                             const std::optional<std::string>& private_key) {
  std::optional<std::string> email = client_email;
  std::optional<std::string> key = private_key;
  // A non-empty file path takes precedence. The file's fields replace the explicit client_email
  // and private_key rather than being merged with them.
  if (credential_file_path && !credential_file_path->empty()) {
    Json info;
    try {
      std::ifstream file(*credential_file_path, std::ios::binary);
      if (!file) throw std::runtime_error("the file cannot be opened");
      std::stringstream content;
      content << file.rdbuf();
      info = pystyle::loads(content.str());
      if (!info.is_object()) throw std::runtime_error("the credential file does not hold a JSON object");
    } catch (const std::exception&) {
      // The failure is kept (debug information and cause) for whoever investigates; its text
      // names a position in the file, never the file's contents.
      throw vorn_core::with_cause(
          RizurodezValueError(
              "Failed to read the credential file. Check that the file exists and contains valid JSON, then retry.",
              nullptr, std::current_exception()),
          std::current_exception());
    }
    // A field counts as absent unless it is a non-empty text.
    const auto text_of = [&](const char* field) -> std::optional<std::string> {
      auto found = info.find(field);
      if (found == info.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
      return found->get<std::string>();
    };
    email = text_of("client_email");
    key = text_of("private_key");
    if (!email || !key) {
      throw RizurodezValueError(
          "The credential file is missing 'client_email' or 'private_key'. Add both fields to the credential file and "
          "retry.");
    }
  }
  // With no file path this checks the explicit values, and an empty email or key is refused just
  // like a missing one.
  if (!email || email->empty() || !key || key->empty()) {
    throw RizurodezValueError(
        "Authentication failed: 'client_email' and 'private_key' are required. Provide both credentials and retry.");
  }
  return {std::move(*email), std::move(*key)};
}

std::vector<CatalogRecord> read_gsheets_records(const GoogleSheetsSource& source) {
  // Credential errors are raised before the provider client is called.
  auto [client_email, private_key] =
      _get_gsheets_credentials(source.credential_file_path, source.client_email, source.private_key);
  return provider_clients::google::load_gsheets(client_email, private_key, source.sheet_id, source.worksheet_id,
                                                source.endpoints);
}

namespace detail {

std::string text_of_cell(const Json& cell) {
  // Text cells are returned as written, without the quotes a JSON dump would add. Other values go
  // through pystyle::str_of.
  if (cell.is_string()) return cell.get<std::string>();
  return pystyle::str_of(cell);
}

void raise_missing_component(std::string_view name) {
  // Throws std::out_of_range rather than one of the Rizurodez exception types used elsewhere in
  // this file.
  throw std::out_of_range("The catalog has no " + pystyle::repr(name) +
                          " component. Use a registered component name and retry.");
}

void raise_base_hook_called() { throw exceptions::RizurodezNotImplementedError(); }

}  // namespace detail

}  // namespace vorn_rizurodez::catalog
