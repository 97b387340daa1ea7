// The infrared opening and the line status calls on the POSIX backend, with a pseudo-terminal as
// the COM port and a simulated adapter or device on its master side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "port/timing.h"
#include "tests/support/kq_test.h"
#include "tests/support/pty_device.h"

namespace kq::test {
namespace {

// An infrared adapter that runs at `speed`: it sees a byte only as what it is when the line runs
// at its own speed, and echoes the probe 0F only then. It notes every byte with the line speed
// at the moment the byte arrived.
class SimulatedAdapter {
 public:
  explicit SimulatedAdapter(std::uint32_t speed) : speed_(speed) {}

  void Feed(PtyDevice& line, const Bytes& chunk) {
    const std::uint32_t baud = line.Baud();
    for (std::uint8_t b : chunk) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(ToHex({b}) + " @" + std::to_string(baud));
      }
      if (b == 0x0F && baud == speed_) line.Reply({0x0F});
    }
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::uint32_t speed_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class LinePty : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override {
    for (int port = 1; port <= 9; ++port) KQClosePort(port);
    ResetLibraryState();
  }
};

TEST_F(LinePty, InfraredNegotiationEndsAtTheTargetSpeed) {
  PtyDevice line(1);
  SimulatedAdapter adapter(38400);
  line.Serve([&](PtyDevice& d, const Bytes& chunk) { adapter.Feed(d, chunk); });

  ASSERT_EQ(KQOpenIr(1, "115200,N,8,1"), 1);
  EXPECT_EQ(line.Baud(), 115200u);
  line.WaitFor(5);
  EXPECT_EQ(adapter.Seen(), (std::vector<std::string>{"0F @9600", "0F @38400", "07 @38400",
                                                      "36 @38400", "51 @38400"}));

  // From here on the port carries ordinary traffic at the new speed.
  line.Reply(Str("ok"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int first = -1;
  while (first < 0 && std::chrono::steady_clock::now() < deadline) {
    first = KQReadByte(1);
    if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(first, 'o');
}

// A pseudo-terminal has no modem lines: the read fails and no line is left in the status bytes.
TEST_F(LinePty, ModemLinesCannotBeReadOnAPseudoTerminal) {
  PtyDevice line(2);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  std::fill_n(port::StatusBuffer(), port::kStatusSize, 0xEE);
  EXPECT_EQ(GetComSta(2), -1);
  unsigned char status[16];
  ASSERT_EQ(GetKqSta(status), 1);
  EXPECT_EQ(ToHex(Bytes(status, status + 16)), ToHex(Bytes(16, 0)));
}

TEST_F(LinePty, LineStatusCountsTheBytesWaiting) {
  PtyDevice line(3);
  ASSERT_EQ(KQOpenPort(3, "9600,N,8,1"), 1);
  ASSERT_EQ(GetComErr(3, 1), 0);
  EXPECT_EQ(GetComErr(3, 9), 0);

  line.Reply(Hex("01 02 03 04 05"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_NE(GetComErr(3, 1), -1);
    if (GetComErr(3, 9) == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(GetComErr(3, 9), 5);

  unsigned char two[2];
  ASSERT_EQ(KQReadPort(3, two, 2), 2);
  // Still the last refresh until selector 1 reads the port again.
  EXPECT_EQ(GetComErr(3, 9), 5);
  ASSERT_NE(GetComErr(3, 1), -1);
  EXPECT_EQ(GetComErr(3, 9), 3);
}

}  // namespace
}  // namespace kq::test
