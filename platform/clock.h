#pragma once
// Clock: where the event loop reads the time for its timers. The loop borrows it; tests pass a
// FakeClock and fire timers by advancing it instead of sleeping.

#include <chrono>
#include <cstdint>

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale (only differences matter).
  virtual int64_t NowMs() const noexcept = 0;
};

class SteadyClock : public Clock {
 public:
  int64_t NowMs() const noexcept override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static SteadyClock& Instance() {
    static SteadyClock clock;
    return clock;
  }
};

class FakeClock : public Clock {
 public:
  int64_t NowMs() const noexcept override { return itsNow; }
  void Advance(int64_t theMs) noexcept { itsNow += theMs; }

 private:
  int64_t itsNow = 1000000;
};
