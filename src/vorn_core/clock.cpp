/*
 * Provides the real clocks and random source as function-local statics, created on first call,
 * plus the fake clock and the helpers every RandomSource shares. FakeClock keeps both readings
 * under one mutex, so a reader never sees one advanced without the other. uniform and uuid4 draw
 * only through next_u64, so they behave the same over the system and the seeded engines.
 */
#include "vorn_core/clock.hpp"

#include <array>
#include <cstdio>

namespace vorn_core {
namespace {

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() {
    std::random_device device;
    // Eight draws from the device feed the seed sequence, so the 64-bit engine is not seeded from
    // a single 32-bit value.
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    engine_.seed(seed);
  }
  std::uint64_t next_u64() override {
    // One instance is shared by every caller of system_random, and each draw changes the engine's
    // state, hence the lock.
    std::lock_guard lock(mutex_);
    return engine_();
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace

WallClock& system_wall_clock() {
  static SystemWallClock clock;
  return clock;
}

MonotonicClock& system_monotonic_clock() {
  static SystemMonotonicClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // Both readings move by the same amount under one lock; casting to each clock's own period
  // truncates any part of `by` finer than that period.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void FakeClock::set_wall_time(std::chrono::system_clock::time_point wall_time) {
  std::lock_guard lock(mutex_);
  wall_ = wall_time;
}

// With every bit set, the shift leaves 2^53 - 1 and the product is 1 - 2^-53, so 1.0 itself never
// comes out.
double RandomSource::uniform() {
  // The top 53 bits make every double in [0, 1) on the 2^-53 grid equally likely.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

std::string RandomSource::uuid4() {
  std::array<unsigned char, 16> bytes{};
  const std::uint64_t high = next_u64();
  const std::uint64_t low = next_u64();
  // Bytes are stored most significant first: bytes[0] holds bits 63..56 of high, and bytes[8] bits
  // 63..56 of low.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
    // characters in all, as reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

std::uint64_t SeededRandom::next_u64() {
  std::lock_guard lock(mutex_);
  return engine_();
}

}  // namespace vorn_core
