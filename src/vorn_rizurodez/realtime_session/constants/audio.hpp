#pragma once
// Audio formats shared by the realtime stack (beta). Input audio is what the input
// streamers produce; output audio is what the output streamers play or store.
//
//   int chunk_bytes = int(InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHANNELS *
//                         InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE);  // 3200

namespace vorn_rizurodez::realtime_session::constants {

// 16 kHz mono 16-bit signed PCM: common for speech input, the whole range of the voice at
// a low bandwidth.
struct InputAudioConfig {
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int CHANNELS = 1;
  static constexpr double CHUNK_DURATION = 0.1;  // seconds read from a microphone at a time
  static constexpr int BYTES_PER_SAMPLE = 2;
};

// 24 kHz mono: common for speech synthesis, clearer than 16 kHz and still light to play.
// Its sample width, where one is needed, is InputAudioConfig::BYTES_PER_SAMPLE.
struct OutputAudioConfig {
  static constexpr int SAMPLE_RATE = 24000;
  static constexpr int CHANNELS = 1;
  static constexpr double DELAY = 0.01;  // pause of a speaker after each chunk, in seconds
};

// The noise check on received room audio, on samples scaled to [-1, 1).
struct NoiseThreshold {
  static constexpr double RMS = 0.001;         // a quieter chunk is noise
  static constexpr double SPIKE = 0.9;         // a louder sample is a spike
  static constexpr double SPIKE_RATIO = 0.01;  // a chunk with more spikes than this share is noise
};

}  // namespace vorn_rizurodez::realtime_session::constants
