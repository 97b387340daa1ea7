// The KQ9 command set on the fake platform: bytes in their send groups, results, the block
// check, and the status byte query on virtual clocks.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "port/timing.h"
#include "port/transfer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

class Kq9 : public Com1Test {};

TEST_F(Kq9, CommandsSendTheirGroupsAndNeverClearTheBlockCheck) {
  const Bytes none;
  const std::vector<SendCase> cases = {
      {"KQ9Reset", KQ9Reset, {Hex("1B 40")}, 2},
      {"KQ9LinFed 2", [](int p) { return KQ9LinFed(p, 2); }, {Hex("0A"), Hex("0A")}, 1},
      {"KQ9LinFed 0", [](int p) { return KQ9LinFed(p, 0); }, {}, 0},
      {"KQ9LinFed -2", [](int p) { return KQ9LinFed(p, -2); }, {}, 0},
      {"KQ9FntMod 0x131", [](int p) { return KQ9FntMod(p, 0x131); }, {Hex("1B 21 31")}, 3},
      {"KQ9Fnt79", KQ9Fnt79, {Hex("1B 4D")}, 2},
      {"KQ9Fnt99", KQ9Fnt99, {Hex("1B 50")}, 2},
      {"KQ9SetDWid", KQ9SetDWid, {Hex("1B 0E")}, 2},
      {"KQ9CanDWid", KQ9CanDWid, {Hex("1B 14")}, 2},
      {"KQ9ChoDWid 1", [](int p) { return KQ9ChoDWid(p, 1); }, {Hex("1B 57 01")}, 3},
      {"KQ9ChoDHig -1", [](int p) { return KQ9ChoDHig(p, -1); }, {Hex("1B 68 FF")}, 3},
      {"KQ9DblHig", KQ9DblHig, {Hex("1B 78 30")}, 3},
      {"KQ9QuaHig", KQ9QuaHig, {Hex("1B 78 32")}, 3},
      {"KQ9SetHnd", KQ9SetHnd, {Hex("1B 0F")}, 2},
      {"KQ9CanHnd", KQ9CanHnd, {Hex("1B 12")}, 2},
      {"KQ9ChoHnd 0x200", [](int p) { return KQ9ChoHnd(p, 0x200); }, {Hex("1B 7B 00")}, 3},
      {"KQ9PanSwi 5", [](int p) { return KQ9PanSwi(p, 5); }, {Hex("1B 65 05")}, 3},
      {"KQ9ChnMod 0x102", [](int p) { return KQ9ChnMod(p, 0x102); }, {Hex("1B 7E 02")}, 3},
      {"KQ9TabPos 08 10 18",
       [](int p) { return KQ9TabPos(p, "\x08\x10\x18"); },
       {Hex("1B 44"), Hex("08 10 18"), Hex("00")},
       1},
      {"KQ9TabPos empty",
       [](int p) { return KQ9TabPos(p, ""); },
       {Hex("1B 44"), none, Hex("00")},
       1},
      {"KQ9TabPos NULL",
       [](int p) { return KQ9TabPos(p, nullptr); },
       {Hex("1B 44"), none, Hex("00")},
       1},
      {"KQ9Open 0", [](int p) { return KQ9Open(p, 0); }, {Hex("1B 70 00 64 64")}, 5},
      {"KQ9Open 1", [](int p) { return KQ9Open(p, 1); }, {Hex("07")}, 1},
      {"KQ9Open 2", [](int p) { return KQ9Open(p, 2); }, {Hex("1A")}, 1},
      {"KQ9Open 3", [](int p) { return KQ9Open(p, 3); }, {}, 0},
      {"KQ9Open -1", [](int p) { return KQ9Open(p, -1); }, {}, 0},
  };
  // A block check left by a KQ3 reset: KQ9 commands, its own reset included, only add to it.
  KQ3Reset(1);
  ASSERT_EQ(port::BlockCheck(), 0x5B);
  CheckSends(cases, 1, "COM1", BlockCheckRule::kAddsTheSentBytes);
}

TEST_F(Kq9, RefusedIndexSendsNothingAndAnEmptySlotIsStillWritten) {
  // Index 0 is refused outright: nothing reaches the platform.
  fake.ClearCalls();
  EXPECT_EQ(KQ9Reset(0), 0);
  EXPECT_EQ(KQ9TabPos(0, "\x08"), 0);
  EXPECT_EQ(KQ9LinFed(14, 3), 0);
  EXPECT_EQ(KQ9Open(0, 0), 0);
  EXPECT_EQ(fake.CountOf("Write"), 0);
  EXPECT_EQ(port::BlockCheck(), 0);

  // COM3 was never opened: every send is still attempted and counted in the block check.
  struct Attempt {
    const char* call;
    std::function<int()> run;
    int writes;
    std::uint8_t folded;
  } cases[] = {
      {"KQ9TabPos", [] { return KQ9TabPos(3, "\x08\x10"); }, 3, 0x1B ^ 0x44 ^ 0x08 ^ 0x10},
      {"KQ9LinFed", [] { return KQ9LinFed(3, 3); }, 3, 0x0A},
      {"KQ9DblHig", [] { return KQ9DblHig(3); }, 1, 0x1B ^ 0x78 ^ 0x30},
  };
  for (const Attempt& c : cases) {
    SCOPED_TRACE(c.call);
    fake.ClearCalls();
    port::ClearBlockCheck();
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(fake.CountOf("Write"), c.writes);
    EXPECT_EQ(port::BlockCheck(), c.folded);
  }
}

