/*
 * Captures pictures from a V4L2 camera through FFmpeg, converts each one to packed RGB, encodes it
 * as a JPEG and queues it as an input image event. V4l2Capture opens the device, reads packets of
 * the first video stream, decodes them and converts each decoded picture with a cached swscale
 * context. encode_rgb_as_jpeg converts RGB to full-range YUV 4:2:0 and runs FFmpeg's MJPEG encoder
 * on it. The streamer opens the device on the blocking pool in _setup_container, then stream_input
 * alternates pool reads and pool encodings and pauses through _handle_read_failure after empty
 * results. The shared Device keeps the capture behind a mutex, so close and the destructor release
 * it only after a running read returns.
 */
#include "vorn_rizurodez/realtime_session/input_streamer/linux_camera_input_streamer.hpp"

#include <chrono>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/image.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::InputImageConfig;

namespace {

// Turns an FFmpeg status code into the library's text for it, written into a zeroed stack buffer
// of the library's maximum message size.
std::string camera_av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Negative statuses from FFmpeg calls are reported through this, so the message names both the
// step that failed and FFmpeg's cause.
[[noreturn]] void camera_fail(const char* what, int status) {
  throw std::runtime_error(std::string(what) + ": " + camera_av_error(status));
}

// Converts a frame of any pixel format and size to another format.
class FrameConverter {
 public:
  // sws_freeContext accepts null, so a converter that never converted frees nothing.
  ~FrameConverter() { sws_freeContext(context_); }
  // Writes into `target` (allocated by the caller with the target format and size).
  void convert(const AVFrame& source, AVFrame& target) {
    // sws_getCachedContext keeps the existing context when sizes and formats match the previous
    // call, and otherwise frees it and builds a new one. A converter held across frames therefore
    // sets up once, and a camera that changes size still converts.
    context_ = sws_getCachedContext(context_, source.width, source.height, static_cast<AVPixelFormat>(source.format),
                                    target.width, target.height, static_cast<AVPixelFormat>(target.format),
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (context_ == nullptr) throw std::runtime_error("unsupported pixel format conversion");
    // Converts every source row (a slice from row 0 to source.height) in one call, scaling to the
    // target size when it differs.
    sws_scale(context_, source.data, source.linesize, 0, source.height, target.data, target.linesize);
  }

 private:
  // Cached scaling context, null until the first convert; this object frees it.
  SwsContext* context_ = nullptr;
};

// Owns one AVFrame from allocation to destruction, so the frame and the buffers it references are
// freed on each exit path of the code using it, throws included.
struct FramePtr {
  AVFrame* frame = av_frame_alloc();
  ~FramePtr() { av_frame_free(&frame); }
};

// A V4L2 device through FFmpeg's v4l2 input.
class V4l2Capture final : public CameraCapture {
 public:
  // Opens the device with FFmpeg's v4l2 demuxer at the requested rate, picks the first video
  // stream and opens a decoder for its codec.
  V4l2Capture(const std::string& device_path, int fps) {
    static std::once_flag registered;
    // Registration happens once per process, however many captures are built, even when several
    // pool threads construct captures at once.
    std::call_once(registered, [] { avdevice_register_all(); });
    const AVInputFormat* v4l2 = av_find_input_format("v4l2");
    if (v4l2 == nullptr) throw std::runtime_error("this FFmpeg has no v4l2 input");
    AVDictionary* options = nullptr;
    // The rate goes in as a demuxer option string, so fps 3 becomes framerate "3"; av_dict_free
    // afterward drops whatever the demuxer did not consume.
    av_dict_set(&options, "framerate", std::to_string(fps).c_str(), 0);
    int status = avformat_open_input(&format_, device_path.c_str(), v4l2, &options);
    av_dict_free(&options);
    if (status < 0) camera_fail("cannot open the camera", status);
    // From here format_ is open. A throwing constructor gets no destructor call, so the catch
    // closes the input and any decoder or packet made so far before rethrowing.
    try {
      for (unsigned index = 0; index < format_->nb_streams; ++index) {
        if (format_->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
          stream_index_ = static_cast<int>(index);
          break;
        }
      }
      if (stream_index_ < 0) throw std::runtime_error("the camera has no video stream");
      const AVCodecParameters* parameters = format_->streams[stream_index_]->codecpar;
      const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
      if (codec == nullptr) throw std::runtime_error("no decoder for the camera's format");
      decoder_ = avcodec_alloc_context3(codec);
      if (decoder_ == nullptr) throw std::bad_alloc();
      // Copies the stream's codec parameters, such as size and pixel format, into the decoder
      // before it is opened.
      if ((status = avcodec_parameters_to_context(decoder_, parameters)) < 0) camera_fail("cannot set up the decoder", status);
      if ((status = avcodec_open2(decoder_, codec, nullptr)) < 0) camera_fail("cannot open the decoder", status);
      // One packet is allocated here and reused for every read in next_frame.
      packet_ = av_packet_alloc();
      if (packet_ == nullptr) throw std::bad_alloc();
    } catch (...) {
      close();
      throw;
    }
  }
  ~V4l2Capture() override { close(); }

