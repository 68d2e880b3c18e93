#pragma once
// The prompt builder: two templates with named keys become the messages of a request.
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
