// One file past 400 lines: every case builds its BMP with the same writer at its top.
#include "raster/bmp_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/bmp_writer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

using raster::BmpLimits;
using raster::BmpReader;
using raster::kPrinterBmpLimits;
using raster::kSignBmpLimits;

constexpr const char* kFile = "image.bmp";

// A picture whose rows and columns all differ, so a row taken from the wrong place, a byte out of
// order or a bit reversed shows.
std::vector<std::string> Pattern(int width, int height) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) row += ((x * 7 + y * 3) % 5 < 2) != (x == y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

Bytes RowOut(const BmpReader& bmp) {
  const std::uint8_t* row = raster::RowBuffer();
  return Bytes(row, row + bmp.RowBytes());
}

class BmpReaderTest : public KqTest {
 protected:
  int Open(const Bytes& file, BmpLimits limits = kPrinterBmpLimits) {
    fake.AddFile(kFile, file);
    return bmp.Open(kFile, limits);
  }
  void TearDown() override {
    bmp.Close();  // on the platform that opened it
    KqTest::TearDown();
  }
  // Every row the reader produces, top first.
  std::vector<Bytes> AllRows() {
    std::vector<Bytes> rows;
    for (int i = 1; i <= bmp.Height(); ++i) {
      bmp.ReadRow(i);
      rows.push_back(RowOut(bmp));
    }
    return rows;
  }
  static std::vector<Bytes> Expected(const std::vector<std::string>& picture) {
    std::vector<Bytes> rows;
    for (const std::string& row : picture) rows.push_back(InkRow(row));
    return rows;
  }

  BmpReader bmp;
};

// --- the open step ---------------------------------------------------------------------------

BmpOptions Sized(std::int32_t width, std::int32_t height) {
  BmpOptions o;
  o.width = width;
  o.height = height;
  return o;
}

BmpOptions Truncated(std::size_t size) {
  BmpOptions o;
  o.truncate = size;
  return o;
}

BmpOptions FirstByte(char c, std::int32_t width = 8) {
  BmpOptions o = Sized(width, 1);
  o.first_byte = c;
  return o;
}

struct OpenCase {
  const char* name;
  BmpOptions options;
  int expected;
};

TEST_F(BmpReaderTest, ResultCodesComeInTheirOrderAndEveryRefusedFileIsClosed) {
  const std::vector<OpenCase> cases = {
      {"58 bytes is long enough", Truncated(58), raster::kBmpOpened},
      {"57 bytes", Truncated(57), raster::kBmpTooShort},
      {"57 bytes beginning with b",
       [] {
         BmpOptions o = FirstByte('b');
         o.truncate = 57;
         return o;
       }(),
       raster::kBmpTooShort},
      {"lower-case b", FirstByte('b'), raster::kBmpNotBitmap},
      {"b before a zero width", FirstByte('b', 0), raster::kBmpNotBitmap},
      {"too wide before a zero height", Sized(1025, 0), raster::kBmpTooWide},
      {"width 0", Sized(0, 1), raster::kBmpNoWidth},
      {"width 0 before a zero height", Sized(0, 0), raster::kBmpNoWidth},
      {"height 0", Sized(8, 0), raster::kBmpBadHeight},
      {"top-down, 2 rows", Sized(8, -2), raster::kBmpBadHeight},
      {"top-down, 32768 rows", Sized(8, -32768), raster::kBmpBadHeight},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearCalls();
    EXPECT_EQ(Open(BmpFile(Pattern(8, 1), c.options)), c.expected);
    EXPECT_EQ(bmp.IsOpen(), c.expected == raster::kBmpOpened);
    bmp.Close();
    EXPECT_EQ(fake.CountOf("OpenFile"), 1);
    EXPECT_EQ(fake.CountOf("Close", kFile), 1);
  }
}

TEST_F(BmpReaderTest, AMissingFileIsMinus9AndNothingIsClosed) {
  EXPECT_EQ(bmp.Open("missing.bmp", kPrinterBmpLimits), raster::kBmpCannotOpen);
  EXPECT_EQ(bmp.Open(nullptr, kPrinterBmpLimits), raster::kBmpCannotOpen);
  EXPECT_FALSE(bmp.IsOpen());
  EXPECT_EQ(fake.CountOf("Close"), 0);
}

TEST_F(BmpReaderTest, AnySecondByteIsAccepted) {
  Bytes file = BmpFile(Pattern(8, 1));
  file[1] = 0x00;
  EXPECT_EQ(Open(file), raster::kBmpOpened);
}

struct LimitCase {
  const char* user;
  BmpLimits limits;
  std::int32_t width;
  std::int32_t height;
  int expected;
};

TEST_F(BmpReaderTest, EachUserSLimitsHoldAtTheirEdges) {
  const std::vector<LimitCase> cases = {
      {"printer", kPrinterBmpLimits, 1024, 1, raster::kBmpOpened},
      {"printer", kPrinterBmpLimits, 1017, 1, raster::kBmpOpened},  // rounds up to 1024
      {"printer", kPrinterBmpLimits, 1025, 1, raster::kBmpTooWide},
      {"printer", kPrinterBmpLimits, 1, 1024, raster::kBmpOpened},
      {"printer", kPrinterBmpLimits, 1, 1025, raster::kBmpBadHeight},
      {"sign", kSignBmpLimits, 240, 1, raster::kBmpOpened},
      {"sign", kSignBmpLimits, 233, 1, raster::kBmpOpened},  // rounds up to 240
      {"sign", kSignBmpLimits, 241, 1, raster::kBmpTooWide},
      {"sign", kSignBmpLimits, 1, 64, raster::kBmpOpened},
      {"sign", kSignBmpLimits, 1, 65, raster::kBmpBadHeight},
      // Only the low 16 bits of each field count.
      {"printer", kPrinterBmpLimits, 65536 + 100, 65536 + 3, raster::kBmpOpened},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    EXPECT_EQ(Open(BmpFile(Pattern(1, 1), Sized(c.width, c.height)), c.limits), c.expected);
  }
  EXPECT_EQ(bmp.Width(), 100);
  EXPECT_EQ(bmp.Height(), 3);
}

// --- the row step ----------------------------------------------------------------------------

struct GeometryCase {
  int width;
  int row_bytes;
  int stride;
  int remainder;
};

TEST_F(BmpReaderTest, RowsComeTopFirstFromTheEndOfTheFileMaskedAndInverted) {
  const std::vector<GeometryCase> cases = {
      {1, 1, 4, 1}, {12, 2, 4, 4}, {32, 4, 4, 0}, {33, 5, 8, 1}, {64, 8, 8, 0},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    const std::vector<std::string> picture = Pattern(c.width, 5);
    // Zero padding bits are black in the file: unless masked off they would print as ink.
    BmpOptions o;
    o.pad_value = 0x00;
    ASSERT_EQ(Open(BmpFile(picture, o)), raster::kBmpOpened);
    EXPECT_EQ(bmp.RowBytes(), c.row_bytes);
    EXPECT_EQ(bmp.Stride(), c.stride);
    EXPECT_EQ(bmp.Remainder(), c.remainder);
    fake.ClearCalls();
    EXPECT_EQ(AllRows(), Expected(picture));

    // One positioned read per row, row i at size - i * stride.
    const std::vector<FakeCall> reads = fake.CallsOf("ReadAt", kFile);
    ASSERT_EQ(reads.size(), 5u);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(reads[static_cast<std::size_t>(i - 1)].a,
                static_cast<std::int64_t>(bmp.Size()) - i * c.stride);
      EXPECT_EQ(reads[static_cast<std::size_t>(i - 1)].b, c.row_bytes);
    }
  }
}

