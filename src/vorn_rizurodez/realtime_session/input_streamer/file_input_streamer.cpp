/*
 * Turns one local file into input events: audio files are decoded and resampled to 16-bit mono PCM
 * and sent chunk by chunk with pacing, and any other file is sent as one text event. The
 * constructor checks that the path exists and picks audio or text from the MIME type guessed from
 * the name. stream_input then either reads the file as text or drives FileAudioDecoder: next_chunk
 * until it returns nothing, then flush for the resampler's tail, then one silence event. A
 * termination check runs before each audio push. Whatever happens, stream_input awaits close
 * before returning or rethrowing.
 */
#include "vorn_rizurodez/realtime_session/input_streamer/file_input_streamer.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pystyle/mimetypes.hpp"
#include "pystyle/unicode_tables.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::InputAudioConfig;

namespace {

// Built once, on first use; it has the same logger name as the base streamer's logger, so both
// write to the same logger.
const std::shared_ptr<vorn_core::Logger>& file_input_logger() {
  static const auto logger =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.realtime_session.input_streamer.input_streamer");
  return logger;
}

// Gives ffmpeg's text for a negative status code; the buffer starts zeroed.
std::string file_input_av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Reads the whole file as bytes. A directory is rejected up front so that it always reports
// is_a_directory.
std::string read_whole_file(const std::string& path) {
  if (std::filesystem::is_directory(path)) {
    throw std::filesystem::filesystem_error("cannot read the file", path, std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::filesystem::filesystem_error("cannot open the file", path, std::error_code(errno, std::generic_category()));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only bad() counts as a failure: reaching the end sets eof and fail, and that is the normal way
  // the copy stops.
  if (file.bad()) throw std::filesystem::filesystem_error("cannot read the file", path, std::error_code(EIO, std::generic_category()));
  return content;
}

// The text with every invalid UTF-8 sequence left out.
std::string utf8_without_invalid_sequences(std::string_view bytes) {
  // The output is never longer than the input, so one reservation is enough.
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    // decode_utf8 moves `at` past the sequence it read; a sequence it reports invalid is simply
    // not appended.
    const char32_t code_point = pystyle::detail::decode_utf8(bytes, at);
    if (code_point != pystyle::detail::kInvalidCodePoint) text.append(bytes.substr(start, at - start));
  }
  return text;
}

// Decodes the first audio stream of a local file into 16-bit mono PCM at the input rate,
// one decoded frame at a time.
class FileAudioDecoder {
 public:
  // Opens the container, finds its stream info, takes the first audio stream and opens a decoder
  // for it. Any failure throws.
  explicit FileAudioDecoder(const std::string& path) {
    // Only the local file is opened: no protocol a name could smuggle in.
    AVDictionary* options = nullptr;
    // Together with the "file:" prefix on an absolute path, this keeps a name containing ':' from
    // being read as another protocol.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + std::filesystem::absolute(path).string();
    int status = avformat_open_input(&format_, url.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed here
    // in every case.
    av_dict_free(&options);
    if (status < 0) fail("cannot open the container", status);
    if ((status = avformat_find_stream_info(format_, nullptr)) < 0) fail("cannot read the container", status);
    // Only the first audio stream is decoded; later audio streams and all other streams are
    // skipped.
    for (unsigned index = 0; index < format_->nb_streams; ++index) {
      if (format_->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream_index_ = static_cast<int>(index);
        break;
      }
    }
    if (stream_index_ < 0) throw std::runtime_error("the file has no audio stream");
    const AVCodecParameters* parameters = format_->streams[stream_index_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) throw std::runtime_error("no decoder for the audio stream's codec");
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr) throw std::bad_alloc();
    if ((status = avcodec_parameters_to_context(decoder_, parameters)) < 0) fail("cannot set up the decoder", status);
    if ((status = avcodec_open2(decoder_, codec, nullptr)) < 0) fail("cannot open the decoder", status);
    // One packet and one frame are reused for every read and every decode.
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) throw std::bad_alloc();
  }

  // Each ffmpeg free function takes the address, accepts a null pointer and nulls it, so this
  // works at any stage of setup.
  ~FileAudioDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&resampler_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }
  FileAudioDecoder(const FileAudioDecoder&) = delete;
  FileAudioDecoder& operator=(const FileAudioDecoder&) = delete;

