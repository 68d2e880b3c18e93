#pragma once
// Loading a LangChain model (chat model or embeddings) by class path, and reading a model
// back into the parts of a model id.
//
//   auto model = load_langchain_model("langchain_openai.ChatOpenAI", "gpt-4o-mini",
//                                     {{"api_key", key}, {"timeout", 30.0}, {"max_retries", 0}});
//   Json data = parse_model_data(*model);   // {"name": "gpt-4o-mini", "path": "langchain_openai.ChatOpenAI"}
//
// Loading reads only the class registry of the LangChain interface
// (provider_clients/langchain/registry.hpp): no code is loaded by name.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace provider_clients::langchain {
class LangChainModel;
}

namespace vorn_rizurodez::utils {

// The settings under which a model keeps its name, in the order they are probed.
inline constexpr std::array<std::string_view, 3> MODEL_NAME_KEYS{"model_name", "model", "model_id"};

// Splits the path at its last "." (RizurodezValueError "Invalid format: '<path>'. Expected
// '<package>.<class>'. ..." without one), checks the module's package is part of the build,
// and builds the registered class with "model" = `model_name` plus every `model_kwargs`
// entry (the caller's map is not changed). An unregistered module is an ImportError naming
// it, an unregistered class of a known module a RizurodezAttributeError naming the path; a
// "model" entry in `model_kwargs` is a RizurodezTypeError; the factory's own errors pass
// unchanged.
std::shared_ptr<provider_clients::langchain::LangChainModel> load_langchain_model(
    const std::string& model_class_path, const std::string& model_name, const nlohmann::ordered_json& model_kwargs);

// {"name": the first truthy value under MODEL_NAME_KEYS of the model's settings, "path":
// the top-level package of the class's module, ".", the class name}. RizurodezValueError
// "The model name is not found in the model data. ..." when no key holds one.
nlohmann::ordered_json parse_model_data(const provider_clients::langchain::LangChainModel& model);

}  // namespace vorn_rizurodez::utils
