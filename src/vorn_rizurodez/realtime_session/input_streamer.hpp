#pragma once
// The realtime input streamers (beta). The keyboard and the pushed-event streamers are part
// of the core target (vr_realtime_session); the file, microphone and camera streamers need
// the target vr_realtime_streamers. The contract is "input_streamer/input_streamer.hpp".
#include "vorn_rizurodez/realtime_session/input_streamer/event_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/file_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/linux_camera_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/linux_mic_input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/windows_mic_input_streamer.hpp"
