#include "vorn_core/tool.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/run_coroutine.hpp"
#include "vorn_core/exceptions.hpp"

namespace {

namespace asio = boost::asio;
using vorn_core::Json;

const Json kCitySchema = Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};

TEST(Tool, InvokesPlainAndCoroutineFunctionsWithTheArgumentsMapping) {
  auto plain = vorn_core::Tool::from_function("weather", "Weather of a city", kCitySchema,
                                              [](Json arguments) -> Json { return {{"sky", arguments["city"]}}; });
  auto coroutine = vorn_core::Tool::from_function(
      "echo", std::nullopt, kCitySchema, [](Json arguments) -> asio::awaitable<Json> { co_return arguments; });
  EXPECT_EQ(vorn_test::run(plain.invoke(Json{{"city", "Oslo"}})), (Json{{"sky", "Oslo"}}));
  EXPECT_EQ(vorn_test::run(coroutine.invoke(nullptr)), Json::object());
  EXPECT_EQ(Json(plain).dump(),
            R"({"name":"weather","description":"Weather of a city","input_schema":)" + kCitySchema.dump() + "}");
  EXPECT_EQ(Json(coroutine)["description"], nullptr);
}

TEST(Tool, RefusesArgumentsThatAreNotAMappingAndToolsWithoutFunction) {
  auto tool = vorn_core::Tool::from_function("t", "d", kCitySchema, [](Json) -> Json { return nullptr; });
  EXPECT_THROW(vorn_test::run(tool.invoke(Json::array({1}))), vorn_core::TypeError);
  vorn_core::Tool described_only{.name = "listed", .description = "no body"};
  EXPECT_THROW(vorn_test::run(described_only.invoke(Json::object())), vorn_core::NotImplementedError);
}

TEST(Chunk, KeepsContentAndMetadataAndGetsAFreshId) {
  vorn_core::Chunk first{.content = "Oslo is in Norway", .metadata = Json{{"url", "https://example.org"}}};
  vorn_core::Chunk second{.content = "Oslo is in Norway", .metadata = Json{{"url", "https://example.org"}}};
  EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.content, "Oslo is in Norway");
  EXPECT_EQ(Json(first).at("score"), nullptr);
  EXPECT_EQ(Json(first).get<vorn_core::Chunk>(), first);
}

class Greeter : public vorn_core::Component {
 protected:
  asio::awaitable<Json> main(Json arguments) override { co_return "Hello, " + arguments["name"].get<std::string>(); }
  std::string_view component_name() const override { return "Greeter"; }
};

TEST(Component, RunReachesTheEntryPointAndTheBaseHasNone) {
  Greeter greeter;
  EXPECT_EQ(vorn_test::run(greeter.run(Json{{"name", "Ada"}})), "Hello, Ada");
  EXPECT_EQ(greeter._logger()->name(), "Greeter");
  vorn_core::Component bare;
  EXPECT_THROW(vorn_test::run(bare.run(Json::object())), vorn_core::NotImplementedError);
}

TEST(ContextConfig, RendersTheSelectedFieldsIntoTheTemplate) {
  const Json data = Json{{"filename", "a.pdf"},
                         {"mime_type", "application/pdf"},
                         {"metadata", {{"author", "Ana"}, {"secret", "x"}, {"pages", 3}}}};
  struct Case {
    vorn_core::ContextConfig config;
    std::optional<std::string> expected;
  };
  using Keys = std::vector<std::string>;
  for (const Case& c : std::vector<Case>{
           {{.fields = {"mime_type", "filename"}}, R"({"mime_type": "application/pdf", "filename": "a.pdf"})"},
           {{.fields = {"metadata"}, .metadata_keys = Keys{"author", "pages"}},
            R"({"metadata": {"author": "Ana", "pages": 3}})"},
           {{.fields = {"filename", "metadata"}, .metadata_keys = Keys{}, .template_ = "File {filename}: {metadata_json}"},
            "File a.pdf: {}"},
           {{.fields = {"filename"}, .template_ = "Literal {{braces}}, {unknown} and {filename}"},
            "Literal {braces}, {unknown} and a.pdf"},
           {{.fields = {"missing"}}, "{}"},
           {{.fields = {"filename"}, .template_ = ""}, ""},
           {{.fields = {}}, std::nullopt},
       }) {
    EXPECT_EQ(c.config.render(data), c.expected) << Json(c.config).dump();
  }
}

TEST(ContextConfig, ReadsItsJsonFormAndRejectsWrongKinds) {
  auto config = Json{{"fields", {"filename"}}, {"metadata_keys", nullptr}, {"template", "F: {filename}"}}
                    .get<vorn_core::ContextConfig>();
  EXPECT_EQ(config.render(Json{{"filename", "a.pdf"}}), "F: a.pdf");
  EXPECT_EQ(Json(config).dump(), R"({"fields":["filename"],"metadata_keys":null,"template":"F: {filename}"})");
  for (const Json& bad : {Json{{"fields", "filename"}}, Json{{"metadata_keys", {1}}}, Json{{"template", 3}},
                          Json::array()}) {
    EXPECT_THROW(bad.get<vorn_core::ContextConfig>(), vorn_core::TypeError) << bad.dump();
  }
}

}  // namespace
