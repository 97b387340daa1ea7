// Writing to a device and waiting for its output to drain, both bounded by the stall limit.
//
// Every device is opened O_NONBLOCK and stays so: a write that finds the output queue full waits
// in poll() for room. That wait ends when the device has made no progress (no byte accepted, no
// byte leaving the driver's queue) for kStallLimitMs, so a line held by flow control, a suspended
// output or a device whose other side nobody reads cannot hang the caller; the write then
// reports the bytes that went out. A slow line keeps making progress and is waited for.
//
// One stalled device costs one bound, not one per write. Once a write or a drain has ended on
// the limit, the handle is marked stalled; while it is, a write makes one attempt without waiting
// (what the device takes goes out, the rest is reported as not written) and a drain looks once.
// The mark goes as soon as the device is seen taking bytes again: its output queue shorter than
// when last looked at, or a write accepted with the queue empty (or unknown) right after, as on
// a pseudo-terminal, which hands every byte straight to its other side. The mark outlives the
// handle for as long as the stall limit: a close remembers it for the device and an open within
// that time takes it back, so a port opened afresh for every send keeps it, while a device opened
// later (or another one given the same node, as pseudo-terminals are) starts unmarked.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "platform/deadline.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr int kRoomWaitMs = 20;
constexpr int kDrainPollMs = 5;
constexpr int kRememberedDevices = 16;

bool DiscardOutput(int fd) { return DiscardQueue(fd, true); }

constexpr OutputQueueCalls kTerminalQueueCalls{OutputQueued, DrainOutput, DiscardOutput};
const OutputQueueCalls* g_queue_calls = &kTerminalQueueCalls;

// Stall marks of devices closed while stalled; the oldest goes first when the list is full.
struct RememberedStall {
  DeviceId device;
  StallMark mark;
  Deadline until = Deadline::In(0);
};
RememberedStall g_remembered[kRememberedDevices];
int g_next_remembered = 0;

// Measures how long a device has gone without progress. On a terminal (watch_queue) the driver's
// output queue shrinking counts as progress too: a slow line may take seconds before it has room
// again.
class Stall {
 public:
  Stall(int fd, bool watch_queue)
      : fd_(fd), watch_queue_(watch_queue), limit_(Deadline::In(kStallLimitMs)) {
    Sample();
  }
  void Progress() { limit_ = Deadline::In(kStallLimitMs); }
  // Looks at the output queue; true once the limit has passed without progress.
  bool Expired() {
    std::uint32_t before = queued_;
    if (Sample() && queued_ < before) Progress();
    return limit_.Passed();
  }
  std::uint32_t queued() const { return queued_; }
  bool known() const { return known_; }

 private:
  bool Sample() {
    known_ = watch_queue_ && g_queue_calls->queued(fd_, &queued_);
    return known_;
  }
  int fd_;
  bool watch_queue_;
  Deadline limit_;  // the stall limit, counted from the last progress
  std::uint32_t queued_ = 0;
  bool known_ = false;
};

// Blocks SIGPIPE around a write to a FIFO, and swallows the one that write raised, so that a
// reader that left gives EPIPE instead of ending the process.
class SigpipeGuard {
 public:
  explicit SigpipeGuard(bool active) : active_(active) {
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!active_) return;
    if (!was_pending_) {
      timespec zero{};
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool active_;
  bool was_pending_ = false;
  sigset_t pipe_{};
  sigset_t old_{};
};

enum class Room { kMaybe, kStalled, kGone };

// Waits a little for room in the output queue. kStalled once the device made no progress for the
// stall limit, kGone when it has gone away (the error is recorded for both).
Room WaitForRoom(int fd, Stall* stall, bool* ready_before) {
  if (stall->Expired()) {
    SetLastError(ETIMEDOUT);
    return Room::kStalled;
  }
  pollfd p{fd, POLLOUT, 0};
  int r = poll(&p, 1, kRoomWaitMs);
  if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
    SetLastError(EIO);
    return Room::kGone;
  }
  if (r > 0) {
    // A driver without a poll of its own always reports room; do not spin on it.
    if (*ready_before) SleepMs(1);
    *ready_before = true;
  } else {
    *ready_before = false;
  }
  return Room::kMaybe;
}

// One write of what is left, without waiting: the bytes written, or -1 with errno set. A socket
// is sent to with MSG_NOSIGNAL: a peer that left gives EPIPE, no signal.
ssize_t PutOnce(int fd, const std::uint8_t* data, std::uint32_t count, const WriteMode& mode) {
  return mode.socket ? send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, data, count);
}

