#pragma once
// The realtime media constants: InputAudioConfig, InputImageConfig, NoiseThreshold,
// OutputAudioConfig.
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/constants/image.hpp"
