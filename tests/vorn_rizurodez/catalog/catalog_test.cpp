// The catalog base (build loop, column check, cell readers, named access), the CSV source
// against the reference reader's records, and the prompt builder catalog.

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pystyle/json.hpp"
#include "support/error_message.hpp"
#include "support/google_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/test_data.hpp"
#include "vorn_rizurodez/catalog.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::RizurodezFileNotFoundError;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::exceptions::RizurodezTypeError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using namespace vorn_rizurodez::catalog;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A catalog of texts whose hook records what it was given.
struct Note {
  std::string text;
};
class NoteCatalog : public BaseCatalog<NoteCatalog, Note> {
 public:
  static inline const Objects* seen_objects = nullptr;
  static std::pair<std::string, std::shared_ptr<Note>> _init_component(const CatalogRecord& data, const Objects* objects) {
    seen_objects = objects;
    _validate_columns(data, {"name"}, {"text"});
    auto text = _extract_string_data(data, "text");
    return {data.at("name").get<std::string>(), std::make_shared<Note>(Note{text.is_string() ? text.get<std::string>() : text.dump()})};
  }
};
class HooklessCatalog : public BaseCatalog<HooklessCatalog, Note> {};

TEST(Catalog, LaterRecordsReplaceInPlaceAndNamedAccessReturnsTheObject) {
  Objects objects{{"x", 1}};
  auto catalog = NoteCatalog::from_records(
      {Json{{"name", "a"}, {"text", "first"}}, Json{{"name", "b"}, {"text", "second"}}, Json{{"name", "a"}, {"text", ""}}},
      &objects);
  ASSERT_EQ(catalog.components().size(), 2u);
  EXPECT_EQ(catalog.components().begin()->first, "a");
  EXPECT_EQ(catalog["a"]->text, "");  // the later record wins, even when empty
  EXPECT_EQ(catalog["b"].get(), catalog.components().at("b").get());
  EXPECT_EQ(NoteCatalog::seen_objects, &objects);
  EXPECT_EQ(vorn_test::message_of([&] { (void)catalog["it's"]; }),
            "The catalog has no \"it's\" component. Use a registered component name and retry.");
  EXPECT_THROW((void)catalog["_private"], std::out_of_range);
  EXPECT_TRUE(NoteCatalog::from_records({}).components().empty());
  EXPECT_THROW(HooklessCatalog::from_records({Json{{"name", "a"}}}), RizurodezNotImplementedError);
}

TEST(Catalog, ColumnCheckRefusesMissingAndWarnsAboutExtraColumns) {
  vorn_test::LogCapture logs;
  EXPECT_EQ(vorn_test::message_of([] { _validate_columns(Json{{"note", 1}}, {"name", "system"}, {}); }),
            "Missing required columns: name, system. Add the missing columns to the data and retry.");
  EXPECT_TRUE(logs.messages(LogLevel::WARNING).empty());
  _validate_columns(Json{{"name", nullptr}, {"zeta", 1}, {"alpha", 2}, {"text", 3}}, {"name"}, {"text"});
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "Catalog"), std::vector<std::string>{"Ignoring extra columns: alpha, zeta"});
}

TEST(Catalog, CellReaders) {
  struct Case {
    Json cell;
    Json as_text;
  };
  const std::vector<Case> cases = {
      {nullptr, ""}, {NaN, ""},      {"nan", ""},        {"NaN", "NaN"}, {false, ""}, {0, ""},   {0.0, ""},
      {"", ""},      {"  ", "  "},   {Json::object(), ""}, {7, 7},       {true, true}, {2.5, 2.5}, {Json::array({1}), Json::array({1})},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(pystyle::dumps(_extract_string_data(Json{{"c", entry.cell}}, "c")), pystyle::dumps(entry.as_text))
        << entry.cell.dump();
  }
  EXPECT_EQ(_extract_string_data(Json::object(), "absent"), "");

  EXPECT_EQ(pystyle::dumps(_extract_dict_data(Json{{"c", R"( {"a": 1, "a": 2, "n": NaN} )"}}, "c")), R"({"a": 2, "n": NaN})");
  EXPECT_EQ(_extract_dict_data(Json{{"c", "[1, 2]"}}, "c"), Json::array({1, 2}));  // not checked to be a mapping
  EXPECT_EQ(_extract_dict_data(Json{{"c", "{broken"}}, "c"), Json::object());
  EXPECT_EQ(_extract_dict_data(Json{{"c", NaN}}, "c"), Json::object());
  EXPECT_EQ(_extract_dict_data(Json{{"c", Json{{"k", "v"}}}}, "c"), Json({{"k", "v"}}));
  EXPECT_THROW(_extract_dict_data(Json{{"c", 5}}, "c"), RizurodezTypeError);
  EXPECT_THROW(_extract_dict_data(Json{{"c", Json::array({1})}}, "c"), RizurodezTypeError);
}