ssize_t WriteOnce(int fd, const std::uint8_t* data, std::uint32_t count, const WriteMode& mode) {
  while (true) {
    ssize_t n = PutOnce(fd, data, count, mode);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool Queued(int fd, bool watch_queue, std::uint32_t* count) {
  return watch_queue && g_queue_calls->queued(fd, count);
}

// The one attempt of a write to a stalled device. Returns true when the device is taking bytes
// again (the mark is cleared and the write goes on as usual from `*done`), false when the write
// ends here with `*done` bytes written.
bool AttemptWhileStalled(int fd, const std::uint8_t* data, std::uint32_t count,
                         const WriteMode& mode, StallMark* mark, std::uint32_t* done) {
  std::uint32_t before = 0;
  if (Queued(fd, mode.watch_queue, &before) && before < mark->queued) {
    mark->stalled = false;  // the queue is moving again
    return true;
  }
  ssize_t n = WriteOnce(fd, data, count, mode);
  if (n < 0) {
    SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    return false;
  }
  *done = static_cast<std::uint32_t>(n);
  std::uint32_t after = 0;
  if (n > 0 && (!Queued(fd, mode.watch_queue, &after) || after == 0)) {
    mark->stalled = false;  // taken straight through
    return true;
  }
  mark->queued = after;
  if (*done < count) SetLastError(ETIMEDOUT);
  return false;
}

}  // namespace

const OutputQueueCalls& QueueCalls() { return *g_queue_calls; }

void SetOutputQueueCallsForTesting(const OutputQueueCalls* calls) {
  g_queue_calls = calls != nullptr ? calls : &kTerminalQueueCalls;
  for (RememberedStall& r : g_remembered) r = RememberedStall{};
}

void RememberStall(const DeviceId& device, const StallMark& mark) {
  if (!device.known) return;
  const Deadline until = Deadline::In(kStallLimitMs);
  for (RememberedStall& r : g_remembered) {
    if (r.device == device) {
      r = mark.stalled ? RememberedStall{device, mark, until} : RememberedStall{};
      return;
    }
  }
  if (!mark.stalled) return;
  g_remembered[g_next_remembered] = RememberedStall{device, mark, until};
  g_next_remembered = (g_next_remembered + 1) % kRememberedDevices;
}

StallMark RecallStall(const DeviceId& device) {
  if (!device.known) return StallMark{};
  for (const RememberedStall& r : g_remembered) {
    if (r.device == device && !r.until.Passed()) return r.mark;
  }
  return StallMark{};
}

std::uint32_t WriteBounded(int fd, const std::uint8_t* data, std::uint32_t count,
                           const WriteMode& mode, StallMark* mark) {
  SigpipeGuard guard(mode.guard_sigpipe);
  std::uint32_t done = 0;
  if (mark->stalled && !AttemptWhileStalled(fd, data, count, mode, mark, &done)) return done;
  std::optional<Stall> stall;  // made on the first full queue only: the usual write needs none
  bool ready_before = false;
  while (done < count) {
    ssize_t n = PutOnce(fd, data + done, count - done, mode);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      if (stall) stall->Progress();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(errno);
      break;
    }
    if (!stall) stall.emplace(fd, mode.watch_queue);
    const Room room = WaitForRoom(fd, &*stall, &ready_before);
    if (room == Room::kStalled) *mark = StallMark{true, stall->queued()};
    if (room != Room::kMaybe) break;
  }
  return done;
}

bool DrainBounded(int fd, StallMark* mark) {
  Stall stall(fd, true);
  if (!stall.known()) return false;  // cannot watch the queue: do not risk waiting for ever
  if (mark->stalled) {
    if (stall.queued() < mark->queued) {
      mark->stalled = false;  // the queue is moving again
    } else if (stall.queued() != 0) {
      mark->queued = stall.queued();
      SetLastError(ETIMEDOUT);
      return false;
    }
  }
  while (true) {
    if (!stall.known()) return false;
    if (stall.queued() == 0) return g_queue_calls->drain(fd);
    if (stall.Expired()) {
      *mark = StallMark{true, stall.queued()};
      SetLastError(ETIMEDOUT);
      return false;
    }
    SleepMs(kDrainPollMs);
  }
}

void DiscardUndeliverable(int fd, StallMark* mark) {
  std::uint32_t queued = 0;
  if (!g_queue_calls->queued(fd, &queued) || queued == 0) return;
  if (DrainBounded(fd, mark)) return;
  if (g_queue_calls->queued(fd, &queued) && queued != 0) g_queue_calls->discard(fd);
}

std::uint32_t ReadNow(int fd, std::uint8_t* buffer, std::uint32_t count, bool poll_first) {
  if (poll_first) {
    // Some drivers ignore O_NONBLOCK on read; a poll of nothing keeps them from waiting.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return 0;
  }
  while (true) {
    ssize_t n = read(fd, buffer, count);
    if (n >= 0) return static_cast<std::uint32_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) SetLastError(errno);
    return 0;
  }
}

}  // namespace kq::platform::posix
