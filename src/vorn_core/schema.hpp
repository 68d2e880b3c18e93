#pragma once
// The records of the core layer in one include: events, tools, chunks, components and
// context configuration.

#include "vorn_core/event.hpp"
#include "vorn_core/tool.hpp"
