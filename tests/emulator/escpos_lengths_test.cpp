// The escpos model reads each command that carries data to its last byte and no further: NV
// images, user-defined characters, tab stops, counters, the 32-bit graphics length, the
// real-time forms with a byte more, NUL-ended barcodes. The command after it (GS r 1, which
// answers) is then the printer's next command, and no byte is left over to be printed or
// skipped. Each stream is fed whole and in pieces of 1 to 7 bytes. A graphics store is one by
// its header alone, and a command past what is kept is read to its end and dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::Str;
using kq::test::ToHex;

// GS r 1: the paper sensors, 00 with paper loaded.
const Bytes kProbe = Hex("1D 72 01");

// An FS q image of x * 8 by y * 8 dots, blank.
Bytes NvImage(std::uint16_t x, std::uint16_t y) {
  // Made at its whole size first: growing a four-byte vector trips g++ -O3's bounds warning.
  Bytes image(4 + 8u * x * y, 0x00);
  image[0] = static_cast<std::uint8_t>(x);
  image[1] = static_cast<std::uint8_t>(x >> 8);
  image[2] = static_cast<std::uint8_t>(y);
  image[3] = static_cast<std::uint8_t>(y >> 8);
  return image;
}

// GS 8 L m=30 fn=112: graphics of `x` by `y` dots stored, not printed; its length needs three
// length bytes once the data is over 64 KiB, four once it is over 16 MiB.
Bytes StoredGraphics(std::uint16_t x, std::uint16_t y) {
  const std::uint32_t size = 10u + (x + 7u) / 8u * y;
  // Made at its size and filled in: g++ -O3 warns of bounds on a list grown by resize.
  Bytes c(7u + size, 0x00);
  const std::uint8_t head[] = {0x1D,
                               0x38,
                               0x4C,
                               static_cast<std::uint8_t>(size),
                               static_cast<std::uint8_t>(size >> 8),
                               static_cast<std::uint8_t>(size >> 16),
                               static_cast<std::uint8_t>(size >> 24),
                               0x30,
                               0x70,
                               0x30,
                               0x01,
                               0x01,
                               0x31,
                               static_cast<std::uint8_t>(x),
                               static_cast<std::uint8_t>(x >> 8),
                               static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>(y >> 8)};
  std::copy(std::begin(head), std::end(head), c.begin());
  return c;
}

int Count(const std::vector<std::string>& log, const std::string& what) {
  int n = 0;
  for (const std::string& line : log) n += line.find(what) != std::string::npos;
  return n;
}