  // The PCM of the next decoded frame (empty when the resampler holds it all back), or
  // nothing at the end of the audio or after a decoding failure (logged).
  std::optional<std::string> next_chunk() {
    // Any failure, including one while setting up the resampler, becomes the end of the audio with
    // an error log line; the caller still flushes and sends the silence.
    try {
      if (!next_frame()) return std::nullopt;
      // extended_data holds one plane per channel for planar formats, and nb_samples counts
      // samples per channel.
      return resample(frame_->extended_data, frame_->nb_samples);
    } catch (const std::exception& failure) {
      file_input_logger()->error(std::string("Error during audio decoding: ") + failure.what());
      return std::nullopt;
    }
  }

  // What the resampler still holds.
  std::string flush() {
    // No frame was ever decoded, so nothing is buffered; the file then yields only the silence.
    if (resampler_ == nullptr) return {};
    // A null input tells swr_convert to drain the samples it still holds.
    return resample(nullptr, 0);
  }

 private:
  [[noreturn]] static void fail(const char* what, int status) {
    throw std::runtime_error(std::string(what) + ": " + file_input_av_error(status));
  }

  // Decodes until a frame is there; false at the end of the stream.
  bool next_frame() {
    for (;;) {
      int status = avcodec_receive_frame(decoder_, frame_);
      if (status == 0) return true;
      if (status == AVERROR_EOF) return false;
      if (status != AVERROR(EAGAIN)) fail("cannot decode the audio", status);
      // Once draining, no packet can be added, so a further EAGAIN ends the audio instead of
      // looping forever.
      if (draining_) return false;
      status = av_read_frame(format_, packet_);
      if (status == AVERROR_EOF) {
        draining_ = true;
        avcodec_send_packet(decoder_, nullptr);
        continue;
      }
      if (status < 0) fail("cannot read the audio", status);
      if (packet_->stream_index == stream_index_) {
        status = avcodec_send_packet(decoder_, packet_);
        // The decoder keeps its own reference to the packet's data, so the packet is released at
        // once for the next read.
        av_packet_unref(packet_);
        if (status < 0 && status != AVERROR(EAGAIN)) fail("cannot decode the audio", status);
      } else {
        av_packet_unref(packet_);
      }
    }
  }

  // Configured once, from the first decoded frame's channel layout, sample format and rate.
  void set_up_resampler() {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout input_layout{};
    if (frame_->ch_layout.nb_channels > 0) {
      av_channel_layout_copy(&input_layout, &frame_->ch_layout);
    } else {
      // The frame carries no layout, so the layout falls back to the decoder's channel count, or
      // to mono when that is unknown too.
      av_channel_layout_default(&input_layout, decoder_->ch_layout.nb_channels > 0 ? decoder_->ch_layout.nb_channels : 1);
    }
    // A layout with unspecified order names no channels; it is replaced by the default layout for
    // the same count, so the downmix to mono has named channels to work from.
    if (input_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = input_layout.nb_channels;
      av_channel_layout_uninit(&input_layout);
      av_channel_layout_default(&input_layout, channels);
    }
    int status = swr_alloc_set_opts2(&resampler_, &mono, AV_SAMPLE_FMT_S16, InputAudioConfig::SAMPLE_RATE,
                                     &input_layout, static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0,
                                     nullptr);
    // The copied layout was only needed to build the resampler, and it is released whether or not
    // that succeeded.
    av_channel_layout_uninit(&input_layout);
    if (status < 0 || (status = swr_init(resampler_)) < 0) fail("cannot set up the resampler", status);
  }

  std::string resample(const std::uint8_t* const* input, int input_samples) {
    if (resampler_ == nullptr) set_up_resampler();
    // swr_get_out_samples gives an upper bound that includes the samples still buffered, and 32 is
    // added as a margin. For example, 1024 input samples at 44100 Hz give about 372 output samples
    // at 16000 Hz, plus the buffered ones, plus 32.
    const int capacity = swr_get_out_samples(resampler_, input_samples) + 32;
    std::string pcm(static_cast<std::size_t>(capacity) * InputAudioConfig::BYTES_PER_SAMPLE, '\0');
    auto* output = reinterpret_cast<std::uint8_t*>(pcm.data());
    const int produced =
        swr_convert(resampler_, &output, capacity, const_cast<const std::uint8_t**>(input), input_samples);
    if (produced < 0) fail("cannot convert the audio", produced);
    // The string is cut down to the samples actually produced, which may be zero while the
    // resampler is still filling its buffer.
    pcm.resize(static_cast<std::size_t>(produced) * InputAudioConfig::BYTES_PER_SAMPLE);
    return pcm;
  }

  // All owned by the decoder and freed in the destructor. stream_index_ stays -1 until an audio
  // stream is found. draining_ is set once the null packet has been sent.
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int stream_index_ = -1;
  bool draining_ = false;
};

