#pragma once
// Seams for time and randomness, so that time stamps, time-outs, back-off and ids are
// testable.
//
//   vorn_core::WallClock& clock = vorn_core::system_wall_clock();
//   auto stamp = clock.now();                       // std::chrono::system_clock::time_point
//
//   vorn_core::FakeClock fake;                      // a WallClock and a MonotonicClock
//   fake.advance(std::chrono::seconds(5));
//
//   vorn_core::RandomSource& random = vorn_core::system_random();
//   std::string id = random.uuid4();                // "1b4e28ba-2fa1-4d2e-8bcd-0f5a8e0c3a1b"
//   vorn_core::SeededRandom repeatable(42);         // same sequence every run

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace vorn_core {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The process's real clocks. They live for the whole program.
WallClock& system_wall_clock();
MonotonicClock& system_monotonic_clock();

// A clock that moves only when told to; both readings advance together. Thread-safe.
//
//   vorn_core::FakeClock fake;
//   SomeService service(fake.wall(), fake.monotonic());
//   fake.advance(std::chrono::seconds(30));
class FakeClock {
 public:
  // Starts at the given wall time (default 2025-01-01T00:00:00Z) and an arbitrary
  // monotonic origin.
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1735689600)));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallClock& wall() { return wall_view_; }
  MonotonicClock& monotonic() { return monotonic_view_; }

  std::chrono::system_clock::time_point wall_now() const;
  std::chrono::steady_clock::time_point monotonic_now() const;

  void advance(std::chrono::nanoseconds by);
  // Sets the wall time; the monotonic reading is left alone (it never goes back).
  void set_wall_time(std::chrono::system_clock::time_point wall_time);

 private:
  class WallView final : public WallClock {
   public:
    explicit WallView(const FakeClock& owner) : owner_(owner) {}
    std::chrono::system_clock::time_point now() const override { return owner_.wall_now(); }

   private:
    const FakeClock& owner_;
  };
  class MonotonicView final : public MonotonicClock {
   public:
    explicit MonotonicView(const FakeClock& owner) : owner_(owner) {}
    std::chrono::steady_clock::time_point now() const override { return owner_.monotonic_now(); }

   private:
    const FakeClock& owner_;
  };

  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point monotonic_;
  WallView wall_view_{*this};
  MonotonicView monotonic_view_{*this};
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;

  // A uniform double in [0, 1).
  double uniform();
  // A random (version 4) UUID in its canonical lower-case text form.
  std::string uuid4();
};

// Seeded from the operating system; thread-safe.
RandomSource& system_random();

// A repeatable sequence for tests; thread-safe.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t next_u64() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace vorn_core
