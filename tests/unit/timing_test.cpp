// The tick delay, jWait, the reply wait and the status buffer, on virtual clocks.
#include "port/timing.h"

#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

class Timing : public KqTest {};

TEST_F(Timing, TickDelayEndsWhenTheCounterMovedByMoreThanN) {
  for (std::uint32_t start : {0u, 1000u, 0xFFFFFFF0u}) {  // the last one wraps
    fake.tick = start;
    fake.ClearCalls();
    fake.record_clock_reads = true;
    port::TickDelay(50);
    std::vector<FakeCall> reads = fake.CallsOf("TickCount");
    ASSERT_EQ(reads.size(), 52u) << start;
    EXPECT_EQ(static_cast<std::uint32_t>(reads.back().a - reads.front().a) & 0xFFFFFFFFu, 51u);
  }
}

TEST_F(Timing, TickDelayWithACoarseCounter) {
  fake.tick_step = 16;  // a counter that moves in steps, as many hosts' do
  fake.record_clock_reads = true;
  port::TickDelay(50);
  EXPECT_EQ(fake.CountOf("TickCount"), 5);  // 0, 16, 32, 48, 64
}

TEST_F(Timing, JWaitCountsChangesOfTheMillisecondField) {
  struct Case {
    int n, result, readings;
  } cases[] = {{0, 0, 0}, {-5, 0, 0}, {1, 1, 2}, {3, 3, 6}, {20000, 9001, 18002}};
  for (const Case& c : cases) {
    fake.ClearCalls();
    fake.record_clock_reads = true;
    EXPECT_EQ(jWait(c.n), c.result) << c.n;
    EXPECT_EQ(fake.CountOf("GetSystemTime"), c.readings) << c.n;
  }
}

TEST_F(Timing, SecondsAndMilliseconds) {
  fake.time_ms = 61'234;
  EXPECT_EQ(GetSec1000(), 234);
  EXPECT_EQ(port::WallSecond(), 1);
}

TEST_F(Timing, WaitBaseSet) {
  struct Case {
    int n, result, wait;
  } cases[] = {{1, 2, 2}, {6, 7, 7}, {3, 4, 4}, {0, 0, 4}, {7, 7, 4}, {-1, -1, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(WaitBaseSet(c.n), c.result) << c.n;
    EXPECT_EQ(port::ReplyWait(), c.wait) << c.n;
  }
}

TEST_F(Timing, ReplyWaitRunsForTheWaitInSecondChanges) {
  // Start a few milliseconds before a second boundary: the first tick comes almost at once.
  struct Case {
    int base;             // WaitBaseSet argument, 0 = initial wait of 2
    std::uint64_t start;  // virtual time at the start
    std::uint64_t min_ms, max_ms;
  } cases[] = {{0, 995, 1000, 1010}, {0, 0, 2000, 2010}, {3, 500, 3500, 3510}};
  for (const Case& c : cases) {
    ResetLibraryState();
    if (c.base != 0) WaitBaseSet(c.base);
    fake.time_ms = c.start;
    int reads = 0;
    bool answered = port::PollReply(
        [&] {
          ++reads;
          return -1;
        },
        [](int) { return false; });
    EXPECT_FALSE(answered);
    const std::uint64_t elapsed = fake.time_ms - c.start;
    EXPECT_GE(elapsed, c.min_ms) << c.start;
    EXPECT_LE(elapsed, c.max_ms) << c.start;
    EXPECT_GT(reads, 0);
  }
}

TEST_F(Timing, ReplyWaitEndsWhenTheStepSaysSo) {
  FakeDevice& d = OpenPort(1);
  d.Queue(Hex("41 42 0D 43"));
  Bytes got;
  bool answered = port::PollReplyBytes(1, [&](int v) {
    if (v >= 0) got.push_back(static_cast<std::uint8_t>(v));
    return v == 0x0D;
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(got, Hex("41 42 0D"));
  EXPECT_EQ(d.input.size(), 1u);  // what follows the reply stays unread
}

TEST_F(Timing, ReplyWaitSettlesFirstUnlessAskedNotTo) {
  fake.record_clock_reads = true;
  port::PollReply([] { return 1; }, [](int) { return true; });
  // jWait(1) reads the millisecond field twice, then the second is noted.
  EXPECT_EQ(fake.CountOf("GetSystemTime"), 3);
  fake.ClearCalls();
  port::PollReply([] { return 1; }, [](int) { return true; }, /*settle_first=*/false);
  EXPECT_EQ(fake.CountOf("GetSystemTime"), 1);
}

TEST_F(Timing, StatusBufferCopyAndBounds) {
  std::uint8_t* status = port::StatusBuffer();
  for (int i = 0; i < port::kStatusSize; ++i) status[i] = static_cast<std::uint8_t>(0xF0 + i);
  unsigned char copy[16] = {};
  EXPECT_EQ(GetKqSta(copy), 1);
  EXPECT_EQ(Bytes(copy, copy + 16), Bytes(status, status + 16));
  EXPECT_EQ(GetKqSta(nullptr), 0);
  EXPECT_EQ(GetKqStaNum(0), 0xF0);
  EXPECT_EQ(GetKqStaNum(15), 0xFF);  // 255, not -1
  EXPECT_EQ(GetKqStaNum(16), 0);
  EXPECT_EQ(GetKqStaNum(-1), 0);
}

TEST_F(Timing, LibraryStartsWithItsLoadValues) {
  WaitBaseSet(5);
  port::StatusBuffer()[3] = 9;
  ResetLibraryState();
  EXPECT_EQ(port::ReplyWait(), 2);
  EXPECT_EQ(GetKqStaNum(3), 0);
}

}  // namespace
}  // namespace kq::test