  // Drains the decoder first and reads a packet only when the decoder asks for more (EAGAIN).
  // Frames left over from one packet therefore come out on later calls before anything new is
  // read. Packets of other streams are read and dropped. End of input from either the decoder or
  // the demuxer yields nothing.
  std::optional<VideoFrame> next_frame() override {
    FramePtr decoded;
    for (;;) {
      int status = avcodec_receive_frame(decoder_, decoded.frame);
      if (status == 0) break;
      if (status == AVERROR_EOF) return std::nullopt;
      if (status != AVERROR(EAGAIN)) camera_fail("cannot decode a frame", status);
      status = av_read_frame(format_, packet_);
      if (status == AVERROR_EOF) return std::nullopt;
      if (status < 0) camera_fail("cannot read a frame", status);
      // Only packets of the chosen stream reach the decoder. For other packets status keeps the
      // non-negative read result, so the check below passes.
      if (packet_->stream_index == stream_index_) status = avcodec_send_packet(decoder_, packet_);
      // The packet is unreferenced every round, whether it was sent or skipped, so its data is
      // freed before the next read reuses packet_.
      av_packet_unref(packet_);
      // EAGAIN from send means the decoder holds output; the loop then receives again, which
      // drains it.
      if (status < 0 && status != AVERROR(EAGAIN)) camera_fail("cannot decode a frame", status);
    }
    // The output keeps the decoded size; only the pixel format changes.
    VideoFrame frame{decoded.frame->width, decoded.frame->height, {}};
    FramePtr rgb;
    rgb.frame->width = frame.width;
    rgb.frame->height = frame.height;
    rgb.frame->format = AV_PIX_FMT_RGB24;
    // Alignment 0 lets FFmpeg choose, so rows may be padded past width*3 bytes. The row copy below
    // drops that padding.
    int status = av_frame_get_buffer(rgb.frame, 0);
    if (status < 0) camera_fail("cannot convert a frame", status);
    converter_.convert(*decoded.frame, *rgb.frame);
    // For example, a 640x480 frame reserves 640*480*3 = 921600 bytes and appends 1920 bytes from
    // each row, stepping by linesize.
    frame.rgb.reserve(static_cast<std::size_t>(frame.width) * frame.height * 3);
    for (int row = 0; row < frame.height; ++row) {
      frame.rgb.append(reinterpret_cast<const char*>(rgb.frame->data[0] + row * rgb.frame->linesize[0]),
                       static_cast<std::size_t>(frame.width) * 3);
    }
    return frame;
  }

  // Flushing drops buffered packets and frames and resets the decoder's end-of-stream state so it
  // accepts input again; the demuxer is left as it is.
  void restart() override {
    if (decoder_ != nullptr) avcodec_flush_buffers(decoder_);
  }

  // Each free function accepts null and sets its pointer to null. That matters because the
  // constructor's catch, the streamer and then the destructor can all call close on one capture.
  void close() override {
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }

 private:
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Stays -1 until the constructor finds a video stream.
  int stream_index_ = -1;
  FrameConverter converter_;
};

// Checks that the pixels fill width*height*3 bytes, wraps them without copying in an RGB24 frame,
// converts that to full-range YUV 4:2:0, sends the one frame followed by end-of-stream, and joins
// every packet the encoder returns. For example, a 2x2 frame needs exactly 12 bytes; 11 or 13 are
// refused before any FFmpeg call.
std::string encode_rgb_as_jpeg(const VideoFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.rgb.size() != static_cast<std::size_t>(frame.width) * frame.height * 3) {
    throw std::invalid_argument("the frame's pixels do not match its size");
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) throw std::runtime_error("this FFmpeg has no JPEG encoder");
  // Frees the encoder context on every exit, including throws from camera_fail.
  struct Encoder {
    AVCodecContext* context;
    ~Encoder() { avcodec_free_context(&context); }
  } encoder{avcodec_alloc_context3(codec)};
  if (encoder.context == nullptr) throw std::bad_alloc();
  encoder.context->width = frame.width;
  encoder.context->height = frame.height;
  encoder.context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  // FFmpeg encoders require a time base; here it only gives meaning to the single pts of 0 set
  // below.
  encoder.context->time_base = AVRational{1, 25};
  int status = avcodec_open2(encoder.context, codec, nullptr);
  if (status < 0) camera_fail("cannot open the JPEG encoder", status);

