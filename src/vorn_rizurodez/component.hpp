#pragma once
// Component templates built on the invokers.
//
//   #include "vorn_rizurodez/component.hpp"
//   class TicketTriage : public vorn_rizurodez::component::DMComponent { ... };
//
// Programs link vr_component.

#include "vorn_rizurodez/component/dm_component.hpp"
