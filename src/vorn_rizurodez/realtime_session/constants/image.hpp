#pragma once
// Capture settings of camera input (beta).

namespace vorn_rizurodez::realtime_session::constants {

struct InputImageConfig {
  static constexpr const char* DEVICE_PATH = "/dev/video0";
  static constexpr int FPS = 3;
  static constexpr int MAX_CONSECUTIVE_READ_ERRORS = 30;
  static constexpr double RETRY_BACKOFF_SECONDS = 0.1;
};

}  // namespace vorn_rizurodez::realtime_session::constants