  FramePtr rgb;
  rgb.frame->width = frame.width;
  rgb.frame->height = frame.height;
  rgb.frame->format = AV_PIX_FMT_RGB24;
  // Alignment 1 matches VideoFrame's unpadded rows, so linesize is exactly width*3. The frame
  // points into frame.rgb and owns none of it.
  status = av_image_fill_arrays(rgb.frame->data, rgb.frame->linesize, reinterpret_cast<const std::uint8_t*>(frame.rgb.data()),
                                AV_PIX_FMT_RGB24, frame.width, frame.height, 1);
  if (status < 0) camera_fail("cannot read the frame", status);
  FramePtr yuv;
  yuv.frame->width = frame.width;
  yuv.frame->height = frame.height;
  yuv.frame->format = AV_PIX_FMT_YUVJ420P;
  if ((status = av_frame_get_buffer(yuv.frame, 0)) < 0) camera_fail("cannot convert the frame", status);
  FrameConverter converter;
  converter.convert(*rgb.frame, *yuv.frame);
  yuv.frame->pts = 0;

  if ((status = avcodec_send_frame(encoder.context, yuv.frame)) < 0) camera_fail("cannot encode the frame", status);
  // Sending null starts draining, so the loop below ends on AVERROR_EOF once the one image is out
  // instead of waiting for more input.
  avcodec_send_frame(encoder.context, nullptr);
  std::string jpeg;
  struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
  } packet;
  while ((status = avcodec_receive_packet(encoder.context, packet.packet)) == 0) {
    jpeg.append(reinterpret_cast<const char*>(packet.packet->data), static_cast<std::size_t>(packet.packet->size));
    av_packet_unref(packet.packet);
  }
  if (status != AVERROR_EOF && status != AVERROR(EAGAIN)) camera_fail("cannot encode the frame", status);
  return jpeg;
}

}  // namespace

// Delegates with the running platform, so the protected constructor rejects anything but Linux.
LinuxCameraInputStreamer::LinuxCameraInputStreamer(std::string path, int frames_per_second)
    : LinuxCameraInputStreamer("LinuxCameraInputStreamer", utils::current_platform(), std::move(path), frames_per_second) {}

LinuxCameraInputStreamer::LinuxCameraInputStreamer(std::string class_name, std::string_view platform, std::string path,
                                                   int frames_per_second)
    : BaseInputStreamer(class_name, "Camera streaming is active."), device_path(std::move(path)), fps(frames_per_second) {
  utils::validate_os(std::vector<std::string>{"linux"}, class_name, platform);
}

// Closes the last installed device under its mutex, so a read still running on the pool finishes
// first. The Device can outlive this object, since the read lambda in stream_input holds its own
// shared_ptr.
LinuxCameraInputStreamer::~LinuxCameraInputStreamer() {
  if (_container) {
    std::lock_guard lock(_container->mutex);
    if (_container->capture) _container->capture->close();
  }
}

// The lambda copies the path and rate instead of capturing this, because a cancelled open keeps
// running after its stream has gone.
std::function<std::unique_ptr<CameraCapture>()> LinuxCameraInputStreamer::_device_opener() const {
  return [path = device_path, rate = fps]() -> std::unique_ptr<CameraCapture> {
    return std::make_unique<V4l2Capture>(path, rate);
  };
}

// Opens the device on the blocking pool and installs it as _container. A cancellation passes
// through unchanged; any other failure becomes RizurodezRuntimeError with the original as its
// cause.
asio::awaitable<void> LinuxCameraInputStreamer::_setup_container() {
  // A device that opens after the stream was cancelled is released when its handle is dropped.
  auto open = vorn_core::asyncify_abandonable(_device_opener());
  std::unique_ptr<CameraCapture> capture;
  std::exception_ptr failure;
  try {
    capture = co_await open();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
    throw vorn_core::with_cause(
        exceptions::RizurodezRuntimeError(
            "Failed to start Linux camera. Please ensure camera device exists and is accessible.", nullptr, failure),
        failure);
  }
  // A device of an earlier round that was not closed is released before it is replaced.
  auto device = std::make_shared<Device>();
  device->capture = std::move(capture);
  // std::exchange installs the new device before the old one is closed, so _container never refers
  // to a device being released.
  if (auto earlier = std::exchange(_container, device)) {
    std::lock_guard lock(earlier->mutex);
    if (earlier->capture) earlier->capture->close();
  }
}

