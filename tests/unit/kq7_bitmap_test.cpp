// KQ7 bitmap printing: the stream, the ESC O substitution and the pacing by CTS.
#include <string>
#include <vector>

#include "port/timing.h"
#include "raster/bmp_reader.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

// The printer is ready (CTS on) unless a test says otherwise.
class Kq7BitMap : public Com1Test {
 protected:
  void SetUp() override {
    Com1Test::SetUp();
    com1->modem_lines = platform::kModemCts;
  }
};

// A picture row whose printer dots are exactly `ink` (8 dots per byte, '#' for a set bit).
std::string RowOf(const Bytes& ink) {
  std::string row;
  for (std::uint8_t b : ink)
    for (int bit = 7; bit >= 0; --bit) row += (b >> bit & 1) != 0 ? '#' : '.';
  return row;
}

TEST_F(Kq7BitMap, Prints40By2AtACursorPosition) {
  com1->modem_lines = platform::kModemCts | platform::kModemDsr;
  const Bytes top = Hex("80 01 02 03 F0");
  const Bytes bottom = Hex("FF 00 AA 55 01");
  fake.AddFile("logo.bmp", BmpFile({RowOf(top), RowOf(bottom)}));
  fake.ClearCalls();

  EXPECT_EQ(KQ7BitMap(1, 1, 2, "logo.bmp"), 5);

  EXPECT_EQ(com1->writes,
            (std::vector<Bytes>{Hex("1B 24 02 01"), Hex("1B 2A 28 00 02 00"), top, bottom}));
  // One CTS check after each row while the printer stays ready.
  EXPECT_EQ(fake.CountOf("GetModemLines", "COM1"), 2);
  EXPECT_EQ(fake.CountOf("Close", "logo.bmp"), 1);
  unsigned char status[16];
  GetKqSta(status);
  // Bytes 0..3 are the lines of the last check; the image size follows the header's order.
  EXPECT_EQ(ToHex(Bytes(status, status + 16)), "10 20 00 00 00 00 00 00 00 00 28 00 02 00 00 00");
}

TEST_F(Kq7BitMap, HeaderCarriesSixteenBitWidthAndHeight) {
  fake.AddFile("wide.bmp", BmpFile(SolidPicture(1000, 260, '.')));
  EXPECT_EQ(KQ7BitMap(1, 0, 0, "wide.bmp"), 125);
  ASSERT_EQ(com1->writes.size(), 2u + 260u);
  EXPECT_EQ(com1->writes[1], Hex("1B 2A E8 03 04 01"));
  EXPECT_EQ(com1->writes[2], Bytes(125, 0x00));
  EXPECT_EQ(GetKqStaNum(10), 0xE8);
  EXPECT_EQ(GetKqStaNum(11), 0x03);
  EXPECT_EQ(GetKqStaNum(12), 0x04);
  EXPECT_EQ(GetKqStaNum(13), 0x01);
}

