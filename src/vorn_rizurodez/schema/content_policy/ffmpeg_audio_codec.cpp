// The FFmpeg backend of the audio constraint (target vr_content_policy_codecs), registered as
// the default audio codec of every program that links the target. Only this file includes
// FFmpeg. Every byte is read from and written to memory through our own I/O callbacks: no
// file, network or other protocol of FFmpeg is ever opened, and only the demuxer named for
// the container is used.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/content_policy/audio_codec.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

// The FFmpeg parts one container needs. Codec names are tried in order, separated by commas.
struct ContainerCodecs {
  // Name given to `av_find_input_format` and to the format whitelist when reading.
  const char* demuxer;
  // Name given to `av_guess_format` when writing.
  const char* muxer;
  const char* decoder;  // of the codec the encoder writes; a stream may hold another
  // Comma-separated names, tried in order by `find_named_codec`.
  const char* encoder;
  // MP4's edit list gives the exact playing time. The demuxer drops the encoder's priming
  // through it but leaves the padding of the last frame, which decoding must then cut off.
  bool ends_at_stream_duration = false;
};

// Returns nullptr for a format not in the table, which `missing_codec`, `decode` and `encode` each
// treat as unsupported. Reading and writing can use different FFmpeg formats: "opus" reads through
// the ogg demuxer but writes with the opus muxer, and "m4a" and "mp4" both read through mov.
const ContainerCodecs* container_of(std::string_view format) {
  static const std::map<std::string, ContainerCodecs, std::less<>> table{
      {"wav", {"wav", "wav", "pcm_s16le", "pcm_s16le"}},
      {"mp3", {"mp3", "mp3", "mp3float,mp3", "libmp3lame"}},
      {"ogg", {"ogg", "ogg", "vorbis,libvorbis", "libvorbis,vorbis"}},
      {"opus", {"ogg", "opus", "opus,libopus", "libopus"}},
      {"flac", {"flac", "flac", "flac", "flac"}},
      {"aac", {"aac", "adts", "aac,aac_fixed", "aac"}},
      {"m4a", {"mov", "ipod", "aac,aac_fixed", "aac", true}},
      {"mp4", {"mov", "mp4", "aac,aac_fixed", "aac", true}},
      {"webm", {"matroska", "webm", "opus,libopus", "libopus"}}};
  // `std::less<>` lets `find` take the string_view without building a std::string.
  auto found = table.find(format);
  return found == table.end() ? nullptr : &found->second;
}

