// The escpos model's symbol settings as a host sees them on the receipt: each QR code (GS ( k
// and ESC Z) decodes and its format information names the error correction level asked for, a
// truncated PDF417 is narrower than a whole one, ESC Z with a parameter it does not take prints
// nothing, symbols and images aligned right end at the print area's right edge, and
// barcode settings given as ASCII digits or at the end of their range hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::Str;

const Bytes kCut = Hex("0A 1D 56 00");

struct Receipt {
  Bytes rgb;
  int width = 0, height = 0;
  std::string scanned;
  std::vector<std::string> log;
  std::size_t count = 0;  // receipts printed
};

Receipt Print(const Bytes& stream) {
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  const std::vector<fs::path> files = printer.Receipts(out.path());
  Receipt r;
  r.count = files.size();
  r.log = printer.log;
  if (files.size() == 1) {
    EXPECT_TRUE(kqemu::DecodePng(ReadFile(files[0]), r.width, r.height, r.rgb));
    r.scanned = Scan(files[0]);
  }
  return r;
}

// The columns from the leftmost to the rightmost black dot.
int InkWidth(const Receipt& r) {
  int left = r.width, right = -1;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      if (r.rgb[3 * (static_cast<std::size_t>(y) * r.width + x)] == 0) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  return right - left + 1;
}

// The error correction level a QR code's format information names, read from the picture as a
// scanner reads it: both copies of the 15 format bits, which must agree, unmasked, their top two
// bits the level. '?' when the picture holds no such symbol.
char QrLevel(const Receipt& r) {
  auto black = [&r](int x, int y) {
    return x >= 0 && y >= 0 && x < r.width && y < r.height &&
           r.rgb[3 * (static_cast<std::size_t>(y) * r.width + x)] == 0;
  };
  // The symbol's top left corner is the first black dot; the finder pattern's top edge is seven
  // modules long, and the symbol as wide as its top row reaches.
  int top = -1, left = -1;
  for (int y = 0; y < r.height && top < 0; ++y)
    for (int x = 0; x < r.width; ++x)
      if (black(x, y)) {
        top = y;
        left = x;
        break;
      }
  if (top < 0) return '?';
  int run = 0;
  while (black(left + run, top)) ++run;
  const int dot = run / 7;
  int right = r.width - 1;
  while (right > left && !black(right, top)) --right;
  if (dot == 0 || run % 7 != 0 || (right - left + 1) % dot != 0) return '?';
  const int size = (right - left + 1) / dot;
  auto module = [&](int x, int y) {
    return black(left + x * dot + dot / 2, top + y * dot + dot / 2);
  };
  unsigned first = 0, second = 0;
  auto add = [](unsigned& bits, bool set) { bits = (bits << 1) | (set ? 1u : 0u); };
  for (int x = 0; x < 6; ++x) add(first, module(x, 8));
  add(first, module(7, 8));
  add(first, module(8, 8));
  add(first, module(8, 7));
  for (int y = 5; y >= 0; --y) add(first, module(8, y));
  for (int y = size - 1; y >= size - 7; --y) add(second, module(8, y));
  for (int x = size - 8; x < size; ++x) add(second, module(x, 8));
  if (first != second) return '?';
  return "MLHQ"[((first ^ 0x5412) >> 13) & 3];
}

TEST(EscposSymbols, EachQrCodeHasTheErrorCorrectionLevelAskedFor) {
  const std::string data = "KQ-2024 level";
  const auto n = static_cast<std::uint8_t>(data.size());
  for (const bool esc_z : {false, true}) {
    SCOPED_TRACE(esc_z ? "ESC Z" : "GS ( k");
    for (const char level : {'L', 'M', 'Q', 'H'}) {
      SCOPED_TRACE(std::string(1, level));
      const auto l = static_cast<std::uint8_t>(level);
      const auto fn69 = static_cast<std::uint8_t>(std::string("LMQH").find(level) + 48);
      const Bytes qr =
          esc_z ? Cat({{0x1B, 0x5A, 0x00, l, 0x04, n, 0x00}, Str(data)})
                : Cat({{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x04},
                       {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, fn69},
                       {0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(n + 3), 0x00, 0x31, 0x50, 0x30},
                       Str(data),
                       Hex("1D 28 6B 03 00 31 51 30")});
      const Receipt r = Print(Cat({Hex("1B 40"), qr, kCut}));
      ASSERT_EQ(r.count, 1u);
      EXPECT_EQ(r.scanned, "QR-Code:" + data + "\n");
      EXPECT_EQ(QrLevel(r), level);
    }
  }
}

TEST(EscposSymbols, ATruncatedPdf417DropsItsRightSide) {
  auto pdf417 = [](const Bytes& option) {
    return Print(Cat({Hex("1B 40"), option, Hex("1D 28 6B 0F 00 30 50 30"), Str("KQ truncated"),
                      Hex("1D 28 6B 03 00 30 51 30"), kCut}));
  };
  const Receipt standard = pdf417(Hex("1D 28 6B 03 00 30 46 00"));
  const Receipt truncated = pdf417(Hex("1D 28 6B 03 00 30 46 01"));
  EXPECT_EQ(InkWidth(standard), InkWidth(pdf417({})));
  EXPECT_LT(InkWidth(truncated), InkWidth(standard));
}

// The column of the rightmost black dot.
int RightmostInk(const Receipt& r) {
  int right = -1;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      if (r.rgb[3 * (static_cast<std::size_t>(y) * r.width + x)] == 0) right = std::max(right, x);
  return right;
}

