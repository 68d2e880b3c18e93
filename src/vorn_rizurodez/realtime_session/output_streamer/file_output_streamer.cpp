/*
 * Records a conversation on disk. Text pieces are appended to a file as they arrive, while audio
 * chunks are buffered in memory and written to one WAV file when the streamer closes. The WAV
 * header is built by hand with little-endian helpers. A first save writes header and frames anew;
 * later saves check the existing header against the one its stored length would produce, then
 * append frames and rewrite the lengths. `close` saves on both sides of the base close and raises
 * a save failure only after the state was released.
 */
#include "vorn_rizurodez/realtime_session/output_streamer/file_output_streamer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<vorn_core::Logger>& file_streamer_logger() {
  static const auto logger =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.realtime_session.output_streamer.output_streamer");
  return logger;
}

constexpr std::uint16_t kWavChannels = constants::OutputAudioConfig::CHANNELS;
constexpr std::uint16_t kWavSampleWidth = constants::InputAudioConfig::BYTES_PER_SAMPLE;
constexpr std::uint32_t kWavFrameRate = constants::OutputAudioConfig::SAMPLE_RATE;
// 12 bytes of RIFF header, a 24-byte fmt chunk and the 8-byte data chunk header.
constexpr std::size_t kWavHeaderSize = 44;

// Little-endian, low byte first: 0x0102 is stored as 0x02, 0x01.
void put_le16(char* at, std::uint16_t value) {
  at[0] = static_cast<char>(value & 0xff);
  at[1] = static_cast<char>(value >> 8);
}

void put_le32(char* at, std::uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) at[byte] = static_cast<char>((value >> (8 * byte)) & 0xff);
}

std::uint32_t get_le32(const char* at) {
  std::uint32_t value = 0;
  // Reads from the most significant byte (offset 3) down, so the bytes 10 00 00 00 give 16.
  for (int byte = 3; byte >= 0; --byte) value = (value << 8) | static_cast<unsigned char>(at[byte]);
  return value;
}

// The canonical header of a PCM WAV file of `data_bytes` bytes in the output format.
std::array<char, kWavHeaderSize> wav_header(std::uint32_t data_bytes) {
  std::array<char, kWavHeaderSize> header{};
  std::memcpy(header.data(), "RIFF", 4);
  // The RIFF size counts all bytes after its own 8: the remaining 36 header bytes plus the data,
  // e.g. 48000 data bytes give 48036.
  put_le32(header.data() + 4, 36 + data_bytes);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  // The fmt chunk of plain PCM holds 16 bytes.
  put_le32(header.data() + 16, 16);
  put_le16(header.data() + 20, 1);  // linear PCM
  put_le16(header.data() + 22, kWavChannels);
  put_le32(header.data() + 24, kWavFrameRate);
  // Byte rate is rate times channels times sample width: at 24000 Hz, one channel and 2-byte
  // samples it is 48000.
  put_le32(header.data() + 28, kWavFrameRate * kWavChannels * kWavSampleWidth);
  put_le16(header.data() + 32, kWavChannels * kWavSampleWidth);
  put_le16(header.data() + 34, 8 * kWavSampleWidth);
  std::memcpy(header.data() + 36, "data", 4);
  put_le32(header.data() + 40, data_bytes);
  return header;
}

std::uint32_t checked_wav_length(std::uint64_t bytes) {
  // Keeps 36 plus the data length within 32 bits, so neither length field in the header can wrap.
  if (bytes > 0xffffffffull - 36) throw std::length_error("the audio is too long for one WAV file");
  return static_cast<std::uint32_t>(bytes);
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void append_text_piece(const fs::path& path, const std::string& piece) {
  // The file is opened and closed for each piece, so every piece is written out before the next
  // event.
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file) throw_file_error("cannot open the file for appending", path);
  file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  file.close();
  // Checked after close so a failure while flushing on close is reported too.
  if (!file) throw_file_error("cannot write to the file", path);
}

}  // namespace

FileOutputStreamer::FileOutputStreamer() : FileOutputStreamer(Options{}) {}

FileOutputStreamer::FileOutputStreamer(Options options)
    : BaseOutputStreamer("FileOutputStreamer", "Output events will be saved to files."),
      output_types(options.output_types && !options.output_types->empty()
                       ? std::move(*options.output_types)
                       : std::vector<RealtimeDataType>{RealtimeDataType::TEXT, RealtimeDataType::AUDIO}),
      base_dir(std::move(options.base_dir)),
      text_path(base_dir / options.text_filename),
      audio_path(base_dir / options.audio_filename) {
  // The file names may contain subdirectories, so each file's own parent is created.
  if (text_path.has_parent_path()) fs::create_directories(text_path.parent_path());
  if (audio_path.has_parent_path()) fs::create_directories(audio_path.parent_path());
  // Truncates the transcript so each streamer starts with an empty text file; the WAV file is left
  // until the first save.
  std::ofstream text(text_path, std::ios::binary | std::ios::trunc);
  if (!text) throw_file_error("cannot open the text file", text_path);
}

bool FileOutputStreamer::records(RealtimeDataType type) const {
  return std::find(output_types.begin(), output_types.end(), type) != output_types.end();
}

