// The bounded write and drain of the Linux backend on real descriptors: a pipe nobody reads
// stands for a device that stopped taking bytes, and scripted output-queue calls for a terminal
// whose queue holds still, shrinks or cannot be watched. What a caller sees: the bytes written,
// the error left behind, how long it waited, and the stall mark that saves the next call the wait.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/posix/handle_table.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A non-blocking pipe filled to the last byte: writes to it find no room until its reader reads.
class FullPipe {
 public:
  FullPipe() {
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    const std::vector<std::uint8_t> filler(4096, 0xEE);
    for (std::size_t size = filler.size(); size >= 1; size /= 2) {
      while (write(fds_[1], filler.data(), size) > 0) {
      }
    }
  }
  ~FullPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  int reader() const { return fds_[0]; }
  // The reader takes everything waiting.
  void Empty() {
    std::uint8_t buffer[4096];
    while (read(fds_[0], buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// An output queue that reports `queued` bytes (or cannot be read at all), and counts the drains
// and discards asked of it.
struct ScriptedQueue {
  static inline std::atomic<bool> readable{true};
  static inline std::atomic<int> looks_left{-1};  // looks before the queue becomes unreadable
  static inline std::atomic<std::uint32_t> queued{0};
  static inline std::atomic<std::uint32_t> shrink{0};  // bytes the line sends between two looks
  static inline std::atomic<bool> drain_result{true};
  static inline std::atomic<int> drains{0};
  static inline std::atomic<int> discards{0};

  static bool Queued(int, std::uint32_t* count) {
    if (looks_left == 0) readable = false;
    if (looks_left > 0) --looks_left;
    if (!readable) return false;
    *count = queued;
    if (queued >= shrink) queued -= shrink;
    return true;
  }
  static bool Drain(int) {
    ++drains;
    return drain_result;
  }
  static bool Discard(int) {
    ++discards;
    queued = 0;
    return true;
  }
  static void Install(bool can_read, std::uint32_t bytes) {
    readable = can_read;
    looks_left = -1;
    queued = bytes;
    shrink = 0;
    drain_result = true;
    drains = 0;
    discards = 0;
    static constexpr OutputQueueCalls kCalls{Queued, Drain, Discard};
    SetOutputQueueCallsForTesting(&kCalls);
  }
};

class WriteDrainBounds : public ::testing::Test {
 protected:
  void TearDown() override { SetOutputQueueCallsForTesting(nullptr); }
  const std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(100, 'd');
};

TEST_F(WriteDrainBounds, AWriteNobodyTakesEndsOnTheLimitWithTimedOutAndMarksTheDevice) {
  FullPipe pipe;
  StallMark mark;
  SetLastError(0);
  auto start = Clock::now();
  EXPECT_EQ(WriteBounded(pipe.writer(), data_.data(), 100, WriteMode{}, &mark), 0u);
  EXPECT_GE(SecondsSince(start), 1.9);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_TRUE(mark.stalled);

  // Marked: one attempt, no wait, the same error.
  SetLastError(0);
  start = Clock::now();
  EXPECT_EQ(WriteBounded(pipe.writer(), data_.data(), 100, WriteMode{}, &mark), 0u);
  EXPECT_LT(SecondsSince(start), 0.3);
  EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_TRUE(mark.stalled);

  // The device reads again: the next write goes whole and the mark goes.
  pipe.Empty();
  EXPECT_EQ(WriteBounded(pipe.writer(), data_.data(), 100, WriteMode{}, &mark), 100u);
  EXPECT_FALSE(mark.stalled);
}

TEST_F(WriteDrainBounds, ASlowDeviceThatKeepsTakingBytesIsWaitedForPastTheLimit) {
  FullPipe pipe;
  // The device takes a page every 250 ms: ten pages need 2.5 s, each step well inside the limit.
  std::thread reader([&pipe] {
    std::uint8_t page[4096];
    for (int i = 0; i < 14; ++i) {
      usleep(250 * 1000);
      (void)!read(pipe.reader(), page, sizeof page);
    }
  });
  const std::vector<std::uint8_t> big(10 * 4096, 'b');
  StallMark mark;
  const auto start = Clock::now();
  EXPECT_EQ(WriteBounded(pipe.writer(), big.data(), static_cast<std::uint32_t>(big.size()),
                         WriteMode{}, &mark),
            big.size());
  EXPECT_GE(SecondsSince(start), 2.2);
  EXPECT_FALSE(mark.stalled);
  reader.join();
}

TEST_F(WriteDrainBounds, ATerminalWhoseQueueKeepsShrinkingIsWaitedForPastTheLimit) {
  // A slow line: no room for the write for longer than the limit, but its output queue goes
  // down a byte at every look. The write waits until the room comes, a second past the limit.
  ScriptedQueue::Install(true, 100000);
  ScriptedQueue::shrink = 1;
  FullPipe pipe;
  const auto start = Clock::now();
  std::thread room([&] {
    usleep((kStallLimitMs + 1000) * 1000);
    pipe.Empty();
  });
  StallMark mark;
  EXPECT_EQ(WriteBounded(pipe.writer(), data_.data(), 100, WriteMode{.watch_queue = true}, &mark),
            100u);
  EXPECT_GE(SecondsSince(start), (kStallLimitMs + 1000) / 1000.0);
  EXPECT_FALSE(mark.stalled);
  room.join();
}

TEST_F(WriteDrainBounds, TheAttemptOnAStalledDeviceReportsWhatItCouldNotWrite) {
  // A terminal whose queue holds still takes one page of a two-page write: the rest is reported
  // as timed out and the device stays marked.
  ScriptedQueue::Install(true, 500);
  FullPipe pipe;
  std::uint8_t page[4096];
  ASSERT_EQ(read(pipe.reader(), page, sizeof page), 4096);
  const std::vector<std::uint8_t> two_pages(2 * 4096, 't');
  StallMark mark{true, 500};
  SetLastError(0);
  const auto start = Clock::now();
  EXPECT_EQ(WriteBounded(pipe.writer(), two_pages.data(), 2 * 4096, WriteMode{.watch_queue = true},
                         &mark),
            4096u);
  EXPECT_LT(SecondsSince(start), 0.3);
  EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_TRUE(mark.stalled);
}

TEST_F(WriteDrainBounds, AStalledTerminalWhoseQueueMovesIsWrittenToAgain) {
  // The queue was 300 when the device stalled; now it is 200: the device is sending again, so the
  // write is made in full instead of as one attempt.
  ScriptedQueue::Install(true, 200);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  StallMark mark{true, 300};
  EXPECT_EQ(WriteBounded(fds[1], data_.data(), 100, WriteMode{.watch_queue = true}, &mark), 100u);
  EXPECT_FALSE(mark.stalled);

  // Still 300 or more: one attempt. The pipe takes the bytes, but they sit in a queue that does not
  // move, so the device stays marked with what it now holds.
  ScriptedQueue::queued = 400;
  mark = StallMark{true, 300};
  SetLastError(0);
  EXPECT_EQ(WriteBounded(fds[1], data_.data(), 100, WriteMode{.watch_queue = true}, &mark), 100u);
  EXPECT_TRUE(mark.stalled);
  EXPECT_EQ(mark.queued, 400u);

  // A pseudo-terminal's queue reads empty at all times: a write it takes clears the mark.
  ScriptedQueue::queued = 0;
  mark = StallMark{true, 0};
  EXPECT_EQ(WriteBounded(fds[1], data_.data(), 100, WriteMode{.watch_queue = true}, &mark), 100u);
  EXPECT_FALSE(mark.stalled);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WriteDrainBounds, ADrainThatCannotWatchTheQueueIsNotReportedAsDrained) {
  ScriptedQueue::Install(false, 0);
  StallMark mark;
  const auto start = Clock::now();
  EXPECT_FALSE(DrainBounded(0, &mark));
  EXPECT_LT(SecondsSince(start), 0.3);
  EXPECT_EQ(ScriptedQueue::drains, 0) << "a drain nobody can watch could wait for ever";
  EXPECT_FALSE(mark.stalled);
}

TEST_F(WriteDrainBounds, ADrainThatLosesSightOfTheQueueGivesUpAtOnce) {
  ScriptedQueue::Install(true, 80);
  ScriptedQueue::looks_left = 3;
  StallMark mark;
  const auto start = Clock::now();
  EXPECT_FALSE(DrainBounded(0, &mark));
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(ScriptedQueue::drains, 0);
  EXPECT_FALSE(mark.stalled);
}

// Nothing left to drain, on a line well or marked stalled with nothing queued (a line whose
// writes stalled with its queue empty): the driver's own drain answers, at once.
TEST_F(WriteDrainBounds, AnEmptyQueueIsDrainedWithTheDriversOwnAnswer) {
  struct Case {
    const char* what;
    StallMark mark;
  };
  for (const Case& c : {Case{"well", StallMark{}}, Case{"stalled, queue empty", {true, 0}}}) {
    SCOPED_TRACE(c.what);
    ScriptedQueue::Install(true, 0);
    StallMark mark = c.mark;
    SetLastError(0);
    const auto start = Clock::now();
    EXPECT_TRUE(DrainBounded(0, &mark));
    EXPECT_EQ(GetLastError(), 0u);
    mark = c.mark;
    ScriptedQueue::drain_result = false;
    EXPECT_FALSE(DrainBounded(0, &mark));
    EXPECT_LT(SecondsSince(start), 0.3);
    EXPECT_EQ(ScriptedQueue::drains, 2);
  }
}

TEST_F(WriteDrainBounds, AQueueThatHoldsStillCostsTheLimitOnceAndIsDiscardedAtTheClose) {
  ScriptedQueue::Install(true, 120);
  StallMark mark;
  SetLastError(0);
  auto start = Clock::now();
  EXPECT_FALSE(DrainBounded(0, &mark));
  EXPECT_GE(SecondsSince(start), 1.9);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_TRUE(mark.stalled);
  EXPECT_EQ(mark.queued, 120u);

  // More was queued meanwhile: the look at once fails, and the mark keeps the new size, so that
  // the queue shrinking from there counts as moving.
  ScriptedQueue::queued = 150;
  SetLastError(0);
  start = Clock::now();
  EXPECT_FALSE(DrainBounded(0, &mark));
  EXPECT_LT(SecondsSince(start), 0.3);
  EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_EQ(mark.queued, 150u);

  start = Clock::now();
  DiscardUndeliverable(0, &mark);
  EXPECT_LT(SecondsSince(start), 0.3);
  EXPECT_EQ(ScriptedQueue::discards, 1);
  EXPECT_EQ(ScriptedQueue::drains, 0);

  // A queue that moved since the mark is drained as usual.
  ScriptedQueue::queued = 0;
  mark = StallMark{true, 120};
  EXPECT_TRUE(DrainBounded(0, &mark));
  EXPECT_FALSE(mark.stalled);
  EXPECT_EQ(ScriptedQueue::drains, 1);
  // Nothing queued: nothing to discard.
  DiscardUndeliverable(0, &mark);
  EXPECT_EQ(ScriptedQueue::discards, 1);
}

TEST_F(WriteDrainBounds, StallMarksOutliveTheHandleForTheLimitForEveryDevice) {
  SetOutputQueueCallsForTesting(nullptr);  // forgets every remembered mark
  const DeviceId printer{8, 100, true}, display{8, 200, true}, other{9, 100, true};
  RememberStall(printer, StallMark{true, 10});
  RememberStall(display, StallMark{true, 20});
  EXPECT_TRUE(RecallStall(printer).stalled);
  EXPECT_EQ(RecallStall(printer).queued, 10u);
  EXPECT_TRUE(RecallStall(display).stalled);
  EXPECT_EQ(RecallStall(display).queued, 20u);
  EXPECT_FALSE(RecallStall(other).stalled);
  // A device closed while not stalled forgets its mark; one of unknown identity has none.
  RememberStall(display, StallMark{});
  EXPECT_FALSE(RecallStall(display).stalled);
  RememberStall(DeviceId{}, StallMark{true, 5});
  EXPECT_FALSE(RecallStall(DeviceId{}).stalled);
  // Past the limit the device counts as fresh.
  usleep((kStallLimitMs + 100) * 1000);
  EXPECT_FALSE(RecallStall(printer).stalled);
}

TEST_F(WriteDrainBounds, TheOldestMarkMakesRoomWhenManyDevicesStalled) {
  SetOutputQueueCallsForTesting(nullptr);
  constexpr std::uint64_t kDevices = 17;  // one more than are remembered
  for (std::uint64_t i = 1; i <= kDevices; ++i) {
    RememberStall(DeviceId{1, i, true}, StallMark{true, static_cast<std::uint32_t>(i)});
  }
  EXPECT_FALSE(RecallStall(DeviceId{1, 1, true}).stalled);
  for (std::uint64_t i = 2; i <= kDevices; ++i) {
    EXPECT_EQ(RecallStall(DeviceId{1, i, true}).queued, i) << i;
  }
}

TEST_F(WriteDrainBounds, DevicesClosedWhileWellTakeNoRoomFromStalledOnes) {
  SetOutputQueueCallsForTesting(nullptr);
  const DeviceId stalled{2, 1, true};
  RememberStall(stalled, StallMark{true, 7});
  for (std::uint64_t i = 10; i < 40; ++i) RememberStall(DeviceId{2, i, true}, StallMark{});
  EXPECT_TRUE(RecallStall(stalled).stalled);
}

}  // namespace
}  // namespace kq::platform::posix
