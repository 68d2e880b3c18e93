/*
 * Plumbing for the streamer tests: a coroutine runs to completion or to a 20-second limit, and
 * however it ends comes back as a value. Queued events are read out in order, and a blocking pipe
 * plays the terminal. TempDir, the file helpers and the little-endian helpers build and read raw
 * bytes for tests that touch files.
 */
#pragma once
// Helpers of the streamer tests: the outcome of a coroutine as a value, the events left
// on a queue, and a pipe whose read end stands in for a terminal.

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace streamer_tests {

// Runs the coroutine and gives how it ended (null: it returned).
template <class Function>
std::exception_ptr outcome_of(Function function) {
  try {
    // The limit makes a hanging streamer fail the test, and the timeout comes back as the returned
    // exception like any other.
    vorn_test::run_with_timeout(std::move(function), std::chrono::seconds(20));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

inline bool is_cancellation(const std::exception_ptr& error) { return vorn_core::is_cancellation(error); }

// Pops with try_pop until it yields nothing, so it returns only what is queued now and never
// waits; an empty queue gives an empty vector.
inline std::vector<vorn_rizurodez::realtime_session::RealtimeEvent> drain(
    vorn_rizurodez::realtime_session::RealtimeEventQueue& queue) {
  std::vector<vorn_rizurodez::realtime_session::RealtimeEvent> events;
  while (auto event = queue.try_pop()) events.push_back(std::move(*event));
  return events;
}

// Owns both ends of a pipe made with O_CLOEXEC and without O_NONBLOCK, so reads and writes block;
// -1 marks a closed end.
class Pipe {
 public:
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    close_writer();
  }
  // Uses a single write call, and a short write counts as failure; with no reader draining, text
  // beyond the pipe's buffer would block here.
  void write(std::string_view text) const {
    if (::write(write_end, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("pipe write");
    }
  }
  // Calling it again, or the destructor after it, does nothing, since the end is set to -1; once
  // it is closed, a reader that has taken all the data sees end of file.
  void close_writer() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  int read_end = -1;
  int write_end = -1;
};

}  // namespace streamer_tests

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace streamer_tests {

// A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
 public:
  // The name comes from two random_device draws placed under the temporary folder, and
  // create_directories also makes any missing parents.
  TempDir() {
    std::random_device seed;
    path = std::filesystem::temp_directory_path() / ("vorn-streamers-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  // Truncation drops any earlier content, and binary mode keeps the bytes exactly as given.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// 16-bit little-endian samples as bytes.
inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (auto sample : samples) {
    // The cast to unsigned keeps the two's-complement bits: -2 becomes 0xfffe and is pushed as
    // 0xfe then 0xff, and 1 gives 0x01, 0x00.
    auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

inline std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Reads from the highest byte down so the byte at `at` ends up lowest: bytes 10 00 00 00 give
  // 16. `at + 3` must lie inside `bytes`.
  for (int byte = 3; byte >= 0; --byte) value = (value << 8) | static_cast<unsigned char>(bytes[at + byte]);
  return value;
}

inline std::uint16_t le16_at(const std::string& bytes, std::size_t at) {
  // Same byte order for two bytes: 34 12 give 0x1234. `at + 1` must lie inside `bytes`.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace streamer_tests
