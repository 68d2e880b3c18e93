#pragma once
// Prompt template strategies: single-brace templates and sandboxed engine templates. The
// base class lives in format_strategy/format_strategy.hpp.
#include "vorn_rizurodez/prompt_builder/format_strategy/string_format_strategy.hpp"
#include "vorn_rizurodez/prompt_builder/format_strategy/jinja_format_strategy.hpp"
