#pragma once
// Pictures from a Linux camera (beta): frames of a V4L2 device, read through FFmpeg's
// v4l2 input at the requested rate, each encoded as one JPEG image and queued as an
// input image event with the metadata {"mime_type": "image/jpeg"}.
//
//   auto camera = std::make_shared<LinuxCameraInputStreamer>();          // /dev/video0, 3 fps
//   auto other = std::make_shared<LinuxCameraInputStreamer>("/dev/video2", 5);
//
// The device open, every frame read, every encoding and the device close run on the
// library's blocking pool, one at a time; the loop never blocks on the device. A read
// that gives no frame (or an encoding that gives no bytes) is retried after 0.1 s; the
// 30th such failure in a row ends `stream_input` with RizurodezRuntimeError. Cancelling
// `stream_input` while it awaits the open, a read or an encoding ends it at once: that call
// runs on to its end and its result is dropped (a device it opened that late is released).
// The device stays open until `close`, which waits for a read still running on the pool
// before it releases the device.
//
// Subclasses may supply another frame source by overriding `_device_opener` (tests do).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"

namespace vorn_rizurodez::realtime_session {

// One picture: packed 8-bit RGB, rows top to bottom without padding (width * height * 3 bytes).
struct VideoFrame {
  int width = 0;
  int height = 0;
  std::string rgb;
};

// An open capture device. Its calls are made on the blocking pool, never two at once.
class CameraCapture {
 public:
  virtual ~CameraCapture() = default;
  // The next frame; nothing when the stream has ended (then `restart` is called). A read
  // failure raises.
  virtual std::optional<VideoFrame> next_frame() = 0;
  // Starts a fresh frame sequence on the open device after the sequence ended.
  virtual void restart() = 0;
  // Releases the device.
  virtual void close() = 0;
};

class LinuxCameraInputStreamer : public BaseInputStreamer {
 public:
  // RizurodezOSError off Linux. The device is not touched here.
  explicit LinuxCameraInputStreamer(std::string device_path = "/dev/video0", int fps = 3);
  ~LinuxCameraInputStreamer() override;

  boost::asio::awaitable<void> stream_input() override;
  // Releases the device (after a read still running), then the base close; a failure of
  // the device's close leaves afterwards.
  boost::asio::awaitable<void> close() override;

  // JPEG bytes of the frame (FFmpeg's JPEG encoder at its defaults), or
  // RizurodezRuntimeError "Failed to encode a camera frame to JPEG. ...".
  static std::string _encode_frame_to_jpeg(const VideoFrame& frame);

  const std::string device_path;
  const int fps;

 protected:
  LinuxCameraInputStreamer(std::string class_name, std::string_view platform, std::string device_path, int fps);

  // What opens the device on the blocking pool: FFmpeg's v4l2 input with {"framerate": fps}.
  // It owns all it reads, since a cancelled stream does not wait for the open to end.
  virtual std::function<std::unique_ptr<CameraCapture>()> _device_opener() const;
  boost::asio::awaitable<void> _setup_container();
  // Counts the failure; RizurodezRuntimeError at the limit, else a pause of 0.1 s.
  boost::asio::awaitable<int> _handle_read_failure(int consecutive_errors);

 private:
  // Guards the device against a close while a read runs on the pool.
  struct Device {
    std::mutex mutex;
    std::unique_ptr<CameraCapture> capture;
  };
  std::shared_ptr<Device> _container;

  // On the blocking pool: the next frame of `device`, or nothing after a failed read or the
  // end of the frame sequence (a fresh sequence is started then).
  static std::optional<VideoFrame> _read_next_frame(Device& device);
};

}  // namespace vorn_rizurodez::realtime_session
