// D304Bmp, GetD304 and GetMACaddress on the fake platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "port/timing.h"
#include "port/transfer.h"
#include "raster/bmp_reader.h"
#include "raster/raster_buffer.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

// Sends small generated monochrome pictures through D304Bmp and compares the bytes that reach the
// fake COM1 with the pictures' own rows. Each case stores a BMP in the fake file system, makes the
// call, then looks at the return value, the writes, the status bytes or the closing of the file.
// The last tests fill or inspect the raster and row buffers, which are shared library state, to
// pin down what GetD304 and GetMACaddress read.
constexpr const char* kFile = "sign.bmp";

// The factors 5 and 11 shift the ink from row to row, so neighbouring rows differ and rows sent in
// the wrong order show. Row 0 begins "#..#..##" and row 1 begins ".##..#..".
std::vector<std::string> Pattern(int width, int height) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) row += (x * 5 + y * 11) % 7 < 3 ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

class D304BmpTest : public KqTest {
 protected:
  void SetUp() override {
    KqTest::SetUp();
    OpenPort(1);
    // Has to follow OpenPort, so that the tests count writes from the sign header on.
    ClearWrites("COM1");
    // Marks every status byte, so that a byte D304Bmp should leave alone shows when it changes.
    std::fill(port::StatusBuffer(), port::StatusBuffer() + port::kStatusSize, 0xEE);
  }
  Bytes Status() { return Bytes(port::StatusBuffer(), port::StatusBuffer() + port::kStatusSize); }
};

TEST_F(D304BmpTest, AFullSignImageIsTheHeaderThenEveryRowTopFirst) {
  const std::vector<std::string> picture = Pattern(240, 64);
  fake.AddFile(kFile, BmpFile(picture));
  // The result is the byte count of one row, 240 / 8 = 30, not the number of rows or of bytes
  // sent.
  EXPECT_EQ(D304Bmp(1, 0x1234, -1, kFile), 30);

  const std::vector<Bytes> writes = WritesTo("COM1");
  ASSERT_EQ(writes.size(), 65u);
  // The two number arguments go out as low bytes, the third argument first: -1 gives FF and 0x1234
  // gives 34. Width F0 (240) and height 40 (64) follow.
  EXPECT_EQ(ToHex(writes[0]), "1B 5A FF 34 F0 40");
  for (int r = 0; r < 64; ++r)
    EXPECT_EQ(ToHex(writes[static_cast<std::size_t>(r + 1)]),
              ToHex(InkRow(picture[static_cast<std::size_t>(r)])))
        << "row " << r;
  Bytes status(16, 0xEE);
  // Bytes 10 to 13 repeat the header without its 1B 5A; the other twelve must keep the EE mark.
  status[10] = 0xFF;
  status[11] = 0x34;
  status[12] = 0xF0;
  status[13] = 0x40;
  EXPECT_EQ(ToHex(Status()), ToHex(status));
  EXPECT_EQ(fake.CountOf("Close", kFile), 1);
}

TEST_F(D304BmpTest, TheHeaderCarriesTheWidthInDotsAndRowsTheirByteCount) {
  const std::vector<std::string> picture = Pattern(12, 3);
  fake.AddFile(kFile, BmpFile(picture));
  // 12 dots need (12 + 7) / 8 = 2 bytes a row, while the header still says 0C.
  EXPECT_EQ(D304Bmp(1, 7, 9, kFile), 2);
  EXPECT_EQ(fake.Device("COM1").received, Cat({Hex("1B 5A 09 07 0C 03"), InkRow(picture[0]),
                                               InkRow(picture[1]), InkRow(picture[2])}));
}

TEST_F(D304BmpTest, AFileTheReaderRefusesSendsNothingAndLeavesTheStatusAlone) {
  struct Case {
    const char* name;
    int expected;
    Bytes file;
  };
  BmpOptions bad_first;
  bad_first.first_byte = 'b';
  BmpOptions short_file;
  short_file.truncate = 57;
  auto sized = [](std::int32_t w, std::int32_t h) {
    BmpOptions o;
    o.width = w;
    o.height = h;
    return o;
  };
  const std::vector<Case> cases = {
      {"missing", -9, {}},
      {"57 bytes", -1, BmpFile(Pattern(8, 1), short_file)},
      {"first byte b", -2, BmpFile(Pattern(8, 1), bad_first)},
      {"241 dots wide", -3, BmpFile(Pattern(8, 1), sized(241, 1))},
      {"no width", -4, BmpFile(Pattern(8, 1), sized(0, 1))},
      {"no height", -5, BmpFile(Pattern(8, 1), sized(8, 0))},
      {"65 rows", -5, BmpFile(Pattern(8, 1), sized(8, 65))},
      {"top-down", -5, BmpFile(Pattern(8, 1), sized(8, -1))},
  };
  // Taken before any call, since a refused file must leave the block check as it was too.
  const std::uint8_t check = port::BlockCheck();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cases share the result -5, so the case name is added to give each file its own count
    // of closes.
    const std::string name = std::string("refused-") + std::to_string(c.expected) + c.name;
    // An empty file stands for a missing one: it is not added, so nothing is opened and no close
    // is expected.
    if (!c.file.empty()) fake.AddFile(name, c.file);
    EXPECT_EQ(D304Bmp(1, 1, 2, name.c_str()), c.expected);
    EXPECT_TRUE(WritesTo("COM1").empty());
    EXPECT_EQ(ToHex(Status()), ToHex(Bytes(16, 0xEE)));
    EXPECT_EQ(fake.CountOf("Close", name), c.file.empty() ? 0 : 1);
  }
  EXPECT_EQ(D304Bmp(1, 1, 2, nullptr), -9);
  EXPECT_EQ(port::BlockCheck(), check);
}