TEST(CatalogCsv, RecordsMatchTheReferenceReader) {
  // Each file's records as the reference reader gives them (tests/data/csv/generate_expected.py):
  // quotes in mid-cell, doubled quotes, quoted line breaks, empty cells and blank lines, typed
  // numbers, a byte-order mark, CRLF and CR line ends, blank or repeated header cells.
  for (std::string name : {"quotes", "midcell_quotes", "numeric", "numeric_forms", "header", "blank_cells", "bom_crlf",
                           "cr_only"}) {
    const Json expected = pystyle::loads(vorn_test::read_test_data("csv/" + name + ".json"));
    Json actual = Json::array();
    for (auto& record : read_csv_records(vorn_test::test_data_path("csv/" + name + ".csv"))) {
      actual.push_back(std::move(record));
    }
    EXPECT_EQ(pystyle::dumps(actual), pystyle::dumps(expected)) << name;
  }
}

TEST(CatalogCsv, BadFiles) {
  EXPECT_THROW(read_csv_records("/nonexistent/prompts.csv"), RizurodezFileNotFoundError);
  const auto directory = std::filesystem::temp_directory_path() / "vr_catalog_csv_test";
  std::filesystem::create_directories(directory);
  const auto write = [&](const std::string& file_name, const std::string& text) {
    std::ofstream(directory / file_name) << text;
    return directory / file_name;
  };
  EXPECT_THROW(read_csv_records(write("open.csv", "a,b\n\"1,2\n")), RizurodezValueError);
  EXPECT_THROW(read_csv_records(write("wide.csv", "a,b\n1,2,3\n")), RizurodezValueError);
  EXPECT_TRUE(read_csv_records(write("header_only.csv", "name,system,user,kwargs\n")).empty());
  EXPECT_TRUE(PromptBuilderCatalog::from_csv(directory / "header_only.csv").components().empty());
  std::filesystem::remove_all(directory);
}

TEST(PromptBuilderCatalog, BuildsOneBuilderPerRecord) {
  vorn_test::LogCapture logs;
  auto catalog = PromptBuilderCatalog::from_records({
      Json{{"name", "answer"}, {"system", ""}, {"user", "{query}"}, {"kwargs", ""}},
      Json{{"name", "grounded"},
           {"system", "Answer from {context}."},
           {"user", "{query}"},
           {"kwargs", R"({"key_defaults": {"context": "<default context>"}, "use_jinja": false})"},
           {"note", "extra"}},
      Json{{"name", "broken_settings"}, {"system", "s"}, {"user", NaN}, {"kwargs", "{not json"}},
  });
  ASSERT_EQ(catalog.components().size(), 3u);
  EXPECT_EQ(catalog["answer"]->system_template, "");
  EXPECT_EQ(catalog["answer"]->user_template, "{query}");
  EXPECT_EQ(catalog["grounded"]->key_defaults().at("context"), "<default context>");
  const auto messages = catalog["grounded"]->format(Json{{"query", "Why?"}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(catalog["broken_settings"]->user_template, "");
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "Catalog"), std::vector<std::string>{"Ignoring extra columns: note"});

  // From a CSV file written here: empty cells read as empty, quoted JSON as settings.
  const auto path = std::filesystem::temp_directory_path() / "vr_prompt_builder_catalog.csv";
  std::ofstream(path) << "name,system,user,kwargs\nask,,{query},\n"
                         "jinja,,{% if query %}{query}{% endif %},\"{\"\"use_jinja\"\": true}\"\n";
  auto from_csv = PromptBuilderCatalog::from_csv(path);
  std::filesystem::remove(path);
  EXPECT_EQ(from_csv["ask"]->user_template, "{query}");
  EXPECT_EQ(from_csv["jinja"]->prompt_key_set, std::set<std::string>{"query"});
}

TEST(PromptBuilderCatalog, BadRecordsStopTheBuild) {
  struct Case {
    Json record;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "a"}, {"user", "{q}"}}, "Missing required columns: kwargs, system."},
      {Json{{"name", "a"}, {"system", ""}, {"user", ""}, {"kwargs", ""}}, "At least one of `system_template`"},
      {Json{{"name", "a"}, {"system", "s"}, {"user", ""}, {"kwargs", "[]"}}, "The prompt builder settings must be a mapping"},
      {Json{{"name", "a"}, {"system", "s"}, {"user", ""}, {"kwargs", R"({"user_template": "x"})"}},
       "PromptBuilder() got an unexpected keyword argument 'user_template'"},
  };
  for (const auto& entry : cases) {
    const std::string message = vorn_test::message_of([&] { PromptBuilderCatalog::from_records({entry.record}); });
    EXPECT_TRUE(message.starts_with(entry.message_start)) << message;
  }
}

}  // namespace

