#pragma once
// Invoker-based component templates used across Gen AI applications.
//
//   #include "vorn_rizurodez/component.hpp"
//   class TicketTriage : public vorn_rizurodez::component::DMComponent { ... };
//
// Programs link vr_component.

#include "vorn_rizurodez/component/dm_component.hpp"
#include "vorn_rizurodez/component/em_component.hpp"
#include "vorn_rizurodez/component/generic_lm_component.hpp"
#include "vorn_rizurodez/component/lm_component.hpp"
