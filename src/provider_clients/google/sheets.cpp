/*
 * Reads one worksheet of a spreadsheet into records and blocks until it is done. load_gsheets
 * builds a service-account mapping from the email, the key and the token endpoint, makes
 * credentials with the read-only Sheets scope, and runs read_worksheet to completion.
 * read_worksheet gets a bearer token and lists the spreadsheet's worksheet ids and titles to find
 * the title for the numeric id. It then fetches that worksheet's unformatted values by its quoted
 * title. The first row supplies the keys of every later row's object.
 */
#include "provider_clients/google/sheets.hpp"

#include <charconv>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/google/service_account.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace provider_clients::google {

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::RizurodezValueError;

// A worksheet title as an A1 range: quoted, with quotes doubled.
std::string sheet_range(const std::string& title) {
  // Each quote in the title is doubled and the whole title is wrapped in quotes, so the title Q1's
  // data becomes 'Q1''s data'.
  std::string quoted = "'";
  for (char c : title) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// raise_for_status throws on a failing status before the body is parsed, so callers only ever see
// the JSON of a successful reply.
boost::asio::awaitable<Json> get_json(vorn_net::HttpClient& http, std::string url, const std::string& token) {
  vorn_net::Request request{.method = "GET", .url = std::move(url)};
  request.headers.set("Authorization", "Bearer " + token);
  auto response = co_await http.send(std::move(request));
  response.raise_for_status();
  co_return response.json();
}

boost::asio::awaitable<std::vector<Json>> read_worksheet(std::shared_ptr<ServiceAccountCredentials> credentials,
                                                         std::string sheets_url, std::string sheet_id,
                                                         std::string worksheet_id) {
  // The token request and both reads go through this one client, which lives only for this call.
  vorn_net::HttpClient http({.lifecycle = vorn_net::Lifecycle::one_shot});
  const std::string token = co_await credentials->access_token(http);
  // Trailing slashes are trimmed, so a base with or without a final "/" gives the same path, and
  // the sheet id is percent-encoded as a single path segment.
  const std::string spreadsheet =
      std::string(without_trailing_slashes(sheets_url)) + "/v4/spreadsheets/" + encode_path_segment(sheet_id);

  // The worksheet's title, from its numeric id.
  const Json sheets = co_await get_json(http, spreadsheet + "?fields=sheets.properties(sheetId%2Ctitle)", token);
  std::int64_t wanted = -1;
  // The id must parse as a whole integer: "0" and "12" pass, while "12a" and "" fail, because the
  // parse must consume every character.
  auto [end, error] = std::from_chars(worksheet_id.data(), worksheet_id.data() + worksheet_id.size(), wanted);
  const bool is_number = error == std::errc() && end == worksheet_id.data() + worksheet_id.size();
  std::optional<std::string> title;
  if (is_number && sheets.contains("sheets") && sheets["sheets"].is_array()) {
    for (const auto& sheet : sheets["sheets"]) {
      const Json properties = sheet.value("properties", Json::object());
      // A missing "sheetId" reads as null, which never equals the wanted number, so such entries
      // are skipped.
      if (properties.value("sheetId", Json()) == wanted && properties.contains("title") && properties["title"].is_string()) {
        title = properties["title"].get<std::string>();
        break;
      }
    }
  }
  // A non-numeric id and a number that no worksheet has both leave the title empty and end up in
  // this same error.
  if (!title) {
    throw RizurodezValueError("The spreadsheet has no worksheet with id " + pystyle::repr(worksheet_id) +
                              ". Use the worksheet's numeric id (gid) and retry.");
  }

  // With UNFORMATTED_VALUE the cells come back as raw numbers and booleans rather than as display
  // text.
  const Json values = co_await get_json(
      http, spreadsheet + "/values/" + encode_path_segment(sheet_range(*title)) + "?valueRenderOption=UNFORMATTED_VALUE",
      token);
  std::vector<Json> records;
  const Json rows = values.value("values", Json::array());
  // A reply without "values", which is what an empty worksheet gives, or with an empty list,
  // yields no records.
  if (!rows.is_array() || rows.empty()) co_return records;
  const Json& header = rows[0];
  for (std::size_t index = 1; index < rows.size(); ++index) {
    const Json& row = rows[index];
    Json record = Json::object();
    for (std::size_t column = 0; column < header.size(); ++column) {
      // A header cell that is not text uses its JSON form, so the number 2024 becomes the key
      // "2024". When two header cells share a name, the later column overwrites the earlier one.
      // Cells past the header's width are dropped.
      const std::string name = header[column].is_string() ? header[column].get<std::string>() : header[column].dump();
      // Short rows are padded: with the header ["name","age"], the row ["x"] becomes
      // {"name":"x","age":""}.
      record[name] = row.is_array() && column < row.size() ? row[column] : Json("");
    }
    records.push_back(std::move(record));
  }
  co_return records;
}

}  // namespace

std::vector<Json> load_gsheets(const std::string& client_email, const std::string& private_key,
                               const std::string& sheet_id, const std::string& worksheet_id,
                               const SheetsEndpoints& endpoints) {
  const Json info{{"type", "service_account"},
                  {"client_email", client_email},
                  {"private_key", private_key},
                  {"token_uri", endpoints.token_uri}};
  auto credentials = ServiceAccountCredentials::from_info(info, {GOOGLE_SHEETS_READONLY_SCOPE});
  // run_sync blocks the calling thread until the coroutine finishes. The credentials are moved
  // into the coroutine, so they stay alive for the whole call.
  return vorn_core::run_sync(read_worksheet(std::move(credentials), endpoints.sheets_url, sheet_id, worksheet_id));
}

}  // namespace provider_clients::google