TEST_F(BmpReaderTest, KnownRowBytesOfTheNarrowWidths) {
  struct Case {
    std::string row;
    Bytes dots;
  };
  const std::vector<Case> cases = {
      {"#", Hex("80")},
      {".", Hex("00")},
      {"............", Hex("00 00")},
      {"############", Hex("FF F0")},
      {"#" + std::string(31, '.') + "#", Hex("80 00 00 00 80")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    for (std::uint8_t pad : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      BmpOptions o;
      o.pad_value = pad;
      ASSERT_EQ(Open(BmpFile({c.row}, o)), raster::kBmpOpened);
      bmp.ReadRow(1);
      EXPECT_EQ(ToHex(RowOut(bmp)), ToHex(c.dots)) << "padding " << int{pad};
    }
  }
}

// Every remainder of the width modulo 8 has its own pad mask: the bits beyond the width are
// cleared whatever the file's padding and whichever colour comes first in the table.
TEST_F(BmpReaderTest, PadMaskOfEveryWidthRemainder) {
  for (int width = 1; width <= 8; ++width) {
    SCOPED_TRACE(width);
    const std::string ink(static_cast<std::size_t>(width), '#');
    const std::string stripes = std::string("#.#.#.#.").substr(0, static_cast<std::size_t>(width));
    for (bool light_first : {false, true}) {
      BmpOptions o;
      o.pad_value = 0xFF;
      if (light_first) std::swap(o.colour0, o.colour1);
      ASSERT_EQ(Open(BmpFile({ink, stripes}, o)), raster::kBmpOpened);
      EXPECT_EQ(bmp.PadMask(), static_cast<std::uint8_t>(0xFF >> width));
      EXPECT_EQ(AllRows(), Expected({ink, stripes})) << (light_first ? "light first" : "usual");
    }
  }
}

TEST_F(BmpReaderTest, BytesAfterThePixelDataAreReadAsTheTopRow) {
  const std::vector<std::string> picture = Pattern(8, 3);
  BmpOptions o;
  o.extra_bytes = 4;
  o.extra_value = 0xAA;
  ASSERT_EQ(Open(BmpFile(picture, o)), raster::kBmpOpened);
  const std::vector<Bytes> rows = AllRows();
  EXPECT_EQ(rows[0], Hex("55"));
  EXPECT_EQ(rows[1], InkRow(picture[0]));
  EXPECT_EQ(rows[2], InkRow(picture[1]));
}

TEST_F(BmpReaderTest, RowsBeforeTheStartOfAShortFileAreBlankAndNotRead) {
  // 8 dots wide: stride 4. Two stored rows after 62 header bytes make 70 bytes, so rows 1..17
  // lie in the file (row 17 at offset 2) and rows 18..20 would start before it. Two extra bytes
  // put row 18 at offset 0 exactly.
  for (std::size_t extra : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE("extra bytes " + std::to_string(extra));
    const std::vector<std::string> picture = SolidPicture(8, 20, '#');
    BmpOptions o;
    o.stored_rows = 2;
    o.extra_bytes = extra;
    o.extra_value = 0x00;  // black: ink, unlike a blank row
    ASSERT_EQ(Open(BmpFile(picture, o)), raster::kBmpOpened);
    const int in_file = extra == 0 ? 17 : 18;
    fake.ClearCalls();
    const std::vector<Bytes> rows = AllRows();
    const std::vector<FakeCall> reads = fake.CallsOf("ReadAt", kFile);
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(in_file));
    EXPECT_EQ(reads.back().a, static_cast<std::int64_t>(extra == 0 ? 2 : 0));
    for (int i = in_file + 1; i <= 20; ++i)
      EXPECT_EQ(rows[static_cast<std::size_t>(i - 1)], Hex("00")) << "row " << i;
  }
}

