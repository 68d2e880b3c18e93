#pragma once
// The realtime schema: RealtimeActivityType, RealtimeEventType, RealtimeDataType,
// RealtimeEvent, RealtimeState.
#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"
