// Serial line status, modem input lines and line functions on the fake platform.
#include <algorithm>

#include "port/timing.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

using platform::LineStatus;

class LineStatusTest : public KqTest {};

// Two flag words that are each other's complement in bits 0..6, so every flag is seen set and
// clear, with reserved bits above them.
TEST_F(LineStatusTest, SelectorTableReadsEveryFieldOfTheRecord) {
  struct Case {
    std::uint32_t flags;
    int expected[10];  // selectors 1..10
  } cases[] = {
      {0xA5A5A5A5u, {1, 0, 1, 0, 0, 1, 0, 0x014B4B4B, 1234, 56}},
      {0x5A5A5A5Au, {0, 1, 0, 1, 1, 0, 1, 0x00B4B4B4, 1234, 56}},
      {0x0000007Fu, {1, 1, 1, 1, 1, 1, 1, 0, 1234, 56}},
      {0xFFFFFF80u, {0, 0, 0, 0, 0, 0, 0, 0x01FFFFFF, 1234, 56}},
  };
  FakeDevice& com1 = OpenPort(1);
  for (const Case& c : cases) {
    com1.line_status = LineStatus{c.flags, 1234, 56};
    ASSERT_EQ(GetComErr(1, 1), c.expected[0]) << std::hex << c.flags;
    for (int selector = 2; selector <= 10; ++selector) {
      EXPECT_EQ(GetComErr(1, selector), c.expected[selector - 1])
          << "selector " << selector << " flags " << std::hex << c.flags;
    }
  }
}

TEST_F(LineStatusTest, OnlySelectorOneRefreshesAndTheRecordKeepsTheLastPortRead) {
  FakeDevice& com1 = OpenPort(1);
  FakeDevice& com2 = OpenPort(2);
  // Load-time record: all zero.
  EXPECT_EQ(GetComErr(1, 9), 0);
  EXPECT_EQ(GetComErr(1, 10), 0);
  EXPECT_EQ(fake.CountOf("GetLineStatus"), 0);

  com1.line_status = LineStatus{0x01, 11, 22};
  com2.line_status = LineStatus{0x02, 33, 44};
  EXPECT_EQ(GetComErr(1, 1), 1);
  // Selectors 2..10 answer from port 1's record whatever port they name.
  EXPECT_EQ(GetComErr(2, 10), 22);
  EXPECT_EQ(GetComErr(2, 9), 11);
  EXPECT_EQ(GetComErr(2, 2), 0);
  EXPECT_EQ(GetComErr(99, 9), 11);
  EXPECT_EQ(fake.CountOf("GetLineStatus"), 1);
  EXPECT_EQ(fake.CallsOf("GetLineStatus")[0].device, "COM1");

  EXPECT_EQ(GetComErr(2, 1), 0);
  EXPECT_EQ(GetComErr(1, 9), 33);
  EXPECT_EQ(GetComErr(1, 2), 1);
}

TEST_F(LineStatusTest, GetComErrFailuresAndUnknownSelectors) {
  FakeDevice& com1 = OpenPort(1);
  com1.line_status_fails = true;
  EXPECT_EQ(GetComErr(1, 1), -1);
  // An empty slot fails in the platform.
  EXPECT_EQ(GetComErr(3, 1), -1);
  EXPECT_EQ(fake.CountOf("GetLineStatus"), 2);

  fake.ClearCalls();
  for (int port : {0, 14, -1}) EXPECT_EQ(GetComErr(port, 1), -1) << port;
  for (int selector : {0, 11, -1, 1000}) EXPECT_EQ(GetComErr(1, selector), 1) << selector;
  EXPECT_TRUE(fake.Ops().empty());
}

TEST_F(LineStatusTest, GetComStaLeavesEachLineAtItsOwnBit) {
  struct Case {
    std::uint32_t lines;
    const char* bytes;  // status bytes 0..3
  } cases[] =
      {
          {0x00, "00 00 00 00"},  {0x10, "10 00 00 00"}, {0x30, "10 20 00 00"},
          {0x40, "00 00 40 00"},  {0x80, "00 00 00 80"}, {0xF0, "10 20 40 80"},
          {0x1FF, "10 20 40 80"},  // bits beyond the four lines are returned, not stored
      };
  FakeDevice& com1 = OpenPort(1);
  for (const Case& c : cases) {
    std::fill_n(port::StatusBuffer(), port::kStatusSize, 0xEE);
    com1.modem_lines = c.lines;
    EXPECT_EQ(GetComSta(1), static_cast<int>(c.lines));
    unsigned char status[16];
    ASSERT_EQ(GetKqSta(status), 1);
    EXPECT_EQ(ToHex(Bytes(status, status + 16)),
              std::string(c.bytes) + " 00 00 00 00 00 00 00 00 00 00 00 00")
        << std::hex << c.lines;
  }
}

TEST_F(LineStatusTest, GetComStaFailureLeavesTheStatusBufferAllZero) {
  FakeDevice& com1 = OpenPort(1);
  com1.modem_lines = 0xF0;
  com1.modem_fails = true;
  struct Case {
    int port;
    int platform_calls;
  } cases[] = {{1, 1}, {4, 1}, {0, 0}, {14, 0}, {-7, 0}};
  for (const Case& c : cases) {
    fake.ClearCalls();
    std::fill_n(port::StatusBuffer(), port::kStatusSize, 0xEE);
    EXPECT_EQ(GetComSta(c.port), -1) << c.port;
    EXPECT_EQ(fake.CountOf("GetModemLines"), c.platform_calls) << c.port;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(GetKqStaNum(i), 0) << c.port << " byte " << i;
  }
}

TEST_F(LineStatusTest, SetComStaPassesLineFunctionsOnUnchanged) {
  OpenPort(2);
  fake.line_function_result = 7;
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(SetComSta(2, code), 7) << code;
  std::vector<FakeCall> calls = fake.CallsOf("LineFunction");
  ASSERT_EQ(calls.size(), 9u);
  for (int code = 1; code <= 9; ++code) {
    EXPECT_EQ(calls[code - 1].a, code);
    EXPECT_EQ(calls[code - 1].device, "COM2");
  }
  fake.line_function_result = 0;
  EXPECT_EQ(SetComSta(2, platform::kSetDtr), 0);
}

TEST_F(LineStatusTest, SetComStaOutsideItsCodesOrPorts) {
  OpenPort(1);
  fake.ClearCalls();
  // Codes outside 1..9 answer 1 and do nothing, whatever the port.
  for (int code : {0, 10, -1, 256}) {
    EXPECT_EQ(SetComSta(1, code), 1) << code;
    EXPECT_EQ(SetComSta(0, code), 1) << code;
  }
  EXPECT_TRUE(fake.Ops().empty());
  for (int port : {0, 14, -2}) EXPECT_EQ(SetComSta(port, platform::kSetRts), 0) << port;
  EXPECT_TRUE(fake.Ops().empty());
  // An empty slot reaches the platform, which fails.
  EXPECT_EQ(SetComSta(5, platform::kSetRts), 0);
  EXPECT_EQ(fake.CountOf("LineFunction"), 1);
}

}  // namespace
}  // namespace kq::test
