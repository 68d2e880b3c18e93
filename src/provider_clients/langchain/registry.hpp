#pragma once
// The classes a LangChain model can be loaded by: a table from class path
// ("<package>.<class>", e.g. "langchain_openai.ChatOpenAI") to a factory. Loading by class
// path reads only this table; no code is ever loaded by name. The built-in classes
// ("langchain_openai.ChatOpenAI", "langchain_openai.OpenAIEmbeddings") are registered on
// first use; an application registers its own.
//
//   register_model_class("my_package.MyChatModel", [](const Json& kwargs) {
//     return std::make_shared<MyChatModel>(kwargs.at("model").get<std::string>());
//   });
//   ModelFactory factory = find_model_class("my_package.MyChatModel");   // empty when unknown
//   auto model = factory({{"model", "m-1"}, {"timeout", 30.0}});
//
// The factory receives every keyword argument of the load, the model name under "model".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider_clients/langchain/model.hpp"

namespace provider_clients::langchain {

using ModelFactory = std::function<std::shared_ptr<LangChainModel>(const Json& kwargs)>;

// Adds or replaces the class under `class_path`. std::invalid_argument for an empty path or factory.
void register_model_class(std::string class_path, ModelFactory factory);
// Removes the class; false when none was registered.
bool unregister_model_class(std::string_view class_path);
// The factory of the class, or an empty function.
ModelFactory find_model_class(std::string_view class_path);
// Whether any class is registered under this module path (the part before the class name).
bool has_model_module(std::string_view module_path);
// The registered class paths, in registration order.
std::vector<std::string> registered_model_classes();

// The built-in classes over our OpenAI client (chat_openai.cpp, openai_embeddings.cpp).
inline constexpr std::string_view CHAT_OPENAI_CLASS_PATH = "langchain_openai.ChatOpenAI";
inline constexpr std::string_view OPENAI_EMBEDDINGS_CLASS_PATH = "langchain_openai.OpenAIEmbeddings";

}  // namespace provider_clients::langchain
