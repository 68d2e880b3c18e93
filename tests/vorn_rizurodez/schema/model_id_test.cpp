#include <gtest/gtest.h>

#include <sstream>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"

namespace vorn_rizurodez::schema {
namespace {

using exceptions::RizurodezValueError;
using std::nullopt;

struct ParseCase {
  std::string id;
  ModelProvider provider;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::string log;
};

TEST(ModelId, ParsesTheRestPerProvider) {
  const ParseCase cases[] = {
      {"openai/gpt-5-nano", ModelProvider::OPENAI, nullopt, "gpt-5-nano", "openai/gpt-5-nano"},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider::BEDROCK, nullopt,
       "us.anthropic.claude-sonnet-4-20250514-v1:0", "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"huggingface/sentence-transformers/all-MiniLM-L6-v2", ModelProvider::HUGGINGFACE, nullopt,
       "sentence-transformers/all-MiniLM-L6-v2", "huggingface/sentence-transformers/all-MiniLM-L6-v2"},
      {"litellm/openai/gpt-4o-mini", ModelProvider::LITELLM, nullopt, "openai/gpt-4o-mini", "litellm/openai/gpt-4o-mini"},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", ModelProvider::LANGCHAIN, "langchain_openai.ChatOpenAI",
       "gpt-4o-mini", "langchain/gpt-4o-mini"},
      {"langchain/:gpt", ModelProvider::LANGCHAIN, "", "gpt", "langchain/gpt"},
      {"datasaur/https://deploy.example.com/api/v1/abc", ModelProvider::DATASAUR, "https://deploy.example.com/api/v1/abc",
       nullopt, "datasaur"},
      {"datasaur/", ModelProvider::DATASAUR, "", nullopt, "datasaur"},
      {"anthropic/", ModelProvider::ANTHROPIC, nullopt, "", "anthropic"},
      {"openai/", ModelProvider::OPENAI, nullopt, "", "openai"},
      {"azure-openai/https://res.openai.azure.com/openai/v1:my-deployment", ModelProvider::AZURE_OPENAI,
       "https://res.openai.azure.com/openai/v1", "my-deployment", "azure-openai/my-deployment"},
      {"vozada/http://10.0.0.5:8080:chat", ModelProvider::VOZADA, "http://10.0.0.5:8080", "chat", "vozada/chat"},
      // A base URL without ":" and a name: the whole URL is the name.
      {"openai/https://host.example/v1", ModelProvider::OPENAI, nullopt, "https://host.example/v1",
       "openai/https://host.example/v1"},
      // A port belongs to the URL, never to the model name.
      {"openai/http://host:8000/v1", ModelProvider::OPENAI, nullopt, "http://host:8000/v1", "openai/http://host:8000/v1"},
      {"vllm/http://host:8000", ModelProvider::VLLM, nullopt, "http://host:8000", "vllm/http://host:8000"},
      {"openai/http://host:8000:my-model", ModelProvider::OPENAI, "http://host:8000", "my-model", "openai/my-model"},
      // A name after the host alone keeps its own colons.
      {"cohere/https://host:embed:v3", ModelProvider::COHERE, "https://host", "embed:v3", "cohere/embed:v3"},
  };
  for (const auto& c : cases) {
    const auto id = ModelId::from_string(c.id);
    EXPECT_EQ(id.provider, c.provider) << c.id;
    EXPECT_EQ(id.path, c.path) << c.id;
    EXPECT_EQ(id.name, c.name) << c.id;
    EXPECT_EQ(id.to_log_string(), c.log) << c.id;
    if (c.id != "langchain/:gpt") {
      EXPECT_EQ(id.to_string(), c.id);
    }
  }
  EXPECT_EQ(ModelId::from_string("langchain/:gpt").to_string(), "langchain/gpt");
}

TEST(ModelId, OptionalPathProvidersSplitABaseUrlWithPortAndPath) {
  for (std::string provider : {"cohere", "jina", "openai", "openai-chat-completions", "snowflake", "vllm"}) {
    const std::string text = provider + "/https://models.example.com:8000/v1:my-model-name";
    const auto id = ModelId::from_string(text);
    EXPECT_EQ(id.path, "https://models.example.com:8000/v1") << provider;
    EXPECT_EQ(id.name, "my-model-name") << provider;
    EXPECT_EQ(id.to_string(), text);
    EXPECT_EQ(id.to_log_string(), provider + "/my-model-name");
  }
}

