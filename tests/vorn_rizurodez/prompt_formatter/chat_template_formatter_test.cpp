/*
 * Checks the chat-template prompt formatters against tokenizer fixtures read from disk. The
 * fixture root comes from VORN_TEST_DATA or falls back to tests/data, and expected.json there
 * lists the cases the main test replays through HuggingFacePromptFormatter. Preset formatters are
 * built from ids that resolve against the working directory, so InDirectory switches it to the
 * fixture folder and the error cases run from elsewhere. Load failures split into OS errors for
 * absent tokenizer files and std::invalid_argument for an unreadable configuration, and a
 * tokenizer without a chat template refuses to format.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/prompt_formatter.hpp"
#include "vorn_rizurodez/schema/thinking.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn_rizurodez::prompt_formatter;
using vorn_rizurodez::exceptions::RizurodezOSError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::Thinking;

// The fallback is relative, so it resolves against the current working directory.
fs::path data_dir() {
  const char* root = std::getenv("VORN_TEST_DATA");
  return fs::path(root ? root : "tests/data") / "prompt_formatter";
}

// Builds the message a load failure must carry by putting the path into the {path} placeholder of
// the library's template; 6 is the length of '{path}'. If find returned npos, replace would throw
// std::out_of_range.
std::string load_error_message(std::string_view path) {
  std::string message(TOKENIZER_LOAD_ERROR_MESSAGE);
  message.replace(message.find("{path}"), 6, path);
  return message;
}

// Runs with the working directory changed, so that hub-style ids name local folders.
class InDirectory {
 public:
  // Changes the process-wide working directory; the destructor restores the previous one when the
  // scope ends, including an early return from a failed ASSERT.
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Each case of expected.json: a tokenizer folder, a content separator, messages given as
// texts, and the prompt (or the template's error) the reference renderer produced.
TEST(ChatTemplateFormatters, RenderFixtureTokenizersAsTheReference) {
  // ASSERT_TRUE stops the test when the file can't be opened, printing the folder searched.
  std::ifstream in(data_dir() / "expected.json");
  ASSERT_TRUE(in) << data_dir();
  const Json cases = Json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string folder = c["folder"];
    SCOPED_TRACE(folder + " / " + c["messages"].dump());
    std::vector<Message> messages;
    for (const auto& m : c["messages"]) {
      std::vector<MessageContent> contents;
      for (const auto& text : m["texts"]) {
        contents.emplace_back(text.get<std::string>());
        // Non-text contents never reach the template.
        contents.emplace_back(Thinking{.id = "x", .thinking = "dropped"});
      }
      const std::string role = m["role"];
      // Any role other than system or assistant, including an unknown one, is built as a user
      // message.
      messages.push_back(role == "system"      ? Message::system(contents)
                         : role == "assistant" ? Message::assistant(contents)
                                               : Message::user(contents));
    }
    // The fixture folder is passed as a path, and each case supplies its own separator for joining
    // a message's texts.
    HuggingFacePromptFormatter formatter((data_dir() / folder).string(), c["content_separator"].get<std::string>());
    // A case holds either expected, the rendered prompt, or error, the exact message the template
    // raised; the formatter must pass that message through unchanged.
    if (c.contains("expected")) {
      EXPECT_EQ(formatter.format(messages), c["expected"].get<std::string>());
    } else {
      try {
        formatter.format(messages);
        ADD_FAILURE() << "rendered without the template's error";
      } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), c["error"].get<std::string>());
      }
    }
  }
}

TEST(ChatTemplateFormatters, PresetsComposeTheirIds) {
  {
    InDirectory here(data_dir());
    LlamaPromptFormatter llama;
    EXPECT_EQ(llama.tokenizer->name_or_path(), "meta-llama/Meta-Llama-3.1-8B-Instruct");
    // rfind at position 0 is a prefix check: the prompt must begin with the begin-of-text and
    // system header tokens even though only a user message was given.
    EXPECT_EQ(llama.format({Message::user("Hi")}).rfind("<|begin_of_text|><|start_header_id|>system", 0), 0u);
    // A bare model name gets the preset's organisation prefix, and '---' joins the message's two
    // texts.
    MistralPromptFormatter mistral("Mistral-7B-Instruct-v0.3", "---");
    EXPECT_EQ(mistral.format({Message::user({"a", "b"})}), "<s>[INST]a---b[/INST]");
  }
  // Away from the fixture folder the same ids name nothing.
  struct Case {
    std::function<void()> build;
    std::string path;
  };
  // The third case shows the prefix is added even to an id that already has it, doubling the
  // organisation part.
  const Case cases[] = {
      {[] { LlamaPromptFormatter f; }, "meta-llama/Meta-Llama-3.1-8B-Instruct"},
      {[] { MistralPromptFormatter f; }, "mistralai/Mistral-7B-Instruct-v0.3"},
      {[] { LlamaPromptFormatter f("meta-llama/Meta-Llama-3.1-8B-Instruct"); },
       "meta-llama/meta-llama/Meta-Llama-3.1-8B-Instruct"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.path;
    } catch (const RizurodezOSError& error) {
      // The message names the composed id, not a path under any folder.
      EXPECT_EQ(error.what(), load_error_message(c.path));
      EXPECT_EQ(error.code(), "VORN-INF-OS");
      EXPECT_TRUE(error.cause());
      EXPECT_TRUE(error.debug_info().contains("error_type"));
    }
  }
}

TEST(ChatTemplateFormatters, LoadFailures) {
  // A folder without tokenizer files is an OS error like a missing folder.
  const std::string no_config = (data_dir() / "meta-llama").string();
  try {
    // Catching vorn_core::OSErrorKind accepts any error of that kind; an exception of another type
    // escapes and fails the test.
    HuggingFacePromptFormatter f(no_config);
    ADD_FAILURE();
  } catch (const vorn_core::OSErrorKind&) {
  }
  // A config that is not JSON is no OS error.
  const fs::path broken = fs::temp_directory_path() / ("vr_prompt_formatter_broken_" + std::to_string(::getpid()));
  fs::create_directories(broken);
  // Writes an unterminated JSON object; the temporary ofstream is flushed and closed at the end of
  // this statement, before the formatter reads the file.
  std::ofstream(broken / "tokenizer_config.json") << "{not json";
  EXPECT_THROW(HuggingFacePromptFormatter f(broken.string()), std::invalid_argument);
  fs::remove_all(broken);
}

TEST(ChatTemplateFormatters, TemplatelessTokenizerRefusesToFormat) {
  HuggingFacePromptFormatter formatter((data_dir() / "no-template").string());
  // The formatter and the tokenizer report the missing template with different exception types.
  EXPECT_THROW(formatter.format({Message::user("hi")}), RizurodezValueError);
  EXPECT_THROW(formatter.tokenizer->apply_chat_template(Json::array(), true), std::invalid_argument);
}

}  // namespace
