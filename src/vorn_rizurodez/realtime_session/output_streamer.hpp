#pragma once
// The realtime output streamers (beta). The console, event and file streamers are part of
// the core target (vr_realtime_session); the speaker streamers need the target
// vr_realtime_streamers. The contract is "output_streamer/output_streamer.hpp".
#include "vorn_rizurodez/realtime_session/output_streamer/console_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/event_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/file_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"
