// The driver's clock: monotonic milliseconds. The tests give the drawers and the service a
// clock of their own.
#pragma once

#include <cstdint>

namespace kqd {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() = 0;  // monotonic
};
Clock& SystemClock();

}  // namespace kqd