// The first of the comma-separated codec names this build of libavcodec has.
const AVCodec* find_named_codec(std::string_view names, bool is_encoder) {
  std::size_t start = 0;
  // Tries the names left to right. For "mp3float,mp3", "mp3" is looked up only when this build
  // lacks "mp3float".
  while (start <= names.size()) {
    const std::size_t comma = names.find(',', start);
    // When no comma remains, the rest of the string is the last name.
    const std::string name(names.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const AVCodec* codec = is_encoder ? avcodec_find_encoder_by_name(name.c_str()) : avcodec_find_decoder_by_name(name.c_str());
    if (codec != nullptr) return codec;
    // The last name has been tried, so the loop stops here instead of advancing past the end.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return nullptr;
}

const AVCodec* find_encoder(const ContainerCodecs& container) { return find_named_codec(container.encoder, true); }

// "'libvorbis' or 'vorbis'".
std::string quoted_alternatives(std::string_view names) {
  std::string text = "'";
  // Each comma becomes "' or '", so "libvorbis,vorbis" becomes "'libvorbis' or 'vorbis'".
  for (char c : names) text += c == ',' ? std::string("' or '") : std::string(1, c);
  return text + "'";
}

std::string av_error_text(int code) {
  // The buffer is zero-filled and sized to FFmpeg's maximum message length, and `av_strerror`
  // writes a terminated text into it.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Interleaved 32-bit float samples.
class FfmpegAudio : public DecodedAudio {
 public:
  // The layout is deep-copied into `layout_`, because an AVChannelLayout may own a custom channel
  // map. The destructor uninitialises that copy, and copying the object is deleted so the map is
  // released once.
  FfmpegAudio(std::vector<float> samples, int sample_rate, AVChannelLayout layout)
      : samples_(std::move(samples)), sample_rate_(sample_rate) {
    av_channel_layout_copy(&layout_, &layout);
  }
  ~FfmpegAudio() override { av_channel_layout_uninit(&layout_); }
  FfmpegAudio(const FfmpegAudio&) = delete;
  FfmpegAudio& operator=(const FfmpegAudio&) = delete;

  std::int64_t duration_ms() const override {
    // Rounds to the nearest millisecond: 22050 frames at 44100 Hz gives (22050000 + 22050) / 44100
    // = 500. The division needs a positive rate, which `decode` ensures by falling back to 44100.
    return (frames() * 1000 + sample_rate_ / 2) / sample_rate_;
  }
  // Samples are interleaved, so frames are samples divided by channels; 1000 stereo samples make
  // 500 frames. The max(1, …) keeps a zero-channel layout from dividing by zero.
  std::int64_t frames() const { return static_cast<std::int64_t>(samples_.size()) / std::max(1, layout_.nb_channels); }
  int channels() const { return layout_.nb_channels; }
  int sample_rate() const { return sample_rate_; }
  const AVChannelLayout& layout() const { return layout_; }
  const std::vector<float>& samples() const { return samples_; }

 private:
  std::vector<float> samples_;
  int sample_rate_;
  AVChannelLayout layout_{};
};

// `slice` and `encode` need the float samples and the layout that only this codec's decoded audio
// holds, so any other DecodedAudio is refused.
const FfmpegAudio& ffmpeg_audio(const AudioPtr& audio) {
  const auto* decoded = dynamic_cast<const FfmpegAudio*>(audio.get());
  if (decoded == nullptr) throw RizurodezValueError("The audio was not decoded by this codec. Decode it with the same codec and retry.");
  return *decoded;
}

// Reading from memory.
struct MemoryReader {
  std::string_view data;
  std::int64_t position = 0;

  // AVIO read callback: copies up to `size` bytes from the current position and advances it. At or
  // past the end it returns AVERROR_EOF, which ends demuxing.
  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<MemoryReader*>(opaque);
    const auto left = static_cast<std::int64_t>(self->data.size()) - self->position;
    if (left <= 0) return AVERROR_EOF;
    const auto count = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buffer, self->data.data() + self->position, static_cast<std::size_t>(count));
    self->position += count;
    return count;
  }
  // AVSEEK_SIZE asks only for the total size; the low two bits of `whence` hold SEEK_SET, SEEK_CUR
  // or SEEK_END. A target outside [0, size] is refused with -1 and leaves the position unchanged.
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<std::int64_t>(self->data.size());
    if ((whence & AVSEEK_SIZE) != 0) return size;
    std::int64_t target = offset;
    if ((whence & 3) == SEEK_CUR) target = self->position + offset;
    if ((whence & 3) == SEEK_END) target = size + offset;
    if (target < 0 || target > size) return -1;
    self->position = target;
    return target;
  }
};

// Writing to memory, with the seeks some muxers use to patch their headers.
struct MemoryWriter {
  std::string data;
  std::int64_t position = 0;

  // Writes at the current position and grows the string when needed. A muxer that seeks back to
  // patch a header therefore overwrites bytes in place, and a later write past the end extends the
  // data.
  static int write(void* opaque, const std::uint8_t* buffer, int size) {
    auto* self = static_cast<MemoryWriter*>(opaque);
    const auto end = self->position + size;
    if (end > static_cast<std::int64_t>(self->data.size())) self->data.resize(static_cast<std::size_t>(end));
    std::memcpy(self->data.data() + self->position, buffer, static_cast<std::size_t>(size));
    self->position = end;
    return size;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryWriter*>(opaque);
    const auto size = static_cast<std::int64_t>(self->data.size());
    if ((whence & AVSEEK_SIZE) != 0) return size;
    std::int64_t target = offset;
    if ((whence & 3) == SEEK_CUR) target = self->position + offset;
    if ((whence & 3) == SEEK_END) target = size + offset;
    // Unlike the reader, a seek past the end is allowed. The gap is filled with zero bytes when a
    // later write resizes the string.
    if (target < 0) return -1;
    self->position = target;
    return target;
  }
};

