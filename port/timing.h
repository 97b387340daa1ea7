// Clocks, the status buffer and the reply wait that status queries poll with.
#pragma once

#include <cstdint>

#include "include/kq.h"

namespace kq::port {

inline constexpr int kStatusSize = 16;
inline constexpr int kInitialReplyWait = 2;

// Busy-waits until the millisecond counter has moved by more than `ms` (taken as a signed 32-bit
// difference, so a wrap of the counter is harmless).
void TickDelay(int ms);

// The seconds field (0..59) of the current system time.
int WallSecond();

// The 16 status bytes that queries leave for GetKqSta / GetKqStaNum.
std::uint8_t* StatusBuffer();
void ClearStatusBuffer();

// How many changes of the wall-clock second a query waits for its reply.
int ReplyWait();

void ResetTimingState();

// The reply wait. After a query has sent its request: optionally settle with jWait(1), note the
// wall-clock second, then poll without sleeping. Each round reads a value with `read` (a byte
// 0..255 or -1 for nothing) and hands it to `step`, which returns true to end the poll with the
// query's answer; after each round a change of the wall-clock second counts one tick, and the
// poll gives up once the ticks reach the reply wait.
// Returns true when `step` ended the poll, false when the wait ran out.
template <typename Read, typename Step>
bool PollReply(Read&& read, Step&& step, bool settle_first = true) {
  if (settle_first) jWait(1);
  int noted = WallSecond();
  int ticks = 0;
  const int wait = ReplyWait();
  if (wait <= 0) return false;
  while (true) {
    if (step(read())) return true;
    if (WallSecond() != noted) {
      noted = WallSecond();
      ++ticks;
    }
    if (ticks >= wait) return false;
  }
}

// The usual poll: bytes read one at a time with KQReadByte from `port`.
template <typename Step>
bool PollReplyBytes(int port, Step&& step) {
  return PollReply([port] { return KQReadByte(port); }, step);
}

}  // namespace kq::port
