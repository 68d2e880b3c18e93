#pragma once
// Feeds a conversation from one file (beta): a file whose name marks it as audio is
// decoded, converted to 16-bit mono PCM at 16000 Hz and sent as input audio events at
// about 1.4 times real time, followed by one event of `silence_duration` seconds of
// silence; any other file is sent whole as one input text event (UTF-8, invalid
// sequences dropped).
//
//   auto file = std::make_shared<FileInputStreamer>("question.mp3");     // 5 s of silence after it
//   auto note = std::make_shared<FileInputStreamer>("prompt.txt", 0.0);
//
// The constructor raises RizurodezFileNotFoundError when nothing exists at the path.
// `stream_input` closes the streamer however it ends; a failure other than cancellation
// becomes RizurodezRuntimeError ("Failed to stream the file input. ..."), the failure as
// its cause. A file damaged part-way ends its audio early with an error log line; the
// rest (the decoder's held-back tail and the silence) is still sent. The streamer never
// ends the conversation.

#include <string>

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

inline constexpr const char* AUDIO_FORMAT = "s16";
inline constexpr const char* AUDIO_LAYOUT = "mono";
inline constexpr double STREAMING_BUFFER_FACTOR = 0.7;

class FileInputStreamer : public BaseInputStreamer {
 public:
  explicit FileInputStreamer(std::string file_path, double silence_duration = 5.0);

  boost::asio::awaitable<void> stream_input() override;

  // AUDIO when the MIME type guessed from the name contains "audio", else TEXT.
  static RealtimeDataType _detect_type(const std::string& path);

  const std::string file_path;
  const double silence_duration;

 protected:
  boost::asio::awaitable<RealtimeEvent> _build_text_event();
  boost::asio::awaitable<void> _stream_audio_events(std::shared_ptr<RealtimeEventQueue> queue);

 private:
  RealtimeDataType _type;
};

}  // namespace vorn_rizurodez::realtime_session
