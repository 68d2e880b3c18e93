// The records of a CSV file, typed per column the way data-analysis readers type them by
// default, so that catalogs read a spreadsheet export the same wherever it comes from.

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_rizurodez/catalog/catalog.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::catalog {

namespace {

using exceptions::RizurodezFileNotFoundError;
using exceptions::RizurodezValueError;

// Cells that mean "no value".
constexpr std::array<std::string_view, 19> MISSING_VALUE_MARKERS = {
    "",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",  "NA",       "NULL", "NaN",    "None",     "n/a",  "nan",  "null"};

bool is_missing_marker(std::string_view cell) {
  for (std::string_view marker : MISSING_VALUE_MARKERS) {
    if (cell == marker) return true;
  }
  return false;
}

// The rows of a CSV text, read the way data-analysis readers read it by default: commas
// between cells; a double quote opens quoting only as a cell's first character, and inside
// quotes a doubled quote is one quote and commas and line breaks are text. Anywhere else a
// quote is an ordinary character (`Say "hi"` stays as it is), and text after a closing
// quote joins the cell (`"ab"cd` is `abcd`). Lines ending in "\n", "\r\n" or "\r"; lines
// that are empty or hold only blanks and tabs are skipped.
std::vector<std::vector<std::string>> csv_rows(const std::string& text, const std::string& file_name) {
  enum class State { START_FIELD, IN_FIELD, IN_QUOTED_FIELD, QUOTE_IN_QUOTED_FIELD };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  State state = State::START_FIELD;
  bool at_row_start = true;
  std::size_t position = 0;
  if (text.starts_with("\xEF\xBB\xBF")) position = 3;  // a byte-order mark
  const auto end_cell = [&] {
    row.push_back(std::move(cell));
    cell.clear();
    state = State::START_FIELD;
  };
  const auto end_row = [&] {
    end_cell();
    rows.push_back(std::move(row));
    row.clear();
    at_row_start = true;
  };
  // Past the line break at `position` ("\r\n" counts as one).
  const auto skip_line_break = [&] {
    if (text[position] == '\r' && position + 1 < text.size() && text[position + 1] == '\n') ++position;
  };
  for (; position < text.size(); ++position) {
    if (at_row_start) {
      at_row_start = false;
      std::size_t blank_end = text.find_first_not_of(" \t", position);
      if (blank_end == std::string::npos) {  // only blanks up to the end
        at_row_start = true;
        break;
      }
      if (text[blank_end] == '\n' || text[blank_end] == '\r') {
        position = blank_end;
        skip_line_break();
        at_row_start = true;
        continue;
      }
    }
    const char c = text[position];
    const bool line_break = c == '\n' || c == '\r';
    // Outside quotes a comma ends the cell, a line break the row, and anything else is text.
    auto take_unquoted = [&] {
      if (c == ',') {
        end_cell();
      } else if (line_break) {
        skip_line_break();
        end_row();
      } else {
        cell += c;
        state = State::IN_FIELD;
      }
    };
    switch (state) {
      case State::START_FIELD:
        if (c == '"') {
          state = State::IN_QUOTED_FIELD;
        } else {
          take_unquoted();
        }
        break;
      case State::IN_FIELD:
        take_unquoted();
        break;
      case State::IN_QUOTED_FIELD:
        if (c == '"') {
          state = State::QUOTE_IN_QUOTED_FIELD;
        } else {
          cell += c;
        }
        break;
      case State::QUOTE_IN_QUOTED_FIELD:
        if (c == '"') {
          cell += '"';
          state = State::IN_QUOTED_FIELD;
        } else {
          take_unquoted();  // text after a closing quote joins the cell
        }
        break;
    }
  }
  if (state == State::IN_QUOTED_FIELD) {
    throw RizurodezValueError("The CSV file " + pystyle::repr(file_name) +
                              " ends inside a quoted cell. Close the quote and retry.");
  }
  if (!at_row_start) end_row();
  return rows;
}

// A number's text without the blanks and tabs around it, which the readers ignore.
std::string_view without_blanks(std::string_view cell) {
  const std::size_t first = cell.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return cell.substr(first, cell.find_last_not_of(" \t") - first + 1);
}

std::optional<std::int64_t> as_integer(std::string_view cell) {
  std::string_view digits = without_blanks(cell);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::optional<double> as_number(std::string_view cell) {
  std::string trimmed(without_blanks(cell));
  if (trimmed.empty()) return std::nullopt;
  std::string lower;
  for (char c : trimmed) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
    return std::numeric_limits<double>::infinity();
  }
  if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
  std::string_view text = trimmed;
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> as_boolean(std::string_view cell) {
  if (cell == "True" || cell == "TRUE" || cell == "true") return true;
  if (cell == "False" || cell == "FALSE" || cell == "false") return false;
  return std::nullopt;
}

// One column's cells as JSON values, typed by what all its present cells are.
std::vector<Json> typed_column(const std::vector<std::optional<std::string>>& cells) {
  bool all_integers = true, all_numbers = true, all_booleans = true, has_missing = false, has_value = false;
  for (const auto& cell : cells) {
    if (!cell) {
      has_missing = true;
      continue;
    }
    has_value = true;
    if (all_integers && !as_integer(*cell)) all_integers = false;
    if (all_numbers && !as_number(*cell)) all_numbers = false;
    if (all_booleans && !as_boolean(*cell)) all_booleans = false;
  }
  const Json missing = std::numeric_limits<double>::quiet_NaN();
  std::vector<Json> values;
  values.reserve(cells.size());
  for (const auto& cell : cells) {
    if (!cell) {
      values.push_back(missing);
    } else if (!has_value) {
      values.push_back(*cell);
    } else if (all_integers && !has_missing) {
      values.push_back(*as_integer(*cell));
    } else if (all_numbers) {
      values.push_back(*as_number(*cell));
    } else if (all_booleans) {
      values.push_back(*as_boolean(*cell));
    } else {
      values.push_back(*cell);
    }
  }
  return values;
}

// Header names as the readers give them: blanks become "Unnamed: <index>", repeats get a
// numeric suffix.
std::vector<std::string> column_names(const std::vector<std::string>& header) {
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (std::size_t index = 0; index < header.size(); ++index) {
    std::string name = header[index].empty() ? "Unnamed: " + std::to_string(index) : header[index];
    if (auto found = seen.find(name); found != seen.end()) {
      std::string candidate;
      do {
        candidate = name + "." + std::to_string(found->second++);
      } while (seen.contains(candidate));
      seen[candidate] = 1;
      name = candidate;
    } else {
      seen[name] = 1;
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::vector<CatalogRecord> read_csv_records(const std::filesystem::path& csv_path) {
  std::ifstream file(csv_path, std::ios::binary);
  if (!file) {
    throw RizurodezFileNotFoundError("The CSV file " + pystyle::repr(csv_path.string()) +
                                     " cannot be opened. Check the path and retry.");
  }
  std::stringstream content;
  content << file.rdbuf();
  const auto rows = csv_rows(content.str(), csv_path.string());
  if (rows.empty()) {
    throw RizurodezValueError("The CSV file " + pystyle::repr(csv_path.string()) +
                              " has no header line. Add the column names and retry.");
  }
  const std::vector<std::string> names = column_names(rows.front());
  std::vector<std::vector<std::optional<std::string>>> columns(names.size());
  for (std::size_t line = 1; line < rows.size(); ++line) {
    const auto& row = rows[line];
    if (row.size() > names.size()) {
      throw RizurodezValueError("Line " + std::to_string(line + 1) + " of the CSV file " +
                                pystyle::repr(csv_path.string()) + " has " + std::to_string(row.size()) +
                                " cells but the header names " + std::to_string(names.size()) +
                                " columns. Fix the line and retry.");
    }
    for (std::size_t column = 0; column < names.size(); ++column) {
      if (column < row.size() && !is_missing_marker(row[column])) {
        columns[column].push_back(row[column]);
      } else {
        columns[column].push_back(std::nullopt);
      }
    }
  }
  std::vector<CatalogRecord> records(rows.size() - 1, Json::object());
  for (std::size_t column = 0; column < names.size(); ++column) {
    auto values = typed_column(columns[column]);
    for (std::size_t row = 0; row < values.size(); ++row) records[row][names[column]] = std::move(values[row]);
  }
  return records;
}

}  // namespace vorn_rizurodez::catalog