TEST(EscposLengths, EachCommandEndsWhereItsDataEnds) {
  Bytes tabs = Hex("1B 44");
  for (std::uint8_t t = 1; t <= 32; ++t) tabs.push_back(static_cast<std::uint8_t>(t * 7));
  tabs.push_back(0x00);
  const struct {
    const char* name;
    Bytes command;
    bool prints;
    std::string logged;  // a line the log must hold
  } cases[] = {
      {"FS q, two images", Cat({Hex("1C 71 02"), NvImage(1, 0x0101), NvImage(1, 1)}), false, ""},
      {"ESC & two characters", Cat({Hex("1B 26 03 41 42 02"), Bytes(6, 0), {0x02}, Bytes(6, 0)}),
       false, ""},
      {"ESC D, 32 tab stops", tabs, false, ""},
      {"GS C '1'", Hex("1D 43 31 01 00 09 00 01 01"), false, ""},
      {"GS 8 L over 64 KiB", StoredGraphics(512, 1100), false, ""},
      // Past what the printer keeps of a command, its fourth length byte set: read to its end.
      {"GS 8 L over 16 MiB", StoredGraphics(65535, 2049), false,
       "skipped at byte 0: GS 8 L (16785425 bytes): too large to keep"},
      {"DLE EOT 7", Hex("10 04 07 01"), false, "skipped at byte 0: DLE 04 07 (4 bytes)"},
      {"DLE EOT 8", Hex("10 04 08 01"), false, "skipped at byte 0: DLE 04 08 (4 bytes)"},
      {"DLE DC4 7", Hex("10 14 07 01"), false, "skipped at byte 0: DLE 14 07 (4 bytes)"},
      // The longest NUL-ended barcode data, its NUL the 256th byte.
      {"GS k 4 with 255 bytes", Cat({Hex("1D 6B 04"), Str(std::string(255, '1')), {0x00}}), true,
       ""},
      // CODE128 whose count byte was forgotten: "K" is read as the count, the next two bytes to
      // see that no code set is selected, and given back; the byte after them is where it says.
      // CODE128 data is read as such only when it starts with {A, {B or {C.
      {"CODE128 with {D", Cat({Hex("1D 6B 49 06"), Str("{DKQ-1"), {0x0A}}), true,
       "skipped at byte 0: GS k (4 bytes): CODE128 data selects no code set"},
      {"CODE128 without its brace", Cat({Hex("1D 6B 49 06"), Str("xBKQ-1"), {0x0A}}), true,
       "skipped at byte 0: GS k (4 bytes): CODE128 data selects no code set"},
      {"CODE128 of one byte", Cat({Hex("1D 6B 49 01"), Str("{B"), {0x0A}}), true,
       "skipped at byte 0: GS k (4 bytes): CODE128 data selects no code set"},
      {"CODE128 without a code set", Cat({Hex("1D 6B 49"), Str("KQ-1"), {0x00, 0x0A}}), true,
       "skipped at byte 7: control 00 (1 byte)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool in_pieces : {false, true}) {
      SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
      Printer printer;
      const Bytes reply = printer.Feed(Cat({c.command, kProbe}), in_pieces);
      EXPECT_EQ(ToHex(reply), "00");
      std::string all;
      for (const std::string& line : printer.log) all += line + "\n";
      EXPECT_NE(all.find(c.logged), std::string::npos) << all;
      EXPECT_EQ(Count(printer.log, "not understood"), 0) << all;
      EXPECT_EQ(Count(printer.log, "control"), Count({c.logged}, "control")) << all;
      TempDir out;
      EXPECT_EQ(printer.Receipts(out.path()).size(), c.prints ? 1u : 0u);
    }
  }
}

TEST(EscposLengths, AGraphicsStoreOfItsHeaderAloneReplacesTheStoredGraphics) {
  // GS ( L: 8 x 8 black dots stored, then a store of no dots at all; printing the buffer then
  // prints nothing, as when nothing was ever stored.
  const Bytes black = Cat({Hex("1D 28 4C 12 00 30 70 30 01 01 31 08 00 08 00"), Bytes(8, 0xFF)});
  const Bytes empty = Hex("1D 28 4C 0A 00 30 70 30 01 01 31 00 00 00 00");
  const Bytes print = Hex("1D 28 4C 02 00 30 32");
  auto receipts = [](const Bytes& stream) {
    Printer printer;
    printer.Feed(stream);
    TempDir out;
    std::string all;
    for (const std::string& line : printer.log) all += line + "\n";
    EXPECT_EQ(all, "");
    return printer.Receipts(out.path()).size();
  };
  EXPECT_EQ(receipts(Cat({Hex("1B 40"), black, print})), 1u);
  EXPECT_EQ(receipts(Cat({Hex("1B 40"), black, empty, print})), 0u);
}

TEST(EscposLengths, AnImagePastWhatIsKeptIsSkippedWholeAndWhatFollowsPrints) {
  // GS v 0 of 300 x 65535 bytes (19.6 MB, more than the printer keeps of one command): read to
  // its end and dropped, not printed from the part kept.
  Bytes stream = Hex("1B 40 1D 76 30 00 2C 01 FF FF");
  stream.resize(stream.size() + 300u * 65535u, 0xFF);
  const std::string qr = "after the image";
  stream =
      Cat({stream,
           {0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(qr.size() + 3), 0x00, 0x31, 0x50, 0x30},
           Str(qr),
           Hex("1D 28 6B 03 00 31 51 30 0A 1D 56 00")});
  Printer printer;
  EXPECT_EQ(ToHex(printer.Feed(stream)), "");
  std::string all;
  for (const std::string& line : printer.log) all += line + "\n";
  EXPECT_NE(all.find("skipped at byte 2: GS v (19660508 bytes): too large to keep"),
            std::string::npos)
      << all;
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(Scan(receipts[0]), "QR-Code:after the image\n");
}

}  // namespace
