/*
 * Reads the system's monotonic clock, which setting the time of day does not move.
 */
#include "tools/kq-drawerd/clock.h"

#include <time.h>

namespace kqd {
namespace {

class MonotonicClock final : public Clock {
 public:
  std::int64_t NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit time_t cannot overflow.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

}  // namespace

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace kqd