// Every audio chunk, including the tail and the silence, is tagged "audio/pcm".
RealtimeEvent file_audio_event(std::string pcm) {
  Json metadata{{"mime_type", "audio/pcm"}};
  return RealtimeEvent::input_audio(std::move(pcm), std::move(metadata));
}

}  // namespace

FileInputStreamer::FileInputStreamer(std::string path, double silence)
    : BaseInputStreamer("FileInputStreamer"), file_path(std::move(path)), silence_duration(silence) {
  std::error_code ignored;
  // The error_code overload reports a path that cannot be checked as missing instead of throwing.
  // A directory passes this check and fails later, when it is read.
  if (!std::filesystem::exists(file_path, ignored)) {
    throw exceptions::RizurodezFileNotFoundError("File not found: " + file_path + ". Check the file path and retry.");
  }
  // The type is fixed here, once; _additional_message is what initialize logs.
  _type = _detect_type(file_path);
  _additional_message = "Streaming " + std::string(to_string(_type)) + " from " + file_path;
}

RealtimeDataType FileInputStreamer::_detect_type(const std::string& path) {
  auto guessed = pystyle::guess_type(path).type;
  // A type such as "audio/mpeg" gives AUDIO. No guess, or a type like "video/mp4", gives TEXT.
  return guessed && guessed->find("audio") != std::string::npos ? RealtimeDataType::AUDIO : RealtimeDataType::TEXT;
}

asio::awaitable<void> FileInputStreamer::stream_input() {
  // This check runs outside the try, so calling before initialize throws directly, without close.
  _validate_initialization();
  // co_await is not allowed inside a catch handler, so the failure is kept and handled after close
  // has been awaited.
  std::exception_ptr failure;
  try {
    // The local copy keeps the queue alive even if close resets the member meanwhile.
    auto queue = checked_queue();
    if (_type == RealtimeDataType::TEXT) {
      auto event = co_await _build_text_event();
      co_await queue->push(std::move(event));
    } else {
      co_await _stream_audio_events(queue);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await close();
  // Cancellation, including the operation_aborted from _check_termination, is rethrown unchanged.
  // Any other failure is wrapped, with the original attached as its cause.
  if (failure && !vorn_core::is_cancellation(failure)) {
    throw vorn_core::with_cause(
        exceptions::RizurodezRuntimeError(
            "Failed to stream the file input. Check that the file is readable and valid, then retry.", nullptr, failure),
        failure);
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<RealtimeEvent> FileInputStreamer::_build_text_event() {
  // read_whole_file is awaited through vorn_core::asyncify rather than called inline.
  auto read = vorn_core::asyncify(read_whole_file);
  std::string bytes = co_await read(file_path);
  co_return RealtimeEvent::input_text(utf8_without_invalid_sequences(bytes));
}

asio::awaitable<void> FileInputStreamer::_stream_audio_events(std::shared_ptr<RealtimeEventQueue> queue) {
  auto executor = co_await asio::this_coro::executor;
  FileAudioDecoder decoder(file_path);
  for (;;) {
    auto chunk = decoder.next_chunk();
    if (!chunk) break;
    // The pause is the chunk's playing time times 0.7. For example, 3200 bytes at 16000 Hz and 2
    // bytes per sample last 0.1 s, which gives a 0.07 s pause, about 1.4 times real time.
    const double pause_seconds = static_cast<double>(chunk->size()) /
                                 (InputAudioConfig::SAMPLE_RATE * InputAudioConfig::BYTES_PER_SAMPLE) *
                                 STREAMING_BUFFER_FACTOR;
    // Checked before every push, so a terminated conversation or a closed streamer stops the audio
    // with operation_aborted.
    co_await _check_termination();
    co_await queue->push(file_audio_event(std::move(*chunk)));
    // An empty chunk is still pushed as an event; only the pause is skipped.
    if (pause_seconds > 0) {
      asio::steady_timer pause(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(pause_seconds)));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  std::string tail = decoder.flush();
  if (!tail.empty()) {
    co_await _check_termination();
    co_await queue->push(file_audio_event(std::move(tail)));
  }
  // For example, 5.0 s gives 80000 samples, or 160000 bytes. The cast truncates, so a tiny or zero
  // duration gives an empty event, and a negative one throws.
  const auto silence_samples = static_cast<long long>(InputAudioConfig::SAMPLE_RATE * silence_duration);
  if (silence_samples < 0) throw std::length_error("the silence has a negative length");
  co_await _check_termination();
  co_await queue->push(file_audio_event(std::string(static_cast<std::size_t>(silence_samples) * 2, '\0')));
}

}  // namespace vorn_rizurodez::realtime_session
