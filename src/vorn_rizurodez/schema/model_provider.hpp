#pragma once
// The providers a model id can name. Values are the member names in lower case with
// "_" written as "-"; they are the text before the first "/" of a model id.
//
//   pystyle::enum_traits<ModelProvider>::from_value("azure-openai");  // AZURE_OPENAI
//   to_string(ModelProvider::SEA_LION);                              // "sea-lion"
//
// Kept apart from model_id.hpp so that per-provider tables can include it cheaply.

#include "pystyle/enumeration.hpp"

namespace vorn_rizurodez::schema {

// Defines the supported model providers.
VORN_STRING_ENUM(ModelProvider, (ALIBABA, "alibaba"), (ANTHROPIC, "anthropic"), (VOZADA, "vozada"),
                 (AZURE_OPENAI, "azure-openai"), (BEDROCK, "bedrock"), (COHERE, "cohere"),
                 (DATASAUR, "datasaur"), (DEEPINFRA, "deepinfra"), (DEEPSEEK, "deepseek"),
                 (GOOGLE, "google"), (GROQ, "groq"), (HUGGINGFACE, "huggingface"), (JINA, "jina"),
                 (LANGCHAIN, "langchain"), (LITELLM, "litellm"), (MOONSHOTAI, "moonshotai"),
                 (NOVITAAI, "novitaai"), (OPENAI, "openai"), (PORTKEY, "portkey"),
                 (OPENAI_CHAT_COMPLETIONS, "openai-chat-completions"), (OPENROUTER, "openrouter"),
                 (PERPLEXITY, "perplexity"), (SEA_LION, "sea-lion"), (SNOWFLAKE, "snowflake"),
                 (TOGETHERAI, "togetherai"), (TWELVELABS, "twelvelabs"), (ZIVUROVO, "zivurovo"),
                 (VLLM, "vllm"), (VOYAGE, "voyage"), (XAI, "xai"), (ZAI, "zai"))

}  // namespace vorn_rizurodez::schema