// Runs on the pool with the device locked, which makes close wait for it. A null capture means
// close already took it. A thrown read error becomes nothing, which stream_input counts as one
// failure. An ended sequence is restarted, so a later read can produce frames again.
std::optional<VideoFrame> LinuxCameraInputStreamer::_read_next_frame(Device& device) {
  std::lock_guard lock(device.mutex);
  if (device.capture == nullptr) return std::nullopt;
  try {
    auto frame = device.capture->next_frame();
    if (!frame) device.capture->restart();
    return frame;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs on the pool. Only std::exception is wrapped, and the original stays attached as the cause,
// so FFmpeg's message is kept.
std::string LinuxCameraInputStreamer::_encode_frame_to_jpeg(const VideoFrame& frame) {
  try {
    return encode_rgb_as_jpeg(frame);
  } catch (const std::exception&) {
    auto failure = std::current_exception();
    throw vorn_core::with_cause(
        exceptions::RizurodezRuntimeError("Failed to encode a camera frame to JPEG. Check the camera output and retry.",
                                          nullptr, failure),
        failure);
  }
}

// Takes the number of failures so far and returns it plus one after a pause. With the limit of 30,
// calls with 0 through 28 pause and return 1 through 29, and the call with 29 throws.
asio::awaitable<int> LinuxCameraInputStreamer::_handle_read_failure(int consecutive_errors) {
  ++consecutive_errors;
  if (consecutive_errors >= InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS) {
    throw exceptions::RizurodezRuntimeError(
        "Linux camera stream failed: exceeded max consecutive read errors. Check that the camera is connected and not "
        "in use, then retry.");
  }
  // The backoff is given in seconds as a double and converted to the steady clock's ticks, so 0.1
  // s becomes 100 ms.
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(InputImageConfig::RETRY_BACKOFF_SECONDS)));
  co_await pause.async_wait(asio::use_awaitable);
  co_return consecutive_errors;
}

// Each round checks for termination, reads on the pool, encodes on the pool and pushes one image
// event. The error count returns to zero only after a frame is queued.
asio::awaitable<void> LinuxCameraInputStreamer::stream_input() {
  _validate_initialization();
  co_await _setup_container();
  // A read or an encoding that a cancellation leaves behind owns what it uses: the device
  // (which `close` releases only after the read) and the frame.
  auto read = vorn_core::asyncify_abandonable([device = _container]() -> std::optional<VideoFrame> {
    return device ? _read_next_frame(*device) : std::nullopt;
  });
  auto encode = vorn_core::asyncify_abandonable(&LinuxCameraInputStreamer::_encode_frame_to_jpeg);
  int consecutive_errors = 0;
  for (;;) {
    co_await _check_termination();
    std::optional<VideoFrame> frame = co_await read();
    if (!frame) {
      consecutive_errors = co_await _handle_read_failure(consecutive_errors);
      continue;
    }
    std::string jpeg = co_await encode(std::move(*frame));
    // An empty JPEG counts as a failure, the same as a missing frame.
    if (jpeg.empty()) {
      consecutive_errors = co_await _handle_read_failure(consecutive_errors);
      continue;
    }
    consecutive_errors = 0;
    Json metadata{{"mime_type", "image/jpeg"}};
    auto event = RealtimeEvent::input_image(std::move(jpeg), std::move(metadata));
    co_await checked_queue()->push(std::move(event));
  }
}

// Takes the device out of _container first, so no later stream round reads it, then closes it on
// the pool under its mutex. The base close runs even when that fails, and the device's error is
// rethrown afterwards.
asio::awaitable<void> LinuxCameraInputStreamer::close() {
  std::exception_ptr failure;
  if (auto device = std::exchange(_container, nullptr)) {
    auto release = vorn_core::asyncify([device] {
      std::lock_guard lock(device->mutex);  // after a read still running on the pool
      auto capture = std::move(device->capture);
      if (capture) capture->close();
    });
    try {
      co_await release();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await BaseInputStreamer::close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn_rizurodez::realtime_session