std::string format_error(const std::string& id) {
  try {
    ModelId::from_string(id);
  } catch (const RizurodezValueError& error) {
    return error.message() + (error.cause() ? " [caused]" : "");
  }
  return "<accepted>";
}

TEST(ModelId, FormatErrorsQuoteTheTextWithCredentialsRedacted) {
  struct Case {
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {"openai", "Invalid format: 'openai'. Expected 'provider/model-name'. Use the format 'provider/model-name' and retry."},
      {"azure-openai/my-deployment",
       "Invalid format: 'my-deployment'. Expected 'base-url:name'. Use the expected format and retry. [caused]"},
      {"azure-openai/", "Invalid format: ''. Expected 'base-url:name'. Use the expected format and retry. [caused]"},
      {"vozada/http://host:8000/v1",
       "Invalid format: 'http://host:8000/v1'. Expected 'base-url:name'. Use the expected format and retry. [caused]"},
      {"langchain/gpt-4o", "Invalid format: 'gpt-4o'. Expected 'path:name'. Use the expected format and retry. [caused]"},
      {"langchain/", "Invalid format: ''. Expected 'path:name'. Use the expected format and retry. [caused]"},
      // Credentials in a base URL are refused, for required and optional paths alike.
      {"openai/http://user:secret@host:8000/v1:gpt",
       "Invalid format: 'http://***@host:8000/v1:gpt'. Expected 'base-url:name'. Use the expected format and retry. "
       "[caused]"},
      {"vllm/HTTP://user:pw@host/v1:m",
       "Invalid format: 'HTTP://***@host/v1:m'. Expected 'base-url:name'. Use the expected format and retry. [caused]"},
      {"azure-openai/https://key@res.example/openai/v1:dep",
       "Invalid format: 'https://***@res.example/openai/v1:dep'. Expected 'base-url:name'. Use the expected format and "
       "retry. [caused]"},
      {"vozada/user:pw@host.example:chat",
       "Invalid format: '***@host.example:chat'. Expected 'base-url:name'. Use the expected format and retry. [caused]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error(c.id), c.message) << c.id;
}

TEST(ModelId, UnknownProvidersAreRefusedByTheEnumeration) {
  EXPECT_THROW(ModelId::from_string("OpenAI/gpt-5"), vorn_core::ValueError);
  EXPECT_THROW(ModelId::from_string("/gpt-5"), vorn_core::ValueError);
  // A bad key fails the call even when the id names another provider.
  EXPECT_THROW(ModelId::from_string("anthropic/claude", {{"not-a-provider", {"x"}}}), vorn_core::ValueError);
}

TEST(ModelId, ValidationMapRestrictsNamesOfListedProvidersOnly) {
  const ModelNameValidationMap map = {{"anthropic", {"claude-sonnet-4-20250514"}},
                                      {"google", {"gemini-2.5-flash-lite"}},
                                      {"openai", {"gpt-4.1-nano", "gpt-5-nano"}}};
  EXPECT_EQ(ModelId::from_string("anthropic/claude-sonnet-4-20250514", map).name, "claude-sonnet-4-20250514");
  EXPECT_EQ(ModelId::from_string("xai/grok-anything", map).name, "grok-anything");
  // The name is tested without its base URL.
  EXPECT_EQ(ModelId::from_string("openai/https://proxy.example/v1:gpt-5-nano", map).name, "gpt-5-nano");
  try {
    ModelId::from_string("openai/gpt-4o", map);
    ADD_FAILURE();
  } catch (const RizurodezValueError& error) {
    EXPECT_EQ(error.message(),
              "Invalid 'openai' model: 'gpt-4o'. Valid model names: {'gpt-4.1-nano', 'gpt-5-nano'}. Use one of the "
              "valid model names and retry.");
    EXPECT_FALSE(error.cause());
  }
  try {
    ModelId::from_string("datasaur/https://deploy.example/x", {{"datasaur", {"x"}}});
    ADD_FAILURE();
  } catch (const RizurodezValueError& error) {
    EXPECT_EQ(error.message(),
              "Invalid 'datasaur' model: None. Valid model names: {'x'}. Use one of the valid model names and retry.");
  }
}

TEST(ModelId, WritesDirectRecordsAndReadsJson) {
  EXPECT_EQ((ModelId{.provider = ModelProvider::GROQ}).to_string(), "groq/");
  EXPECT_EQ((ModelId{.provider = ModelProvider::GROQ, .name = "llama", .path = "p"}).to_string(), "groq/p:llama");
  const auto id = ModelId::from_string("jina/https://api.example/v1:embed");
  EXPECT_EQ(Json(id).get<ModelId>(), id);
  EXPECT_EQ(repr(ModelId{.provider = ModelProvider::DATASAUR, .path = "https://u:p@h/x"}),
            "ModelId(provider=<ModelProvider.DATASAUR: 'datasaur'>, name=None, path='https://***@h/x')");
}

TEST(RedactUrlCredentials, ReplacesUserInformationOfEveryUrl) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"a http://u:p@h/x and https://k@g b", "a http://***@h/x and https://***@g b"},
      {"no urls: a@b", "no urls: a@b"},
      {"https://h/p@q", "https://h/p@q"},
      {"https://u:p@ss@h:8000/v1", "https://***@h:8000/v1"},  // up to the last "@" of the authority
      {"//tok@h/x", "//***@h/x"},
      {"user:pw@gw.example/v1:gpt-5", "***@gw.example/v1:gpt-5"},
      {"'u:pw@h' and (u:pw@h)", "'***@h' and (***@h)"},
      {"claude-3-5-sonnet-v2@20241022", "claude-3-5-sonnet-v2@20241022"},
      {"publishers/anthropic/models/claude@001", "publishers/anthropic/models/claude@001"},
      {"@h", "@h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.text), c.redacted) << c.text;
}

// Credentials may sit in a model name, not only in a base URL: in the name of a provider
// without a path, in a class path split at its first ":", in a deployment URL.
TEST(ModelId, PrintedFormsRedactCredentialsWhileTheFieldsKeepThem) {
  struct Case {
    ModelId id;
    std::string text;
    std::string log;
    std::string shown;
  };
  const Case cases[] = {
      {ModelId::from_string("anthropic/https://user:pw@proxy.example/v1"), "anthropic/https://***@proxy.example/v1",
       "anthropic/https://***@proxy.example/v1",
       "ModelId(provider=<ModelProvider.ANTHROPIC: 'anthropic'>, name='https://***@proxy.example/v1', path=None)"},
      {ModelId::from_string("groq/https://sk-pw@gw.example/v1"), "groq/https://***@gw.example/v1",
       "groq/https://***@gw.example/v1",
       "ModelId(provider=<ModelProvider.GROQ: 'groq'>, name='https://***@gw.example/v1', path=None)"},
      {ModelId::from_string("langchain/https://u:pw@h.example/x:model"), "langchain/https://***@h.example/x:model",
       "langchain///***@h.example/x:model",
       "ModelId(provider=<ModelProvider.LANGCHAIN: 'langchain'>, name='//***@h.example/x:model', path='https')"},
      {ModelId::from_string("openai/user:pw@gw.example/v1:gpt-5"), "openai/***@gw.example/v1:gpt-5",
       "openai/***@gw.example/v1:gpt-5",
       "ModelId(provider=<ModelProvider.OPENAI: 'openai'>, name='***@gw.example/v1:gpt-5', path=None)"},
      {ModelId{.provider = ModelProvider::DATASAUR, .path = "https://u:pw@h/x"}, "datasaur/https://***@h/x", "datasaur",
       "ModelId(provider=<ModelProvider.DATASAUR: 'datasaur'>, name=None, path='https://***@h/x')"},
      {ModelId::from_string("google/claude-3-5-sonnet-v2@20241022"), "google/claude-3-5-sonnet-v2@20241022",
       "google/claude-3-5-sonnet-v2@20241022",
       "ModelId(provider=<ModelProvider.GOOGLE: 'google'>, name='claude-3-5-sonnet-v2@20241022', path=None)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    EXPECT_EQ(c.id.to_log_string(), c.log);
    EXPECT_EQ(repr(c.id), c.shown);
    std::ostringstream streamed;
    streamed << c.id;
    EXPECT_EQ(streamed.str(), c.shown);
    // Requests are routed by the fields, which the JSON form carries as given.
    const Json dumped = c.id;
    EXPECT_EQ(dumped.get<ModelId>(), c.id);
  }
  EXPECT_EQ(cases[0].id.name, "https://user:pw@proxy.example/v1");
  EXPECT_EQ(cases[2].id.name, "//u:pw@h.example/x:model");
  EXPECT_EQ(cases[4].id.path, "https://u:pw@h/x");
}

}  // namespace
}  // namespace vorn_rizurodez::schema
