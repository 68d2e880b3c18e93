#pragma once
// The realtime package (beta): the provider sessions and the streamers. The base session,
// the streamer contracts, the events and the state have their own headers
// ("vorn_rizurodez/realtime_session/realtime_session.hpp", ".../schema.hpp", ".../constants.hpp").
#include "vorn_rizurodez/realtime_session/google_realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/livekit_realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/openai_realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/pipecat_realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/xai_realtime_session.hpp"
