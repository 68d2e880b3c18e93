#pragma once
// What every model object of the LangChain interface (chat models and embeddings) tells
// about itself: its settings and the class it is, read back into a model id.
//
//   Json settings = model.model_dump();         // {"model_name": "gpt-4o-mini", ...}
//   model.module_name();                        // "langchain_openai.chat_models.base"
//   model.class_name();                         // "ChatOpenAI"

#include <string>

#include <nlohmann/json.hpp>

namespace provider_clients::langchain {

using Json = nlohmann::ordered_json;

class LangChainModel {
 public:
  virtual ~LangChainModel() = default;
  // The model's settings, field name to value; one of "model_name", "model" or "model_id"
  // holds the model name. Secrets are left out.
  virtual Json model_dump() const = 0;
  // The dotted name of the module that defines the class, and the class's own name.
  virtual std::string module_name() const = 0;
  virtual std::string class_name() const = 0;
};

}  // namespace provider_clients::langchain
