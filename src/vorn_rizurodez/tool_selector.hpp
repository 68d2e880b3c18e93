#pragma once
// [BETA] Select relevant regular tools before language-model invocation.
//
//   #include "vorn_rizurodez/tool_selector.hpp"
//   vorn_rizurodez::tool_selector::DMToolSelector selector(dm_invoker);
//
// The package offers DMToolSelector; the base class, for selectors of one's own, is in
// "vorn_rizurodez/tool_selector/tool_selector.hpp". Programs link vr_tool_selector.

#include "vorn_rizurodez/tool_selector/dm_tool_selector.hpp"