asio::awaitable<void> FileOutputStreamer::handle(const RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT) {
    co_await _handle_text_event(event);
  } else if (event.data_type == RealtimeDataType::AUDIO) {
    // Audio is only buffered in memory, so this step needs no await.
    _handle_audio_event(event);
  }
}

asio::awaitable<void> FileOutputStreamer::_handle_text_event(const RealtimeEvent& event) {
  if (!records(RealtimeDataType::TEXT)) co_return;
  std::exception_ptr failure;
  try {
    if (event.data.is_bytes()) throw std::invalid_argument("the event's data is bytes, not text");
    // A text-complete activity writes a blank-line separator instead of its data; every other text
    // event, other activities included, writes its data.
    std::string piece = event.is_activity(RealtimeActivityType::TEXT_COMPLETE) ? "\n\n" : event.data.value();
    auto append = vorn_core::asyncify(append_text_piece);
    co_await append(text_path, std::move(piece));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation propagates; any other write failure is only logged, so one failed append does
    // not end the conversation.
    if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
    file_streamer_logger()->error("Failed to write to " + text_path.string() + ": " + vorn_core::message_of(failure));
  }
}

void FileOutputStreamer::_handle_audio_event(const RealtimeEvent& event) {
  if (records(RealtimeDataType::AUDIO)) _audio_buffer.push_back(event.data.value());
}

void FileOutputStreamer::_save_audio_response() {
  // With nothing buffered no file is touched, so an earlier WAV file stays as it is.
  if (_audio_buffer.empty()) return;
  try {
    std::string joined;
    std::size_t total = 0;
    for (const auto& chunk : _audio_buffer) total += chunk.size();
    joined.reserve(total);
    for (const auto& chunk : _audio_buffer) joined += chunk;
    // The first save of this streamer replaces any file left from before; later saves extend the
    // file.
    if (has_saved_audio_) {
      _append_wav_file(audio_path, joined);
    } else {
      _write_wav_file(audio_path, joined);
    }
    has_saved_audio_ = true;
    // Cleared only after a successful write, so a failed save keeps every chunk for the next
    // close.
    _audio_buffer.clear();
    file_streamer_logger()->info("Audio saved: " + audio_path.string());
  } catch (...) {
    auto failure = std::current_exception();
    file_streamer_logger()->error("WAV Writing Error at " + audio_path.string() + ": " + vorn_core::message_of(failure));
    throw vorn_core::with_cause(
        exceptions::RizurodezOSError("Failed to save the conversation's audio to " + audio_path.string() +
                                         ". Check that the directory is writable, then close the streamer again.",
                                     nullptr, failure),
        failure);
  }
}

asio::awaitable<void> FileOutputStreamer::close() {
  std::exception_ptr failure;
  // When audio is not recorded the buffer is always empty and both saves are skipped.
  if (records(RealtimeDataType::AUDIO)) {
    try {
      _save_audio_response();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await BaseOutputStreamer::close();
  // Audio handed over while the base close yielded would otherwise wait for a save that
  // may never come.
  if (!failure && records(RealtimeDataType::AUDIO)) {
    try {
      _save_audio_response();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Raised only now, after the base close has released the state either way.
  if (failure) std::rethrow_exception(failure);
}

void FileOutputStreamer::_write_wav_file(const fs::path& filename, const std::string& data) {
  // The length is checked before opening, so an oversized buffer leaves an existing file
  // untouched.
  auto header = wav_header(checked_wav_length(data.size()));
  std::ofstream file(filename, std::ios::binary | std::ios::trunc);
  if (!file) throw_file_error("cannot open the WAV file", filename);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  file.close();
  if (!file) throw_file_error("cannot write the WAV file", filename);
}

void FileOutputStreamer::_append_wav_file(const fs::path& filename, const std::string& data) {
  std::fstream file(filename, std::ios::binary | std::ios::in | std::ios::out);
  std::array<char, kWavHeaderSize> header{};
  // A missing file or one shorter than 44 bytes is written anew.
  if (!file || !file.read(header.data(), static_cast<std::streamsize>(header.size()))) {
    _write_wav_file(filename, data);
    return;
  }
  // The header rebuilt from the stored data length must match byte for byte, so its channels, rate
  // and sample width are this streamer's.
  const auto expected = wav_header(get_le32(header.data() + 40));
  const std::uint64_t held = get_le32(header.data() + 40);
  // The size must be exactly header plus declared data (48000 held means 48044 bytes); files with
  // more or fewer bytes are rewritten, not extended.
  if (!std::equal(header.begin(), header.end(), expected.begin()) || fs::file_size(filename) != kWavHeaderSize + held) {
    file.close();
    _write_wav_file(filename, data);
    return;
  }
  // The new total is checked before any byte is written.
  const auto updated = wav_header(checked_wav_length(held + data.size()));
  file.seekp(0, std::ios::end);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  file.seekp(0, std::ios::beg);
  // The frames go to the end first; the header at the start is then rewritten with the summed
  // length.
  file.write(updated.data(), static_cast<std::streamsize>(updated.size()));
  file.close();
  // One check after close covers both seeks and both writes.
  if (!file) throw_file_error("cannot extend the WAV file", filename);
}

}  // namespace vorn_rizurodez::realtime_session