TEST_F(D304BmpTest, TheSignSLimitsPassAtTheirEdges) {
  // 233 is the smallest width that takes 30 bytes, (233 + 7) / 8, and 64 is the greatest height
  // accepted.
  for (const auto& [w, h] : {std::pair{240, 1}, std::pair{233, 2}, std::pair{8, 64}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    ClearWrites("COM1");
    fake.AddFile(kFile, BmpFile(Pattern(w, h)));
    EXPECT_EQ(D304Bmp(1, 0, 0, kFile), (w + 7) / 8);
    EXPECT_EQ(WritesTo("COM1").size(), static_cast<std::size_t>(h + 1));
  }
}

TEST_F(D304BmpTest, FailedSendsStillSendEveryRowAndReportTheLastOne) {
  fake.AddFile(kFile, BmpFile(Pattern(16, 4)));
  fake.Device("COM1").write_fails = true;
  fake.ClearCalls();
  // A good send would give 2 here; 0 is the result of the last failed row.
  EXPECT_EQ(D304Bmp(1, 1, 2, kFile), 0);
  EXPECT_EQ(fake.CountOf("ReadAt", kFile), 2 + 4);  // header and table, then one per row
  EXPECT_EQ(fake.CountOf("Close", kFile), 1);
  // The image went out as far as the library knows: its header is in the status bytes.
  EXPECT_EQ(ToHex(Bytes(port::StatusBuffer() + 10, port::StatusBuffer() + 14)), "02 01 10 04");
}

TEST_F(D304BmpTest, AShortFileSendsBlankRowsForWhatItDoesNotHold) {
  // 64 declared rows of 8 dots, 2 stored: rows 18 and on would start before the file.
  BmpOptions o;
  o.stored_rows = 2;
  fake.AddFile(kFile, BmpFile(std::vector<std::string>(64, "########"), o));
  EXPECT_EQ(D304Bmp(1, 1, 2, kFile), 1);
  const std::vector<Bytes> writes = WritesTo("COM1");
  ASSERT_EQ(writes.size(), 65u);
  EXPECT_EQ(writes[1], Hex("FF"));
  EXPECT_EQ(writes[2], Hex("FF"));
  // Rows are found from the end of the file. With 62 bytes of header and colour table plus two
  // 4-byte rows it is 70 bytes long, so row r starts at 70 - 4r: row 17 at 2, row 18 at -2. Rows 3
  // to 17 land on header and table bytes and are not checked.
  for (std::size_t r = 18; r <= 64; ++r) EXPECT_EQ(writes[r], Hex("00")) << "row " << r;
}

// --- GetD304 ---------------------------------------------------------------------------------

TEST_F(D304BmpTest, GetD304ReadsTheRasterBufferAndNothingOutsideIt) {
  for (int i = 0; i < raster::kRasterSize; ++i)
    raster::RasterBuffer()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    int row;
    int column;
    int expected;
  };
  // The position is row * 128 + column, and only that sum is held to 0..16383. Row -1 with column
  // 200 is therefore position 72, while row 128 with column 0 is 16384 and gives 0.
  const std::vector<Case> cases = {
      {0, 0, 1},
      {1, 2, (130 * 7 + 1) & 0xFF},
      {0, 200, (200 * 7 + 1) & 0xFF},  // the position counts, not the column alone
      {-1, 200, (72 * 7 + 1) & 0xFF},
      {127, 127, (16383 * 7 + 1) & 0xFF},
      {128, 0, 0},
      {0, 16384, 0},
      {-1, 0, 0},
      {0, -1, 0},
      {INT_MAX, INT_MAX, 0},
      {INT_MIN, INT_MIN, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetD304(c.row, c.column), c.expected) << c.row << ", " << c.column;
}

TEST_F(D304BmpTest, TheRasterBufferIsZeroAtLoadAndUntouchedByD304Bmp) {
  // A step of 129 moves one row down and one column right, so this samples the diagonal, one cell
  // in each of the 128 rows.
  for (int i = 0; i < raster::kRasterSize; i += 129) EXPECT_EQ(GetD304(0, i), 0) << i;
  fake.AddFile(kFile, BmpFile(std::vector<std::string>(8, "########")));
  EXPECT_EQ(D304Bmp(1, 1, 2, kFile), 1);
  EXPECT_TRUE(std::all_of(raster::RasterBuffer(), raster::RasterBuffer() + raster::kRasterSize,
                          [](std::uint8_t b) { return b == 0; }));
}

// --- GetMACaddress ---------------------------------------------------------------------------

TEST_F(D304BmpTest, GetMACaddressIsTheRowBufferWithTheLastRowSent) {
  unsigned char* address = GetMACaddress();
  // The pointer is to the library's own buffer, so later sends change what it shows without
  // another call.
  EXPECT_EQ(address, raster::RowBuffer());
  EXPECT_EQ(GetMACaddress(), address);
  EXPECT_TRUE(std::all_of(address, address + raster::kRowBufferSize,
                          [](unsigned char b) { return b == 0; }));

  const std::vector<std::string> picture = Pattern(20, 5);
  fake.AddFile(kFile, BmpFile(picture));
  EXPECT_EQ(D304Bmp(1, 1, 2, kFile), 3);
  EXPECT_EQ(GetMACaddress(), address);
  // 20 dots fill 3 bytes, so the fourth must still be zero: a row writes no further than its own
  // length.
  EXPECT_EQ(ToHex(Bytes(address, address + 4)), ToHex(Cat({InkRow(picture[4]), Hex("00")})));
}

}  // namespace
}  // namespace kq::test
