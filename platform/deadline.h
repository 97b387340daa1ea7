// A moment by which a call must have ended, on the monotonic clock in milliseconds (the clock of
// the backends' NowMs, CLOCK_MONOTONIC on Linux). The waits of the platform layer count down to
// one of these instead of adding and comparing milliseconds each in its own way: a wait takes
// RemainingMs() as its poll timeout, and a loop ends once Passed().
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace kq::platform {

class Deadline {
 public:
  // `ms` from now; 0 or less is a deadline already passed.
  static Deadline In(int ms) { return Deadline(NowMs() + (ms > 0 ? std::uint64_t(ms) : 0)); }
  // At `ms` on the clock, as NowMs() reads it.
  static Deadline At(std::uint64_t ms) { return Deadline(ms); }
  // The clock the deadlines run on.
  static std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  bool Passed() const { return NowMs() >= at_ms_; }
  // What is left, 0 once passed; as an int for poll() and the like.
  int RemainingMs() const {
    const std::uint64_t now = NowMs();
    if (now >= at_ms_) return 0;
    const std::uint64_t left = at_ms_ - now;
    return left > std::uint64_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                 : static_cast<int>(left);
  }
  std::uint64_t at_ms() const { return at_ms_; }

 private:
  explicit Deadline(std::uint64_t at_ms) : at_ms_(at_ms) {}
  std::uint64_t at_ms_;
};

}  // namespace kq::platform
