#pragma once
// Defines valid keys in LangChain: the keyword arguments the LangChain embedding invoker
// sets on an embeddings class it loads.

#include <string_view>

namespace vorn_rizurodez::em_invoker::langchain_schema {

struct Key {
  Key() = delete;
  static constexpr std::string_view ERROR_CODE = "error_code";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view TIMEOUT = "timeout";
};

}  // namespace vorn_rizurodez::em_invoker::langchain_schema