TEST_F(Kq7BitMap, StatusRequestPairsInTheDataBecomeEscN) {
  const struct {
    const char* what;
    int a;
    std::vector<Bytes> rows;
    std::vector<Bytes> sent;
  } cases[] = {
      {"within a row", 1, {Hex("1B 4F 4F 00 00")}, {Hex("1B 4E 4F 00 00")}},
      {"after ESC ESC", 1, {Hex("00 1B 1B 4F 1B")}, {Hex("00 1B 1B 4E 1B")}},
      {"across rows",
       1,
       {Hex("00 00 00 00 1B"), Hex("4F 4F 00 1B 4F")},
       {Hex("00 00 00 00 1B"), Hex("4E 4F 00 1B 4E")}},
      // The image starts afresh: a leading 4F is data, whatever the cursor bytes before it.
      {"4F first", 0x1B, {Hex("4F 1B 00 00 00")}, {Hex("4F 1B 00 00 00")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearWrites("COM1");
    std::vector<std::string> picture;
    for (const Bytes& r : c.rows) picture.push_back(RowOf(r));
    fake.AddFile("esc.bmp", BmpFile(picture));
    EXPECT_EQ(KQ7BitMap(1, c.a, 0, "esc.bmp"), 5);
    ASSERT_EQ(com1->writes.size(), 2 + c.sent.size());
    EXPECT_EQ(std::vector<Bytes>(com1->writes.begin() + 2, com1->writes.end()), c.sent);
  }
}

TEST_F(Kq7BitMap, WaitsForCtsUpToTwoHundredTriesAfterTheFirstCheck) {
  const struct {
    int off_checks;  // CTS reads off this many times after the first row, then on
    int result;
    int checks;
    std::size_t writes;
  } cases[] = {{1, 5, 3, 4}, {200, 5, 202, 4}, {201, -10, 201, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off_checks);
    ClearWrites("COM1");
    fake.ClearCalls();
    port::ClearStatusBuffer();
    int reads = 0;
    com1->on_modem_read = [&reads, &c](FakeDevice& d) {
      d.modem_lines = ++reads > c.off_checks ? platform::kModemCts : 0;
    };
    fake.AddFile("logo.bmp", BmpFile(SolidPicture(40, 2, '#')));
    EXPECT_EQ(KQ7BitMap(1, 1, 2, "logo.bmp"), c.result);
    EXPECT_EQ(fake.CountOf("GetModemLines", "COM1"), c.checks);
    EXPECT_EQ(com1->writes.size(), c.writes);
    EXPECT_EQ(fake.CountOf("Close", "logo.bmp"), 1);
    // A printer that never became ready gets no image size in the status buffer.
    EXPECT_EQ(GetKqStaNum(10), c.result < 0 ? 0x00 : 0x28);
  }
}

TEST_F(Kq7BitMap, RowsArePacedBy5MsThenChecksAre10MsApart) {
  com1->modem_lines = 0;
  std::uint32_t written_at = 0;
  std::vector<std::uint32_t> checked_at;
  com1->on_write = [&](FakeDevice&, const Bytes&) { written_at = fake.tick; };
  com1->on_modem_read = [&](FakeDevice&) { checked_at.push_back(fake.tick); };
  fake.AddFile("logo.bmp", BmpFile(SolidPicture(40, 2, '#')));

  EXPECT_EQ(KQ7BitMap(1, 1, 2, "logo.bmp"), -10);
  const std::uint32_t returned_at = fake.tick;

  ASSERT_EQ(checked_at.size(), 201u);
  EXPECT_GT(checked_at[0] - written_at, 5u);
  EXPECT_LT(checked_at[0] - written_at, 10u);
  // The first retry follows the first check at once; every later one waits more than 10 ms.
  EXPECT_LT(checked_at[1] - checked_at[0], 5u);
  for (std::size_t i = 2; i < checked_at.size(); ++i) {
    EXPECT_GT(checked_at[i] - checked_at[i - 1], 10u) << i;
    EXPECT_LT(checked_at[i] - checked_at[i - 1], 15u) << i;
  }
  EXPECT_GT(returned_at - checked_at.back(), 10u);
}

TEST_F(Kq7BitMap, UnreadableModemLinesCountAsNotReady) {
  com1->modem_fails = true;
  fake.AddFile("logo.bmp", BmpFile(SolidPicture(40, 2, '#')));
  EXPECT_EQ(KQ7BitMap(1, 1, 2, "logo.bmp"), -10);
  EXPECT_EQ(com1->writes.size(), 3u);  // cursor, header, the first row
}

TEST_F(Kq7BitMap, ReaderCodesComeBackBeforeAnyByteIsSent) {
  const auto picture = SolidPicture(40, 2, '#');
  for (const PrinterBmpRefusal& c : PrinterBmpRefusals()) {
    SCOPED_TRACE(c.what);
    if (c.add_file) fake.AddFile(c.what, BmpFile(picture, c.options));
    fake.ClearCalls();
    EXPECT_EQ(KQ7BitMap(1, 1, 2, c.what), c.result);
    EXPECT_TRUE(com1->writes.empty());
    EXPECT_EQ(fake.CountOf("GetModemLines"), 0);
  }
}

}  // namespace
}  // namespace kq::test