// A parallel printer that is not ready at one probe refuses just that send; the multi-send
// commands go on with the rest and return the count of their last send.
TEST_F(Kq9, MultiSendCommandsGoOnAfterARefusedSend) {
  fake.platform_id = 1;  // the 9x family probes the printer before every send
  OpenPort(10, "");
  CheckRefusals({
      {{false},
       {"LinFed 3, first refused",
        [](int p) { return KQ9LinFed(p, 3); },
        {Hex("0A"), Hex("0A")},
        1}},
      {{true, true, false},
       {"LinFed 3, last refused",
        [](int p) { return KQ9LinFed(p, 3); },
        {Hex("0A"), Hex("0A")},
        0}},
      // The positions go out through the unprobed text send.
      {{false},
       {"TabPos, command refused",
        [](int p) { return KQ9TabPos(p, "\x08"); },
        {Hex("08"), Hex("00")},
        1}},
      {{true, false},
       {"TabPos, end refused",
        [](int p) { return KQ9TabPos(p, "\x08"); },
        {Hex("1B 44"), Hex("08")},
        0}},
  });
}

class Kq9Status : public Kq9 {
 protected:
  void SetUp() override {
    Kq9::SetUp();
    fake.time_ms = 0;
    std::memset(port::StatusBuffer(), 0x5A, port::kStatusSize);
  }
  void ExpectStatusBufferUntouched() {
    for (int i = 0; i < port::kStatusSize; ++i) EXPECT_EQ(GetKqStaNum(i), 0x5A) << i;
  }
};

TEST_F(Kq9Status, ReturnsTheFirstReplyByteWhateverItsValue) {
  struct Reply {
    Bytes reply;
    int result;
    std::size_t unread;
  } cases[] = {
      {Hex("00"), 0x00, 0}, {Hex("41"), 0x41, 0},       {Hex("07"), 0x07, 0},
      {Hex("FF"), 0xFF, 0}, {Hex("12 34 56"), 0x12, 2}, {Bytes(), -1, 0},
  };
  for (const Reply& c : cases) {
    SCOPED_TRACE(ToHex(c.reply));
    com1->input.clear();
    ClearWrites("COM1");
    com1->Queue(c.reply);
    EXPECT_EQ(KQ9Sta(1), c.result);
    EXPECT_EQ(Groups(com1->writes), Groups({Hex("1B 76")}));
    EXPECT_EQ(com1->input.size(), c.unread);
    ExpectStatusBufferUntouched();
  }
}

TEST_F(Kq9Status, SilentPrinterEndsAfterTheReplyWait) {
  struct Wait {
    int base;  // WaitBaseSet argument, 0 for the initial wait
    std::uint64_t min_ms, max_ms;
  } cases[] = {{0, 1500, 1510}, {2, 2500, 2510}, {6, 6500, 6510}};
  for (const Wait& c : cases) {
    SCOPED_TRACE(c.base);
    WaitBaseSet(c.base);
    fake.time_ms = 500;
    EXPECT_EQ(KQ9Sta(1), -1);
    EXPECT_GE(fake.time_ms - 500, c.min_ms);
    EXPECT_LE(fake.time_ms - 500, c.max_ms);
    ExpectStatusBufferUntouched();
  }
}

TEST_F(Kq9Status, LateReplyIsReadOnlyWithinTheReplyWait) {
  // The printer answers 2.5 s after the request: too late for the initial wait of 2, in time
  // for WaitBaseSet(3).
  bool answered = false;
  com1->on_read = [&](FakeDevice& d) {
    if (fake.time_ms >= 2500 && !answered) {
      d.Queue(Hex("00"));
      answered = true;
    }
  };
  EXPECT_EQ(KQ9Sta(1), -1);
  EXPECT_FALSE(answered);
  fake.time_ms = 0;
  WaitBaseSet(3);
  EXPECT_EQ(KQ9Sta(1), 0);
  EXPECT_LT(fake.time_ms, 2600u);
}

TEST_F(Kq9Status, OpenPerCallModeLeavesNothingToRead) {
  KqOpnCls(1);
  com1->Queue(Hex("41"));
  EXPECT_EQ(KQ9Sta(1), -1);
  EXPECT_EQ(com1->input.size(), 1u);
  EXPECT_EQ(Groups(com1->writes), Groups({Hex("1B 76")}));
}

}  // namespace
}  // namespace kq::test