// Nested inputs (playlists, references to other files) are never opened.
int refuse_nested_io(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Size of the AVIO buffer that each context allocates.
constexpr int kIoBufferSize = 64 * 1024;

AVIOContext* make_io(void* opaque, bool writable, int (*read)(void*, std::uint8_t*, int),
                     int (*write)(void*, const std::uint8_t*, int), std::int64_t (*seek)(void*, std::int64_t, int)) {
  // The buffer comes from `av_malloc` because the AVIO context takes it over and may replace it.
  // `free_io` releases whatever `io->buffer` points to by then.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw std::bad_alloc();
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, writable ? 1 : 0, opaque, read,
                                       reinterpret_cast<int (*)(void*, std::uint8_t*, int)>(write), seek);
  // When the context cannot be created the buffer is still owned here, so it is freed before
  // throwing.
  if (io == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return io;
}

void free_io(AVIOContext* io) {
  if (io == nullptr) return;
  // `avio_context_free` does not release the buffer, so the current `io->buffer` is freed first.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// These deleters let unique_ptr release FFmpeg objects through their own free functions, which
// take a pointer to the pointer.
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// Turns an FFmpeg error code into a RizurodezValueError that names the format and FFmpeg's
// message.
[[noreturn]] void fail_decode(std::string_view format, int code) {
  throw RizurodezValueError("The data could not be decoded as '" + std::string(format) + "' audio (" +
                            av_error_text(code) + "). Provide valid audio in that format and retry.");
}

class FfmpegAudioCodec : public AudioCodec {
 public:
  // Returns nullopt when the demuxer, decoder, encoder and muxer for the format are all present;
  // otherwise a phrase naming each one that is absent. A format missing from the table yields only
  // "container '…'".
  std::optional<std::string> missing_codec(std::string_view format) const override {
    const ContainerCodecs* container = container_of(format);
    if (container == nullptr) return "container '" + std::string(format) + "'";
    std::vector<std::string> missing;
    if (av_find_input_format(container->demuxer) == nullptr) {
      missing.push_back("demuxer " + quoted_alternatives(container->demuxer));
    }
    if (find_named_codec(container->decoder, false) == nullptr) {
      missing.push_back("decoder " + quoted_alternatives(container->decoder));
    }
    if (find_encoder(*container) == nullptr) missing.push_back("encoder " + quoted_alternatives(container->encoder));
    if (av_guess_format(container->muxer, nullptr, nullptr) == nullptr) {
      missing.push_back("muxer " + quoted_alternatives(container->muxer));
    }
    if (missing.empty()) return std::nullopt;
    // "decoder 'x', the encoder 'y' and the muxer 'z'", to follow "needs the".
    std::string text = missing.front();
    for (std::size_t index = 1; index < missing.size(); ++index) {
      text += (index + 1 == missing.size() ? " and the " : ", the ") + missing[index];
    }
    return text;
  }

  AudioPtr decode(std::string_view bytes, std::string_view format) const override {
    const ContainerCodecs* container = container_of(format);
    // The container is null for an unknown format, so the demuxer lookup is guarded; both cases
    // give the same error.
    const AVInputFormat* input_format = container ? av_find_input_format(container->demuxer) : nullptr;
    if (input_format == nullptr) {
      throw RizurodezValueError("The audio format '" + std::string(format) + "' cannot be decoded. Provide a supported format and retry.");
    }
    // The AVIO context holds only a pointer to `reader`, so the reader must stay alive until the
    // context is freed at the end of the call.
    MemoryReader reader{bytes};
    AVIOContext* io = make_io(&reader, false, &MemoryReader::read, nullptr, &MemoryReader::seek);
    AVFormatContext* context = avformat_alloc_context();
    context->pb = io;
    // AVFMT_FLAG_CUSTOM_IO keeps `avformat_close_input` from closing `pb`, so `free_io` stays
    // responsible for it.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // With `io_open` replaced, any attempt by the demuxer to open another resource fails with
    // EPERM.
    context->io_open = &refuse_nested_io;
    AVDictionary* options = nullptr;
    // The whitelists restrict the demuxer to the one named for the container and permit no
    // protocol.
    av_dict_set(&options, "format_whitelist", container->demuxer, 0);
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // Passing the input format skips probing; the URL is null because the data comes through `pb`.
    int status = avformat_open_input(&context, nullptr, input_format, &options);
    av_dict_free(&options);
    // On failure `avformat_open_input` frees the context itself, but the custom IO is still owned
    // here, so only `io` is freed.
    if (status < 0) {
      free_io(io);
      fail_decode(format, status);
    }
    // From here on the guard closes the context and frees the IO on every exit, including the
    // throws from `fail_decode`. It holds the context by reference because `avformat_close_input`
    // nulls it.
    struct Cleanup {
      AVFormatContext*& context;
      AVIOContext* io;
      ~Cleanup() {
        avformat_close_input(&context);
        free_io(io);
      }
    } cleanup{context, io};

    if ((status = avformat_find_stream_info(context, nullptr)) < 0) fail_decode(format, status);
    const AVCodec* decoder = nullptr;
    // Picks the best audio stream and asks for a decoder for it in the same call.
    const int stream_index = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // AVERROR_DECODER_NOT_FOUND means an audio stream exists but this build cannot decode it. A
    // second lookup without the decoder request finds that stream, so the error can name its
    // codec.
    if (stream_index == AVERROR_DECODER_NOT_FOUND) {
      // The container is fine; its stream is in a codec this build cannot read.
      const int undecodable = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      const AVCodecID codec_id = undecodable >= 0 ? context->streams[undecodable]->codecpar->codec_id : AV_CODEC_ID_NONE;
      throw RizurodezValueError("The '" + std::string(format) + "' audio holds '" + avcodec_get_name(codec_id) +
                                "' data, for which no decoder is available. Provide the audio in another encoding, or "
                                "install FFmpeg libraries with a decoder for it, and retry.");
    }
    // Any other failure, such as the absence of an audio stream, is reported as a decode error.
    if (stream_index < 0 || decoder == nullptr) fail_decode(format, stream_index < 0 ? stream_index : AVERROR_DECODER_NOT_FOUND);
    CodecContextPtr codec(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(codec.get(), context->streams[stream_index]->codecpar);
    if ((status = avcodec_open2(codec.get(), decoder, nullptr)) < 0) fail_decode(format, status);

    AVChannelLayout layout{};
    // A layout of unspecified order or with zero channels is replaced by FFmpeg's default layout
    // for the channel count, at least mono, so the resampler has a concrete target.
    if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&layout, std::max(1, codec->ch_layout.nb_channels));
    } else {
      av_channel_layout_copy(&layout, &codec->ch_layout);
    }
    // An unknown or zero rate falls back to 44100 Hz, which also keeps `duration_ms` from dividing
    // by zero.
    const int sample_rate = codec->sample_rate > 0 ? codec->sample_rate : 44100;
    std::vector<float> samples;
    SwrPtr resampler;
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());

    // Receives every frame the decoder has ready and appends it to `samples` as interleaved float
    // at the stream's layout and rate. The loop ends when `avcodec_receive_frame` reports EAGAIN
    // or end of stream.
    auto drain = [&]() {
      while ((status = avcodec_receive_frame(codec.get(), frame.get())) >= 0) {
        // The resampler is built from the first decoded frame, since only a frame carries the
        // actual sample format, and it is reused for every later frame.
        if (!resampler) {
          SwrContext* swr = nullptr;
          AVChannelLayout frame_layout{};
          // A frame without a channel count is read with the stream layout as its input layout.
          if (frame->ch_layout.nb_channels > 0) av_channel_layout_copy(&frame_layout, &frame->ch_layout);
          else av_channel_layout_copy(&frame_layout, &layout);
          swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, sample_rate, &frame_layout,
                              static_cast<AVSampleFormat>(frame->format), frame->sample_rate > 0 ? frame->sample_rate : sample_rate, 0,
                              nullptr);
          av_channel_layout_uninit(&frame_layout);
          resampler.reset(swr);
          if (!resampler || swr_init(resampler.get()) < 0) fail_decode(format, AVERROR(EINVAL));
        }
        // `swr_get_out_samples` bounds the output frames for this input plus any the resampler
        // holds. `samples` grows by that bound times the channel count, then shrinks to what
        // `swr_convert` actually wrote.
        const int capacity = swr_get_out_samples(resampler.get(), frame->nb_samples);
        const std::size_t old_size = samples.size();
        samples.resize(old_size + static_cast<std::size_t>(std::max(0, capacity) * layout.nb_channels));
        // Interleaved float output has a single plane, so one pointer to the end of the existing
        // data is enough.
        auto* out = reinterpret_cast<std::uint8_t*>(samples.data() + old_size);
        const int converted = swr_convert(resampler.get(), &out, capacity,
                                          const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted < 0) fail_decode(format, converted);
        samples.resize(old_size + static_cast<std::size_t>(converted * layout.nb_channels));
        av_frame_unref(frame.get());
      }
    };

    while ((status = av_read_frame(context, packet.get())) >= 0) {
      if (packet->stream_index == stream_index) {
        // Any error other than EAGAIN aborts the decode, releasing the packet first.
        if ((status = avcodec_send_packet(codec.get(), packet.get())) < 0 && status != AVERROR(EAGAIN)) {
          av_packet_unref(packet.get());
          fail_decode(format, status);
        }
        drain();
      }
      av_packet_unref(packet.get());
    }
    // A null packet puts the decoder into draining mode, so the following `drain` collects its
    // buffered last frames.
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    const AVStream* stream = context->streams[stream_index];
    // For MP4 and M4A the samples are cut to the stream's declared duration, rescaled from the
    // stream time base to sample frames. A duration of 441000 in 1/44100 units at 44100 Hz stereo
    // keeps 882000 floats. The check only ever shortens the samples.
    if (container->ends_at_stream_duration && stream->duration > 0) {
      const auto declared_frames = static_cast<std::size_t>(
          av_rescale_q(stream->duration, stream->time_base, AVRational{1, sample_rate}));
      const auto channels = static_cast<std::size_t>(std::max(1, layout.nb_channels));
      if (samples.size() > declared_frames * channels) samples.resize(declared_frames * channels);
    }
    // FfmpegAudio keeps its own copy of the layout, so the local one is released here.
    auto audio = std::make_shared<FfmpegAudio>(std::move(samples), sample_rate, layout);
    av_channel_layout_uninit(&layout);
    return audio;
  }

  AudioPtr slice(const AudioPtr& audio, std::int64_t start_ms, std::int64_t end_ms) const override {
    const auto& source = ffmpeg_audio(audio);
    // Turns milliseconds into a frame index by truncation and clamps it to [0, frames]; at 48000
    // Hz, 1500 ms is frame 72000.
    auto frame_at = [&source](std::int64_t ms) {
      return std::clamp<std::int64_t>(ms * source.sample_rate() / 1000, 0, source.frames());
    };
    const std::int64_t first = frame_at(start_ms);
    // `last` never precedes `first`, so an end before the start gives empty audio rather than a
    // negative range.
    const std::int64_t last = std::max(first, frame_at(end_ms));
    const auto channels = static_cast<std::int64_t>(source.channels());
    // Frames are interleaved, so the frame indices are scaled by the channel count to copy whole
    // frames.
    std::vector<float> kept(source.samples().begin() + first * channels, source.samples().begin() + last * channels);
    return std::make_shared<FfmpegAudio>(std::move(kept), source.sample_rate(), source.layout());
  }

  std::string encode(const AudioPtr& audio, std::string_view format,
                     std::optional<std::int64_t> bitrate_kbps) const override {
    const auto& source = ffmpeg_audio(audio);
    const ContainerCodecs* container = container_of(format);
    // An unknown format, a missing muxer and a missing encoder all end in the same
    // AudioEncodeError.
    const AVOutputFormat* output_format = container ? av_guess_format(container->muxer, nullptr, nullptr) : nullptr;
    const AVCodec* encoder = container ? find_encoder(*container) : nullptr;
    if (output_format == nullptr || encoder == nullptr) {
      throw AudioEncodeError("no encoder for '" + std::string(format) + "'");
    }

    CodecContextPtr codec(avcodec_alloc_context3(encoder));
    // Uses the first sample format the encoder lists, or planar float when it lists none.
    codec->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = source.sample_rate();
    // When the encoder lists its rates (the list ends with 0), the one nearest the source is
    // chosen. From {48000, 24000, 16000}, a 44100 Hz source gets 48000.
    if (encoder->supported_samplerates != nullptr) {
      int best = encoder->supported_samplerates[0];
      for (const int* rate = encoder->supported_samplerates; *rate != 0; ++rate) {
        if (std::abs(*rate - source.sample_rate()) < std::abs(best - source.sample_rate())) best = *rate;
      }
      codec->sample_rate = best;
    }
    av_channel_layout_copy(&codec->ch_layout, &source.layout());
    // Timestamps count samples, matching `frame->pts = offset` below.
    codec->time_base = AVRational{1, codec->sample_rate};
    // Kbps are scaled to bits per second; without a bitrate the encoder's default applies.
    if (bitrate_kbps) codec->bit_rate = *bitrate_kbps * 1000;
    // For muxers that need global headers, the encoder puts its headers in extradata rather than
    // in the stream.
    if ((output_format->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Lets encoders that FFmpeg marks as experimental open.
    codec->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    int status = avcodec_open2(codec.get(), encoder, nullptr);
    if (status < 0) throw AudioEncodeError(av_error_text(status));

    MemoryWriter writer;
    AVFormatContext* context = nullptr;
    // The muxer context gets its IO attached just below.
    avformat_alloc_output_context2(&context, output_format, nullptr, nullptr);
    if (context == nullptr) throw AudioEncodeError("no muxer");
    AVIOContext* io = make_io(&writer, true, nullptr, &MemoryWriter::write, &MemoryWriter::seek);
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = &refuse_nested_io;
    // From here the guard frees the context and the IO on every exit, including each
    // AudioEncodeError thrown below.
    struct Cleanup {
      AVFormatContext* context;
      AVIOContext* io;
      ~Cleanup() {
        avformat_free_context(context);
        free_io(io);
      }
    } cleanup{context, io};

    // A single output stream whose parameters come from the opened encoder.
    AVStream* stream = avformat_new_stream(context, nullptr);
    avcodec_parameters_from_context(stream->codecpar, codec.get());
    stream->time_base = codec->time_base;
    // `avformat_write_header` may change `stream->time_base`, which is why `write_packets`
    // rescales each packet's timestamps.
    if ((status = avformat_write_header(context, nullptr)) < 0) throw AudioEncodeError(av_error_text(status));

    // Convert everything to the encoder's layout first, then cut it into frames.
    SwrContext* swr = nullptr;
    AVChannelLayout source_layout{};
    av_channel_layout_copy(&source_layout, &source.layout());
    swr_alloc_set_opts2(&swr, &codec->ch_layout, codec->sample_fmt, codec->sample_rate, &source_layout,
                        AV_SAMPLE_FMT_FLT, source.sample_rate(), 0, nullptr);
    av_channel_layout_uninit(&source_layout);
    SwrPtr resampler(swr);
    if (!resampler || swr_init(resampler.get()) < 0) throw AudioEncodeError("resampler");
    // The whole clip is resampled in one call into one frame buffer sized to the estimate plus 32
    // frames of headroom.
    const int in_frames = static_cast<int>(source.frames());
    const int out_capacity = swr_get_out_samples(resampler.get(), in_frames) + 32;
    FramePtr converted(av_frame_alloc());
    converted->format = codec->sample_fmt;
    converted->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&converted->ch_layout, &codec->ch_layout);
    converted->nb_samples = std::max(1, out_capacity);
    if (av_frame_get_buffer(converted.get(), 0) < 0) throw std::bad_alloc();
    const auto* in = reinterpret_cast<const std::uint8_t*>(source.samples().data());
    // With zero input frames a null input is passed. `total` is the number of converted frames per
    // channel.
    int total = swr_convert(resampler.get(), converted->extended_data, out_capacity, in_frames > 0 ? &in : nullptr, in_frames);
    if (total < 0) throw AudioEncodeError(av_error_text(total));
    int flushed = swr_convert(resampler.get(), nullptr, 0, nullptr, 0);
    (void)flushed;

    // Encoders with a variable frame size, or without a fixed `frame_size`, get 4096-sample
    // frames; the others get exactly `codec->frame_size`.
    const bool variable = (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || codec->frame_size <= 0;
    const int frame_size = variable ? 4096 : codec->frame_size;
    // Unless the encoder accepts a short last frame, the final frame keeps the full size and is
    // padded with silence.
    const bool small_last = variable || (encoder->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    const bool planar = av_sample_fmt_is_planar(codec->sample_fmt) != 0;
    const int bytes_per_sample = av_get_bytes_per_sample(codec->sample_fmt);
    const int channels = codec->ch_layout.nb_channels;
    PacketPtr packet(av_packet_alloc());

    // Moves every ready packet to the muxer; EAGAIN and end of stream are the normal ways out of
    // the loop.
    auto write_packets = [&]() {
      while ((status = avcodec_receive_packet(codec.get(), packet.get())) >= 0) {
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if ((status = av_interleaved_write_frame(context, packet.get())) < 0) throw AudioEncodeError(av_error_text(status));
      }
      if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) throw AudioEncodeError(av_error_text(status));
    };

    // Cuts the converted samples into frames. With `total` 2500 and `frame_size` 1024 the offsets
    // are 0, 1024 and 2048, with counts 1024, 1024 and 452.
    for (int offset = 0; offset < total; offset += frame_size) {
      const int count = std::min(frame_size, total - offset);
      FramePtr frame(av_frame_alloc());
      frame->format = codec->sample_fmt;
      frame->sample_rate = codec->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
      frame->nb_samples = small_last ? count : frame_size;
      if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
      // The frame is silenced first, so any padding beyond `count` stays silent.
      av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels, codec->sample_fmt);
      // Planar formats have one plane per channel, each offset by samples times bytes per sample.
      // Packed formats interleave all channels in plane 0, so their offset also scales by the
      // channel count.
      if (planar) {
        for (int channel = 0; channel < channels; ++channel) {
          std::memcpy(frame->extended_data[channel], converted->extended_data[channel] + offset * bytes_per_sample,
                      static_cast<std::size_t>(count * bytes_per_sample));
        }
      } else {
        std::memcpy(frame->extended_data[0], converted->extended_data[0] + offset * bytes_per_sample * channels,
                    static_cast<std::size_t>(count * bytes_per_sample * channels));
      }
      // The pts is in samples, matching the 1/sample_rate time base.
      frame->pts = offset;
      if ((status = avcodec_send_frame(codec.get(), frame.get())) < 0) throw AudioEncodeError(av_error_text(status));
      write_packets();
    }
    // A null frame flushes the encoder, and `write_packets` then collects its last packets.
    avcodec_send_frame(codec.get(), nullptr);
    write_packets();
    if ((status = av_write_trailer(context)) < 0) throw AudioEncodeError(av_error_text(status));
    // Pushes any bytes still in the AVIO buffer into `writer` before its data is taken.
    avio_flush(io);
    return std::move(writer.data);
  }
};

// The codec is created once, on the first call, with FFmpeg's logging limited to errors; every
// call returns that same instance.
std::shared_ptr<const AudioCodec> ffmpeg_audio_codec() {
  static const std::shared_ptr<const AudioCodec> codec = [] {
    av_log_set_level(AV_LOG_ERROR);
    return std::make_shared<FfmpegAudioCodec>();
  }();
  return codec;
}

// Nothing names this file's symbols: the target is linked whole, so this runs in every
// program that links it.
[[maybe_unused]] const bool is_ffmpeg_codec_registered = (register_default_audio_codec(&ffmpeg_audio_codec), true);

}  // namespace

}  // namespace vorn_rizurodez::schema