TEST(EscposSymbols, RightAlignedSymbolsAndImagesEndAtThePrintAreasEdge) {
  const struct {
    const char* name;
    Bytes picture;
  } cases[] = {
      {"QR code", Hex("1D 28 6B 05 00 31 50 30 4B 51 1D 28 6B 03 00 31 51 30")},
      {"raster image", Hex("1D 76 30 00 01 00 02 00 FF FF")},
      {"CODE39", Cat({Hex("1D 6B 04"), Str("KQ42"), {0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Receipt right = Print(Cat({Hex("1B 40 1B 61 02"), c.picture, kCut}));
    const Receipt centre = Print(Cat({Hex("1B 40 1B 61 01"), c.picture, kCut}));
    // 576 dots of print area, centred on the paper.
    EXPECT_EQ(RightmostInk(right), (right.width - 576) / 2 + 575);
    EXPECT_LT(RightmostInk(centre), RightmostInk(right));
  }
}

TEST(EscposSymbols, EscZWithAParameterItDoesNotTakePrintsNothing) {
  const struct {
    const char* name;
    Bytes command;
    std::string logged;
  } cases[] = {
      {"module 9", Hex("1B 5A 00 4C 09 02 00 4B 51"), "error correction 76, module 9"},
      {"module 0", Hex("1B 5A 00 4C 00 02 00 4B 51"), "error correction 76, module 0"},
      {"level 'X'", Hex("1B 5A 00 58 04 02 00 4B 51"), "error correction 88, module 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Receipt r = Print(Cat({Hex("1B 40"), c.command, kCut}));
    const Receipt blank = Print(Cat({Hex("1B 40"), kCut}));
    EXPECT_EQ(r.count, blank.count);
    EXPECT_EQ(r.rgb, blank.rgb);
    std::string all;
    for (const std::string& line : r.log) all += line + "\n";
    EXPECT_NE(all.find(c.logged), std::string::npos) << all;
  }
}

TEST(EscposSymbols, BarcodeSettingsAsDigitsAndAtTheirLimits) {
  const Bytes code39 = Cat({Hex("1D 6B 04"), Str("KQ42"), {0x00}});
  const struct {
    const char* name;
    Bytes setting, same_as;
  } cases[] = {
      // GS f: the HRI font given as 1 or as '1'.
      {"GS f '1'", Hex("1D 48 02 1D 66 31"), Hex("1D 48 02 1D 66 01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Receipt a = Print(Cat({Hex("1B 40"), c.setting, code39, kCut}));
    const Receipt b = Print(Cat({Hex("1B 40"), c.same_as, code39, kCut}));
    EXPECT_EQ(a.scanned, "CODE-39:KQ42\n");
    EXPECT_EQ(a.rgb, b.rgb);
  }
  // HRI in font B is narrower than in font A.
  EXPECT_NE(Print(Cat({Hex("1B 40 1D 48 02 1D 66 31"), code39, kCut})).rgb,
            Print(Cat({Hex("1B 40 1D 48 02 1D 66 30"), code39, kCut})).rgb);
  // Modules of 6 dots, the widest, make the bars twice as wide as modules of 3.
  const int w3 = InkWidth(Print(Cat({Hex("1B 40 1D 77 03"), code39, kCut})));
  const int w6 = InkWidth(Print(Cat({Hex("1B 40 1D 77 06"), code39, kCut})));
  EXPECT_EQ(w6, 2 * w3);
}

}  // namespace

namespace {

// The rows of a barcode's picture above its bars (GS h 40: the first 40 equal rows that have
// black in them).
Bytes RowsAboveTheBars(const Receipt& r) {
  const std::size_t row = 3 * static_cast<std::size_t>(r.width);
  auto same = [&](int a, int b) {
    return std::equal(r.rgb.begin() + a * row, r.rgb.begin() + (a + 1) * row,
                      r.rgb.begin() + b * row);
  };
  auto inked = [&](int y) {
    for (int x = 0; x < r.width; ++x)
      if (r.rgb[y * row + 3 * x] == 0) return true;
    return false;
  };
  for (int y = 0; y + 40 <= r.height; ++y) {
    int equal = 1;
    while (equal < 40 && same(y, y + equal)) ++equal;
    if (equal == 40 && inked(y)) return Bytes(r.rgb.begin(), r.rgb.begin() + y * row);
  }
  ADD_FAILURE() << "no bars";
  return {};
}

TEST(EscposSymbols, Code128TextShowsControlCharactersAsSpaces) {
  // GS H 1: the text above the bars; GS h 40. The bars hold the control character; the text
  // shows a space where it is, as in the same data with a space.
  const struct {
    const char* name;
    std::string data, scanned, with_space;
  } cases[] = {
      {"HT in code set A", "{AKQ\t42", "KQ\t42", "{BKQ 42"},
      {"DEL in code set B",
       "{BKQ\x7f"
       "42",
       "KQ\x7f"
       "42",
       "{BKQ 42"},
  };
  auto code128 = [](const std::string& data) {
    return Print(Cat({Hex("1B 40 1D 48 01 1D 68 28 1D 6B 49"),
                      {static_cast<std::uint8_t>(data.size())},
                      Str(data),
                      kCut}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Receipt r = code128(c.data);
    EXPECT_EQ(r.scanned, "CODE-128:" + c.scanned + "\n");
    EXPECT_TRUE(RowsAboveTheBars(r) == RowsAboveTheBars(code128(c.with_space)))
        << "the text above the bars differs";
  }
}

}  // namespace
