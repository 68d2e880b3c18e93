#pragma once
// The core layer's constants: event types and their start/end suffixes.

#include "vorn_core/event.hpp"