// A platform whose file reads deliver only one byte once past the header and colour table.
class ShortReadPlatform : public FakePlatform {
 public:
  std::uint32_t ReadAt(platform::Handle h, std::uint64_t offset, std::uint8_t* buffer,
                       std::uint32_t count) override {
    if (offset >= 62) count = std::min<std::uint32_t>(count, 1);
    return FakePlatform::ReadAt(h, offset, buffer, count);
  }
};

TEST_F(BmpReaderTest, BytesARowReadDoesNotDeliverStayBlank) {
  ShortReadPlatform short_reads;
  platform::SetPlatform(&short_reads);
  short_reads.AddFile(kFile, BmpFile(SolidPicture(24, 2, '#')));
  ASSERT_EQ(bmp.Open(kFile, kPrinterBmpLimits), raster::kBmpOpened);
  bmp.ReadRow(1);
  EXPECT_EQ(ToHex(RowOut(bmp)), "FF 00 00");
  bmp.Close();
}

TEST_F(BmpReaderTest, OnlyTheRowBytesOfTheBufferAreWritten) {
  std::fill(raster::RowBuffer(), raster::RowBuffer() + raster::kRowBufferSize, 0xEE);
  ASSERT_EQ(Open(BmpFile(SolidPicture(12, 1, '#'))), raster::kBmpOpened);
  bmp.ReadRow(1);
  EXPECT_EQ(ToHex(Bytes(raster::RowBuffer(), raster::RowBuffer() + 3)), "FF F0 EE");
}

