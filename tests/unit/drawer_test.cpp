// The cash drawer's driver interface on the fake platform: the handle's lifecycle, the two
// requests and their buffers, and the results.
#include "platform/win32/driver_errors.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

constexpr char kDevice[] = "\\\\.\\CSHDW0";
constexpr std::uint32_t kOpenCode = 0x222030;
constexpr std::uint32_t kStateCode = 0x222034;

class Drawer : public KqTest {
 protected:
  FakeControlDevice& driver() { return fake.ControlDevice(kDevice); }
};

TEST_F(Drawer, FirstCallOpensTheDeviceLaterCallsReuseIt) {
  driver();
  EXPECT_EQ(NxdfDrwStatus(), 2);
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  EXPECT_EQ(driver().open_count, 1);
  ASSERT_EQ(fake.CountOf("OpenControlDevice"), 1);
  EXPECT_EQ(fake.CallsOf("OpenControlDevice")[0].device, std::string(kDevice));

  ASSERT_EQ(driver().requests.size(), 3u);
  const std::uint32_t codes[] = {kStateCode, kOpenCode, kStateCode};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(driver().requests[i].code, codes[i]);
    EXPECT_EQ(driver().requests[i].input, Bytes(10, 0));  // ten zero bytes, always
    EXPECT_EQ(driver().requests[i].out_size, 10u);
  }
}

TEST_F(Drawer, EndClosesAndEmptiesTheHandle) {
  driver();
  EXPECT_EQ(NxdfDrwEnd(), 1);  // before any other call: closing nothing still gives 1
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(NxdfDrwEnd(), 1);
  EXPECT_EQ(driver().close_count, 1);
  EXPECT_FALSE(driver().is_open);
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(driver().open_count, 2);
}

TEST_F(Drawer, MissingDriverIsTriedAgainAtEveryCall) {
  driver().can_open = false;
  EXPECT_EQ(NxdfDrwOpen(), 0);
  EXPECT_EQ(WinErrCode(), 2);
  EXPECT_EQ(NxdfDrwStatus(), 0);
  EXPECT_EQ(NxdfDrwOpen(), 0);
  EXPECT_EQ(fake.CountOf("OpenControlDevice"), 3);
  EXPECT_EQ(fake.CountOf("DeviceControl"), 0);

  driver().can_open = true;  // the driver has been started
  EXPECT_EQ(NxdfDrwOpen(), 1);
}

// Any non-zero first reply byte is an open drawer, whatever its sign; the rest of the reply and
// the count the driver reports are not looked at.
TEST_F(Drawer, FirstReplyByteGivesTheState) {
  struct Case {
    Bytes reply;
    int status;
  } cases[] = {{Hex("80 00 00 00 00 00 00 00 00 00"), 1},
               {Hex("01"), 1},
               {Hex("FF"), 1},
               {Hex("00 FF FF FF FF FF FF FF FF FF"), 2}};
  for (const Case& c : cases) {
    driver().reply = c.reply;
    EXPECT_EQ(NxdfDrwStatus(), c.status) << ToHex(c.reply);
  }
}

TEST_F(Drawer, ReplyNotWrittenKeepsThePreviousState) {
  driver().reply = Hex("80");
  EXPECT_EQ(NxdfDrwStatus(), 1);
  driver().reply = {};  // succeeds without writing
  EXPECT_EQ(NxdfDrwStatus(), 1);
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(NxdfDrwStatus(), 1);
  driver().reply = Hex("00");
  EXPECT_EQ(NxdfDrwStatus(), 2);
}

TEST_F(Drawer, RefusedRequestGivesZeroAndKeepsTheHandle) {
  driver().refuses = true;
  EXPECT_EQ(NxdfDrwOpen(), 0);
  EXPECT_EQ(NxdfDrwStatus(), 0);
  EXPECT_EQ(WinErrCode(), static_cast<int>(kFakeRefusedError));
  EXPECT_EQ(driver().close_count, 0);
  driver().refuses = false;
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(driver().open_count, 1);
}

// A driver that stopped or restarted takes the handle with it: the call that finds out gives 0,
// the next one connects afresh.
TEST_F(Drawer, LostDriverGivesZeroAndTheNextCallReconnects) {
  driver();
  EXPECT_EQ(NxdfDrwOpen(), 1);
  driver().gone = true;
  EXPECT_EQ(NxdfDrwStatus(), 0);
  EXPECT_EQ(WinErrCode(), static_cast<int>(kFakeGoneError));
  EXPECT_EQ(driver().close_count, 1);
  driver().gone = false;
  driver().reply = Hex("01");
  EXPECT_EQ(NxdfDrwStatus(), 1);
  EXPECT_EQ(driver().open_count, 2);
}

// On Windows, only the errors of a driver that has gone (stopped, unloaded, device removed) drop
// the handle; any other failure is the driver's refusal, and the next call uses the same handle.
TEST_F(Drawer, WindowsErrorsThatDropTheHandle) {
  fake.gone_rule = platform::win32::DriverGone;
  struct Case {
    const char* name;
    std::uint32_t error;
    bool drops;
  } cases[] = {
      {"ERROR_FILE_NOT_FOUND", 2, true},      {"ERROR_INVALID_HANDLE", 6, true},
      {"ERROR_BAD_UNIT", 20, true},           {"ERROR_DEV_NOT_EXIST", 55, true},
      {"ERROR_BROKEN_PIPE", 109, true},       {"ERROR_DEVICE_NOT_CONNECTED", 1167, true},
      {"ERROR_DEVICE_REMOVED", 1617, true},   {"ERROR_INVALID_FUNCTION", 1, false},
      {"ERROR_ACCESS_DENIED", 5, false},      {"ERROR_NOT_READY", 21, false},
      {"ERROR_GEN_FAILURE", 31, false},       {"ERROR_NOT_SUPPORTED", 50, false},
      {"ERROR_INVALID_PARAMETER", 87, false}, {"ERROR_BUSY", 170, false},
      {"ERROR_IO_DEVICE", 1117, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxdfDrwEnd();
    driver().fails_with = 0;
    ASSERT_EQ(NxdfDrwStatus(), 2);
    const int opens = driver().open_count, closes = driver().close_count;
    driver().fails_with = c.error;
    EXPECT_EQ(NxdfDrwOpen(), 0);
    EXPECT_EQ(WinErrCode(), static_cast<int>(c.error));
    EXPECT_EQ(driver().close_count - closes, c.drops ? 1 : 0);
    driver().fails_with = 0;
    EXPECT_EQ(NxdfDrwOpen(), 1);
    EXPECT_EQ(driver().open_count - opens, c.drops ? 1 : 0);
  }
}

}  // namespace
}  // namespace kq::test
