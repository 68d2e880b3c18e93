#pragma once
// An output streamer that records a conversation on disk (beta): its text in a UTF-8 file
// as each event arrives, its audio in a WAV file (16-bit PCM, mono, 24000 Hz) when the
// streamer is closed.
//
//   auto recorder = std::make_shared<FileOutputStreamer>(FileOutputStreamer::Options{
//       .base_dir = "records", .text_filename = "talk.txt"});   // audio: records/output.wav
//
// The constructor makes the directories and empties the text file. Text pieces are
// appended without separators; a text-complete activity appends two line feeds and any
// other activity its name. Audio events are buffered and saved by `close`: the first
// save of a streamer creates (or replaces) the WAV file, later saves (a session that runs
// its streamers again after reconnecting) extend it, so every round's audio is kept. A
// failed save keeps the buffered audio for the next attempt and leaves `close` as
// RizurodezOSError (the file system's error as its cause), after the state was released.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

inline constexpr const char* BASE_DIR = "output";
inline constexpr const char* TEXT_FILENAME = "output.txt";
inline constexpr const char* AUDIO_FILENAME = "output.wav";

class FileOutputStreamer : public BaseOutputStreamer {
 public:
  struct Options {
    // What to record; absent or empty: {TEXT, AUDIO}.
    std::optional<std::vector<RealtimeDataType>> output_types;
    std::filesystem::path base_dir = BASE_DIR;
    std::string text_filename = TEXT_FILENAME;
    std::string audio_filename = AUDIO_FILENAME;
  };

  // Raises std::filesystem::filesystem_error when a directory cannot be made or the text
  // file cannot be opened.
  FileOutputStreamer();
  explicit FileOutputStreamer(Options options);

  boost::asio::awaitable<void> handle(const RealtimeEvent& event) override;
  // Saves the buffered audio, releases the state (the base close), and saves again what
  // arrived meanwhile; a failed save is raised after the state was released.
  boost::asio::awaitable<void> close() override;

  std::vector<RealtimeDataType> output_types;
  std::filesystem::path base_dir;
  std::filesystem::path text_path;
  std::filesystem::path audio_path;

  // Writes `data` as the frames of a new WAV file at `filename` (created or replaced).
  static void _write_wav_file(const std::filesystem::path& filename, const std::string& data);
  // Adds `data` to the end of the WAV file at `filename` and updates its header's lengths.
  // A file that is missing or not a WAV file of the output format is written anew.
  static void _append_wav_file(const std::filesystem::path& filename, const std::string& data);

 protected:
  boost::asio::awaitable<void> _handle_text_event(const RealtimeEvent& event);
  void _handle_audio_event(const RealtimeEvent& event);
  // Writes the buffered chunks; empties the buffer only when they were written.
  void _save_audio_response();

  std::vector<std::string> _audio_buffer;

 private:
  bool records(RealtimeDataType type) const;
  bool has_saved_audio_ = false;
};

}  // namespace vorn_rizurodez::realtime_session