namespace {

using vorn_test::FakeReply;

TEST(CatalogGoogleSheets, ReadsTheWorksheetAsTheServiceAccount) {
  vorn_test::GoogleFake google;
  auto account = vorn_test::make_test_service_account(google.token_uri());
  google.set_public_key(account.public_key_pem);
  google.server.on("GET", "/v4/spreadsheets/sheet%2F1",
                   FakeReply::json({{"sheets",
                                     {{{"properties", {{"sheetId", 0}, {"title", "Other"}}}},
                                      {{"properties", {{"sheetId", 7}, {"title", "Team's prompts"}}}}}}}));
  google.server.on("GET", "/v4/spreadsheets/sheet%2F1/values/%27Team%27%27s%20prompts%27",
                   FakeReply::json({{"values",
                                     {{"name", "system", "user", "kwargs"},
                                      {"answer", "", "{query}"},
                                      {"count", "Count {n}", "", R"({"key_defaults": {"n": "1"}})"}}}}));
  const GoogleSheetsSource source{.sheet_id = "sheet/1",
                                  .worksheet_id = "7",
                                  .credential_file_path = account.path,
                                  .endpoints = {.sheets_url = google.base_url(), .token_uri = google.token_uri()}};
  auto catalog = PromptBuilderCatalog::from_gsheets(source);
  ASSERT_EQ(catalog.components().size(), 2u);
  EXPECT_EQ(catalog["answer"]->user_template, "{query}");
  EXPECT_EQ(catalog["count"]->key_defaults().at("n"), "1");

  ASSERT_EQ(google.token_requests().size(), 1u);
  const auto requests = google.server.requests();
  const auto& values_request = requests.back();
  EXPECT_EQ(values_request.query, "valueRenderOption=UNFORMATTED_VALUE");
  EXPECT_TRUE(values_request.header("authorization").value_or("").starts_with("Bearer "));

  // A worksheet id the sheet does not have.
  GoogleSheetsSource missing = source;
  missing.worksheet_id = "3";
  EXPECT_EQ(vorn_test::message_of([&] { PromptBuilderCatalog::from_gsheets(missing); }),
            "The spreadsheet has no worksheet with id '3'. Use the worksheet's numeric id (gid) and retry.");
}

TEST(CatalogGoogleSheets, CredentialsComeFromTheFileOrBothValuesAndNeverShow) {
  const std::string secret_key = "-----BEGIN PRIVATE KEY-----\nDO-NOT-LEAK\n-----END PRIVATE KEY-----\n";
  const auto directory = std::filesystem::temp_directory_path() / "vr_catalog_credentials_test";
  std::filesystem::create_directories(directory);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(directory / name) << text;
    return (directory / name).string();
  };
  const std::string read_failure =
      "Failed to read the credential file. Check that the file exists and contains valid JSON, then retry.";
  const std::string missing_member =
      "The credential file is missing 'client_email' or 'private_key'. Add both fields to the credential file and retry.";
  const std::string authentication =
      "Authentication failed: 'client_email' and 'private_key' are required. Provide both credentials and retry.";
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> email;
    std::optional<std::string> key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(directory / "absent.json").string(), "a@b", secret_key, read_failure},
      {write("array.json", "[1, 2]"), std::nullopt, std::nullopt, read_failure},
      {write("broken.json", "{\"private_key\": \"" + std::string("DO-NOT-LEAK") + "\""), std::nullopt, std::nullopt,
       read_failure},
      // The file decides, even against explicit values.
      {write("no_key.json", R"({"client_email": "a@b", "private_key": ""})"), "x@y", secret_key, missing_member},
      {std::nullopt, "a@b", std::nullopt, authentication},
      {"", std::nullopt, secret_key, authentication},
  };
  for (const auto& entry : cases) {
    const std::string message = vorn_test::message_of([&] { _get_gsheets_credentials(entry.path, entry.email, entry.key); });
    EXPECT_EQ(message, entry.message) << entry.path.value_or("<none>");
    EXPECT_EQ(message.find("DO-NOT-LEAK"), std::string::npos);
  }
  EXPECT_EQ(_get_gsheets_credentials("", "a@b", secret_key), (std::pair<std::string, std::string>{"a@b", secret_key}));
  EXPECT_EQ(_get_gsheets_credentials(write("good.json", R"({"client_email": "f@g", "private_key": "k", "x": 1})"),
                                     "a@b", secret_key),
            (std::pair<std::string, std::string>{"f@g", "k"}));
  std::filesystem::remove_all(directory);
}

}  // namespace