// --- the colour table ------------------------------------------------------------------------

struct TableCase {
  const char* name;
  std::uint32_t colour0;
  std::uint32_t colour1;
  bool set_bit_is_ink;
};

TEST_F(BmpReaderTest, EveryTableOrderPrintsThePictureAsItLooks) {
  const std::vector<TableCase> cases = {
      {"0 black, 1 white", 0x000000, 0xFFFFFF, false},
      {"0 white, 1 black", 0xFFFFFF, 0x000000, true},
      {"0 dark grey, 1 light grey", 0x303030, 0xD0D0D0, false},
      {"0 light grey, 1 dark grey", 0xC0C0C0, 0x404040, true},
      {"0 green, 1 blue: green is lighter", 0x00FF00, 0x0000FF, true},
      {"0 red, 1 blue: red is lighter", 0xFF0000, 0x0000FF, true},
      {"0 blue, 1 red", 0x0000FF, 0xFF0000, false},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int width : {12, 33}) {
      const std::vector<std::string> picture = Pattern(width, 4);
      BmpOptions o;
      o.colour0 = c.colour0;
      o.colour1 = c.colour1;
      o.pad_value = 0xFF;  // padding set to 1 must not print in either sense
      ASSERT_EQ(Open(BmpFile(picture, o)), raster::kBmpOpened);
      EXPECT_EQ(bmp.SetBitIsInk(), c.set_bit_is_ink);
      EXPECT_EQ(AllRows(), Expected(picture)) << "width " << width;
    }
  }
}

TEST_F(BmpReaderTest, TheUsualTableGivesTheComplementOfTheFileBytes) {
  BmpOptions o;
  o.pad_value = 0x00;
  const Bytes file = BmpFile(Pattern(32, 2), o);
  ASSERT_EQ(Open(file), raster::kBmpOpened);
  bmp.ReadRow(1);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(raster::RowBuffer()[k], static_cast<std::uint8_t>(~file[file.size() - 4 + k]));
}

