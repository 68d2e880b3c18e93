#pragma once
// Prompt formatters: a list of messages becomes one prompt text for completion-style models.
// The base class lives in prompt_formatter/prompt_formatter.hpp.
#include "vorn_rizurodez/prompt_formatter/agnostic_prompt_formatter.hpp"
#include "vorn_rizurodez/prompt_formatter/huggingface_prompt_formatter.hpp"
#include "vorn_rizurodez/prompt_formatter/llama_prompt_formatter.hpp"
#include "vorn_rizurodez/prompt_formatter/mistral_prompt_formatter.hpp"
#include "vorn_rizurodez/prompt_formatter/openai_prompt_formatter.hpp"
