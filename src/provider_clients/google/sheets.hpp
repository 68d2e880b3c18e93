#pragma once
// Reads one worksheet of a spreadsheet through the Sheets interface, as a service account,
// into records: one JSON object per data row, from the first row's headers to the cells.
//
//   auto rows = load_gsheets(client_email, private_key, "1AbC...", "0");   // blocking
//   rows[0]["name"];   // cells as the sheet holds them: text, numbers, booleans
//
// `worksheet_id` is the worksheet's numeric id (the "gid" of its address; "0" is the
// first one made). Cells a row leaves out at its end read as "". Blocking: it runs its own
// event loop, so call it off any event loop thread. The private key never appears in an
// error or a log line.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_clients::google {

inline constexpr const char* GOOGLE_SHEETS_URL = "https://sheets.googleapis.com";
inline constexpr const char* GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr const char* GOOGLE_SHEETS_READONLY_SCOPE = "https://www.googleapis.com/auth/spreadsheets.readonly";

struct SheetsEndpoints {
  std::string sheets_url = GOOGLE_SHEETS_URL;
  std::string token_uri = GOOGLE_TOKEN_URI;
};

// Throws RizurodezValueError for a key that cannot be read or a worksheet id the sheet
// does not have, and the transport's errors (TransportError with the status) when the
// token endpoint or the Sheets interface refuses.
std::vector<nlohmann::ordered_json> load_gsheets(const std::string& client_email, const std::string& private_key,
                                                 const std::string& sheet_id, const std::string& worksheet_id,
                                                 const SheetsEndpoints& endpoints = {});

}  // namespace provider_clients::google
