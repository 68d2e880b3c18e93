#include "quickstart.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn_core/event.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"
#include "vorn_rizurodez/schema/token_usage.hpp"

namespace vorn_quickstart {

namespace {

using vorn_rizurodez::lm_invoker::Credentials;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::ModelId;
using vorn_rizurodez::schema::ModelProvider;

constexpr const char* kUsage =
    "usage: quickstart [--model PROVIDER/MODEL] [--base-url URL] [--api-key-env VARIABLE] [--verbose] [PROMPT]\n"
    "  --model        model id (default openai/gpt-5-nano)\n"
    "  --base-url     a server that speaks the Responses interface, instead of OpenAI's endpoint\n"
    "  --api-key-env  the variable holding the key for --base-url (OPENAI_API_KEY is sent only to OpenAI)\n"
    "  --verbose      show the library's informational log lines\n";

// Writes the answer as it streams in, as flowing text: the text of each response event
// as it comes, and a line break when the answer ends. Thinking, activity and code events
// are the model's work, not its answer, and are left out.
class AnswerPrinter final : public vorn_core::EventHandler {
 public:
  explicit AnswerPrinter(std::ostream& out) : out_(out) {}

  boost::asio::awaitable<void> handle(const vorn_core::Event& event) override {
    if (event.type == vorn_core::to_string(vorn_core::EventType::RESPONSE) && event.value.is_string()) {
      out_ << event.value.get_ref<const std::string&>();
      out_.flush();
    } else if (event.type == vorn_core::EventType::RESPONSE + vorn_core::EventTypeSuffix::END) {
      out_ << '\n';
    }
    co_return;
  }

 private:
  std::ostream& out_;
};

// "12 input tokens, 6 output tokens".
std::string usage_summary(const vorn_rizurodez::schema::TokenUsage& usage) {
  return std::to_string(usage.input_tokens) + " input tokens, " + std::to_string(usage.output_tokens) +
         " output tokens";
}

struct Arguments {
  std::string model = kDefaultModel;
  std::optional<std::string> base_url;
  std::optional<std::string> key_variable;
  std::string prompt = kDefaultPrompt;
  bool wants_help = false;
  bool is_verbose = false;
};

// Keeps the console to the answer: informational log lines only with --verbose. The level
// is process-wide, so it is put back when the run ends.
class LogLevelScope {
 public:
  explicit LogLevelScope(vorn_core::LogLevel level) : saved_(vorn_core::LoggerManager::level()) {
    vorn_core::LoggerManager::set_level(level);
  }
  ~LogLevelScope() { vorn_core::LoggerManager::set_level(saved_); }
  LogLevelScope(const LogLevelScope&) = delete;
  LogLevelScope& operator=(const LogLevelScope&) = delete;

 private:
  vorn_core::LogLevel saved_;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Arguments parse(const std::vector<std::string>& arguments) {
  Arguments parsed;
  std::optional<std::string> prompt;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    auto value = [&]() -> std::string {
      if (index + 1 >= arguments.size() || arguments[index + 1].empty()) {
        throw UsageError(argument + " needs a value");
      }
      return arguments[++index];
    };
    if (argument == "--help" || argument == "-h") {
      parsed.wants_help = true;
    } else if (argument == "--verbose") {
      parsed.is_verbose = true;
    } else if (argument == "--model") {
      parsed.model = value();
    } else if (argument == "--base-url") {
      parsed.base_url = value();
    } else if (argument == "--api-key-env") {
      parsed.key_variable = value();
    } else if (argument.starts_with("-")) {
      throw UsageError("unknown option " + argument);
    } else if (prompt) {
      throw UsageError("give the prompt as one argument (quote it)");
    } else {
      prompt = argument;
    }
  }
  if (prompt) parsed.prompt = *prompt;
  if (parsed.prompt.empty()) throw UsageError("the prompt is empty");
  if (parsed.key_variable && !parsed.base_url) throw UsageError("--api-key-env goes with --base-url");
  return parsed;
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The model id to build, with the base URL (when given) as its path.
ModelId model_id_of(const Arguments& arguments) {
  ModelId id = ModelId::from_string(arguments.model);
  if (arguments.base_url) {
    if (id.provider != ModelProvider::OPENAI || id.path) {
      throw UsageError("--base-url takes a model id of the form openai/MODEL");
    }
    id = ModelId::from_string("openai/" + *arguments.base_url + ":" + id.name.value_or(""));
  }
  return id;
}

LMOutput ask(const Arguments& arguments, ModelId model_id, Credentials credentials, std::ostream& out) {
  auto invoker = vorn_rizurodez::lm_invoker::build_lm_invoker(std::move(model_id), std::move(credentials));
  vorn_rizurodez::lm_invoker::InvokeOptions call;
  std::vector<std::shared_ptr<vorn_core::EventHandler>> handlers{std::make_shared<AnswerPrinter>(out)};
  call.event_emitter = std::make_shared<vorn_core::EventEmitter>(std::move(handlers));

  boost::asio::io_context io;
  std::optional<LMOutput> output;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, invoker->invoke(arguments.prompt, std::move(call)),
                        [&](std::exception_ptr error, LMOutput result) {
                          failure = error;
                          if (!error) output = std::move(result);
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*output);
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Arguments parsed;
  ModelId model_id;
  Credentials credentials;
  try {
    parsed = parse(arguments);
    if (parsed.wants_help) {
      out << kUsage;
      return 0;
    }
    model_id = model_id_of(parsed);
    if (parsed.base_url) {
      if (parsed.key_variable) {
        auto key = environment(*parsed.key_variable);
        if (!key) throw UsageError("--api-key-env names " + *parsed.key_variable + ", which is not set");
        credentials = Credentials(std::move(*key));
      }
    } else if (!environment("OPENAI_API_KEY")) {
      err << "quickstart: no API key: set OPENAI_API_KEY, or point --base-url at a server that speaks the "
             "Responses interface\n";
      return 2;
    }
  } catch (const UsageError& error) {
    err << "quickstart: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    // A model id the library refuses.
    err << "quickstart: " << error.what() << '\n';
    return 2;
  }

  LogLevelScope log_level(parsed.is_verbose ? vorn_core::LogLevel::INFO : vorn_core::LogLevel::WARNING);
  try {
    const LMOutput output = ask(parsed, std::move(model_id), std::move(credentials), out);
    if (output.token_usage) {
      out << "usage: " << usage_summary(*output.token_usage) << '\n';
    } else {
      out << "usage: not reported\n";
    }
    return 0;
  } catch (const std::exception& error) {
    // Errors of the library carry no credentials in their text.
    err << "quickstart: the call failed: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace vorn_quickstart
