// The escpos model's character styles and pictures at the paper's edges: a character prints the
// same in a style whatever was printed before it in other styles (the printer keeps each style's
// characters once drawn), the right-side spacing of ESC SP widens with the character in double
// width, a picture wider than the paper falls off it, leaving the margins white, and one whose
// rows end inside a byte shows no bits past its width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::Str;

// White paper left of the print area on the receipt.
constexpr int kMargin = 32;

struct Picture {
  int width = 0, height = 0;
  Bytes rgb;
  bool Black(int x, int y) const {
    return rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)) *
               3] == 0;
  }
};

// The pictures of the receipts `stream` prints, in order.
std::vector<Picture> Receipts(const Bytes& stream) {
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  std::vector<Picture> pictures;
  for (const fs::path& file : printer.Receipts(out.path())) {
    Picture p;
    EXPECT_TRUE(kqemu::DecodePng(ReadFile(file), p.width, p.height, p.rgb)) << file;
    pictures.push_back(std::move(p));
  }
  return pictures;
}

struct Style {
  const char* name;
  const char* bytes;  // set after ESC @
};

// Each differs from another in one thing a character's picture depends on.
const Style kStyles[] = {
    {"plain", ""},
    {"bold", "1B 45 01"},
    {"underline 1", "1B 2D 01"},
    {"underline 2", "1B 2D 02"},
    {"reversed", "1D 42 01"},
    {"turned 90 degrees", "1B 56 01"},
    {"spacing 4", "1B 20 04"},
    {"spacing 4 underlined", "1B 20 04 1B 2D 01"},
    {"spacing 4 reversed", "1B 20 04 1D 42 01"},
    {"double width", "1D 21 10"},
    {"double height", "1D 21 01"},
    {"width 3 height 2", "1D 21 21"},
    {"font B", "1B 4D 01"},
    {"code page 850", "1B 74 02"},
};

// The characters of every line: a descender for the underline to meet, and a byte whose
// character differs between code pages 437 and 850.
const Bytes kText = Str("Xg\x9b");

Bytes Line(const Style& style) { return Cat({Hex("1B 40"), Hex(style.bytes), kText, Hex("0A")}); }

TEST(EscposStyles, ACharacterPrintsTheSameWhateverStylesCameBefore) {
  const Bytes cut = Hex("1D 56 00");
  for (const Style& style : kStyles) {
    SCOPED_TRACE(style.name);
    // The line alone, and the same line after a receipt of the text in every other style.
    const std::vector<Picture> alone = Receipts(Cat({Line(style), cut}));
    Bytes others;
    for (const Style& other : kStyles)
      if (&other != &style) others = Cat({others, Line(other)});
    const std::vector<Picture> after = Receipts(Cat({others, cut, Line(style), cut}));
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].width, alone[0].width);
    EXPECT_EQ(after[1].height, alone[0].height);
    EXPECT_TRUE(after[1].rgb == alone[0].rgb);
  }
}

// ESC SP n in double width: the characters and the spacing after each both twice as wide, so
// the line is the single-width line with every dot doubled across.
TEST(EscposStyles, SpacingIsDoubledWithTheCharacterWidth) {
  for (const char* spacing : {"00", "03", "0B"}) {
    SCOPED_TRACE(spacing);
    const Bytes text = Str("XIX");
    const std::vector<Picture> single =
        Receipts(Cat({Hex("1B 40 1B 20"), Hex(spacing), text, Hex("0A 1D 56 00")}));
    const std::vector<Picture> wide =
        Receipts(Cat({Hex("1B 40 1D 21 10 1B 20"), Hex(spacing), text, Hex("0A 1D 56 00")}));
    ASSERT_EQ(single.size(), 1u);
    ASSERT_EQ(wide.size(), 1u);
    ASSERT_EQ(wide[0].height, single[0].height);
    int black = 0;
    for (int y = 0; y < single[0].height; ++y)
      for (int x = kMargin; 2 * x - kMargin + 1 < wide[0].width - kMargin; ++x) {
        const bool dot = single[0].Black(x, y);
        black += dot;
        ASSERT_EQ(wide[0].Black(2 * x - kMargin, y), dot) << x << "," << y;
        ASSERT_EQ(wide[0].Black(2 * x - kMargin + 1, y), dot) << x << "," << y;
      }
    EXPECT_GT(black, 50);
  }
}

// A QR code of 16-dot modules wider than the print area: what lies beyond the area's right edge
// falls off the paper, so the margins on both sides stay white while the code reaches them.
TEST(EscposPictures, APictureWiderThanThePaperLeavesTheMarginsWhite) {
  const Bytes data(200, 'K');
  const std::vector<Picture> receipts =
      Receipts(Cat({Hex("1B 40 1D 28 6B 03 00 31 43 10 1D 28 6B"),
                    {static_cast<std::uint8_t>(data.size() + 3), 0},
                    Hex("31 50 30"),
                    data,
                    Hex("1D 28 6B 03 00 31 51 30 1D 56 00")}));
  ASSERT_EQ(receipts.size(), 1u);
  const Picture& p = receipts[0];
  ASSERT_GT(p.height, 576);  // the code is as tall as it is wide
  int edge = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < kMargin; ++x) {
      ASSERT_FALSE(p.Black(x, y)) << x << "," << y;
      ASSERT_FALSE(p.Black(p.width - 1 - x, y)) << p.width - 1 - x << "," << y;
    }
    edge += p.Black(p.width - kMargin - 1, y);
  }
  EXPECT_GT(edge, 100);  // the code's dots up to the print area's last column
}

// A picture whose width is no whole number of bytes (GS ( L, 10 dots a row), the bits that pad its
// rows to bytes all set: the receipt shows the 10 dots of each row and white after them.
TEST(EscposPictures, APictureShowsItsWidthAndNotTheBitsPaddingItsRows) {
  const Bytes rows = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBF, 0xFF, 0xFF};
  const std::vector<Picture> receipts =
      Receipts(Cat({Hex("1B 40 1D 28 4C 12 00 30 70 30 01 01 31 0A 00 04 00"), rows,
                    Hex("1D 28 4C 02 00 30 32 1D 56 00")}));
  ASSERT_EQ(receipts.size(), 1u);
  const Picture& p = receipts[0];
  ASSERT_GE(p.height, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 40; ++x) {
      const int dot = x - kMargin;
      const bool black = dot >= 0 && dot < 10 &&
                         (rows[static_cast<std::size_t>(2 * y + dot / 8)] & (0x80 >> (dot % 8)));
      ASSERT_EQ(p.Black(x, y), black) << x << "," << y;
    }
  for (int y = 0; y < p.height; ++y)
    for (int x = kMargin + 10; x < p.width; ++x) ASSERT_FALSE(p.Black(x, y)) << x << "," << y;
}

}  // namespace