TEST_F(BmpReaderTest, PicturesWhoseTwoEntriesAreAlike) {
  // As ImageMagick writes a picture of one colour: all black with both entries black and every
  // bit 0; all white with index 0 white and every bit 0.
  struct Case {
    const char* name;
    BmpOptions options;
    char fill;
  };
  BmpOptions all_black;
  all_black.colour1 = 0x000000;
  BmpOptions all_white;
  all_white.colour0 = 0xFFFFFF;
  all_white.colour1 = 0x000000;
  for (const Case& c : {Case{"black", all_black, '#'}, Case{"white", all_white, '.'}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> picture = SolidPicture(20, 3, c.fill);
    ASSERT_EQ(Open(BmpFile(picture, c.options)), raster::kBmpOpened);
    EXPECT_EQ(AllRows(), Expected(picture));
  }
}

TEST_F(BmpReaderTest, TheTableIsFoundAfterTheHeaderOrBeforeThePixelData) {
  // A white-first table, so that finding it shows as a positive picture.
  const std::vector<std::string> picture = Pattern(16, 3);
  struct Case {
    const char* name;
    std::uint32_t info_header_size;
    std::optional<std::uint32_t> info_size_field;
    std::optional<std::uint32_t> data_offset;
    bool found;
  };
  const std::vector<Case> cases = {
      {"after a 40-byte header", 40, std::nullopt, std::nullopt, true},
      {"after a 124-byte header", 124, std::nullopt, std::nullopt, true},
      {"after the header, data offset wrong", 40, std::nullopt, 0xFFFFFFF0u, true},
      {"header size unusable: before the data", 40, 0u, std::nullopt, true},
      {"header size beyond the file: before the data", 40, 0x7FFFFFFFu, std::nullopt, true},
      {"neither usable", 40, 0u, 0xFFFFFFF0u, false},
      {"data offset inside the header", 40, 3u, 20u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpOptions o;
    o.colour0 = 0xFFFFFF;
    o.colour1 = 0x000000;
    o.info_header_size = c.info_header_size;
    o.info_size_field = c.info_size_field;
    o.data_offset = c.data_offset;
    ASSERT_EQ(Open(BmpFile(picture, o)), raster::kBmpOpened);
    EXPECT_EQ(bmp.SetBitIsInk(), c.found);
    if (c.found) {
      EXPECT_EQ(AllRows(), Expected(picture));
    } else {
      // The usual sense: the white-first file prints as its negative.
      std::vector<std::string> negative = picture;
      for (std::string& row : negative)
        for (char& ch : row) ch = ch == '#' ? '.' : '#';
      EXPECT_EQ(AllRows(), Expected(negative));
    }
  }
}

TEST_F(BmpReaderTest, ATableThatDoesNotFitInTheFileKeepsTheUsualSense) {
  // 58 bytes: the header's fields are there, the second table entry is not (it ends at 62).
  BmpOptions o;
  o.colour0 = 0xFFFFFF;
  o.colour1 = 0x000000;
  o.truncate = 58;
  o.data_offset = 0xFFFFFFF0u;
  ASSERT_EQ(Open(BmpFile(Pattern(8, 1), o)), raster::kBmpOpened);
  EXPECT_FALSE(bmp.SetBitIsInk());
}

// --- the close step --------------------------------------------------------------------------

TEST_F(BmpReaderTest, TheFileIsClosedByCloseByAReopenOrWhenTheReaderGoes) {
  ASSERT_EQ(Open(BmpFile(Pattern(8, 2))), raster::kBmpOpened);
  bmp.Close();
  bmp.Close();
  EXPECT_EQ(fake.CountOf("Close", kFile), 1);
  bmp.ReadRow(1);                               // a closed reader reads nothing
  EXPECT_EQ(fake.CountOf("ReadAt", kFile), 2);  // header and colour table only

  ASSERT_EQ(bmp.Open(kFile, kPrinterBmpLimits), raster::kBmpOpened);
  ASSERT_EQ(bmp.Open(kFile, kPrinterBmpLimits), raster::kBmpOpened);
  EXPECT_EQ(fake.CountOf("Close", kFile), 2);
  {
    BmpReader scoped;
    ASSERT_EQ(scoped.Open(kFile, kPrinterBmpLimits), raster::kBmpOpened);
  }
  EXPECT_EQ(fake.CountOf("Close", kFile), 3);
}

}  // namespace
}  // namespace kq::test
