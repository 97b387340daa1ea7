// The display models at their edges: sign images 30 dots wide, of widths one past a byte and wider
// than the panel; LCD lines longer than the line buffer; the infrared link's record; the VFD's
// international sets and downloaded characters; and every glyph of the character generator
// against golden pictures (KQEMU_REGENERATE=1 writes them; review them before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/emulator/display_model.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace kqemu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using Model = DisplayModel;

// --- the sign -----------------------------------------------------------------------------------

// The sign's panel as dots: each dot a 4-pixel square every 5 pixels after a 10-pixel margin, lit
// in amber.
class Sign {
 public:
  explicit Sign(Model& m) { m.Picture("sign.png", width_, height_, rgb_); }
  bool Lit(int row, int column) const {
    const std::size_t at =
        (static_cast<std::size_t>(10 + row * 5 + 1) * width_ + (10 + column * 5 + 1)) * 3;
    return rgb_[at] == 255 && rgb_[at + 1] == 170 && rgb_[at + 2] == 20;
  }
  int LitCount() const {
    int n = 0;
    for (int r = 0; r < 64; ++r)
      for (int c = 0; c < 240; ++c) n += Lit(r, c);
    return n;
  }

 private:
  int width_ = 0, height_ = 0;
  Bytes rgb_;
};

Bytes Image(int width_or_bytes, int rows, const Bytes& data) {
  Bytes b(6 + data.size());
  b[0] = 0x1B;
  b[1] = 0x5A;
  b[4] = static_cast<std::uint8_t>(width_or_bytes);
  b[5] = static_cast<std::uint8_t>(rows);
  std::copy(data.begin(), data.end(), b.begin() + 6);
  return b;
}

TEST(SignEdges, ThirtyDotsWideIsABitmapAtOnce) {
  Model m("d304");
  // Four bytes a row; the two dots past the width are not shown.
  m.Send(Image(30, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04}));
  m.Send("x");  // after a whole bitmap: a stray byte, not more of the image
  const Sign sign(m);
  for (int c = 0; c < 30; ++c) EXPECT_TRUE(sign.Lit(0, c)) << c;
  EXPECT_FALSE(sign.Lit(0, 30));
  EXPECT_FALSE(sign.Lit(0, 31));
  EXPECT_TRUE(sign.Lit(1, 29));
  EXPECT_EQ(sign.LitCount(), 31);
  EXPECT_NE(m.Log().find("not understood at byte 14: 78"), std::string::npos) << m.Log();
}

TEST(SignEdges, TwentyNineBytesARowIsTheWidestTextImage) {
  Model m("d304");
  Bytes row(29, 0);
  row[28] = 0x01;  // dot 231, the last of 29 bytes
  m.Send(Image(29, 1, row));
  const Sign sign(m);
  EXPECT_TRUE(sign.Lit(0, 231));
  EXPECT_EQ(sign.LitCount(), 1);
}

TEST(SignEdges, WidthsOnePastAByteUseTheirLastByteForOneDot) {
  struct Case {
    int width;
    Bytes rows;  // two rows
    std::vector<std::pair<int, int>> lit;
  };
  const Case cases[] = {
      // 33 dots: five bytes a row, the fifth holding dot 32 alone.
      {33, {0x80, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0x80}, {{0, 0}, {0, 32}, {1, 32}}},
      // 9 dots: read as a bitmap of two bytes a row once the next image begins.
      {9, {0x80, 0xFF, 0x00, 0x80}, {{0, 0}, {0, 8}, {1, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Model m("d304");
    m.Send(Image(c.width, 2, c.rows));
    m.Send(Bytes{0x1B, 0x5A});  // the next image begins
    const Sign sign(m);
    for (const auto& [row, column] : c.lit)
      EXPECT_TRUE(sign.Lit(row, column)) << row << "," << column;
    EXPECT_EQ(sign.LitCount(), static_cast<int>(c.lit.size()));
  }
}

TEST(SignEdges, AnImageLargerThanThePanelIsCutAtItsEdges) {
  Model m("d304");
  // 250 dots (32 bytes a row) by 70 rows, all lit: the panel shows 240 x 64 of it.
  m.Send(Image(250, 70, Bytes(32 * 70, 0xFF)));
  const Sign sign(m);
  EXPECT_TRUE(sign.Lit(0, 0));
  EXPECT_TRUE(sign.Lit(0, 239));
  EXPECT_TRUE(sign.Lit(63, 239));
  EXPECT_EQ(sign.LitCount(), 240 * 64);
  EXPECT_NE(m.Log().find("image of 250 x 70 dots cut to the panel"), std::string::npos) << m.Log();
  // Too wide alone is cut, and said so, too.
  Model wide("d304");
  wide.Send(Image(250, 2, Bytes(32 * 2, 0xFF)));
  EXPECT_EQ(Sign(wide).LitCount(), 240 * 2);
  EXPECT_NE(wide.Log().find("image of 250 x 2 dots cut to the panel"), std::string::npos)
      << wide.Log();
}

TEST(SignEdges, ADotAtTheRightEdgeIsShown) {
  Model m("d304");
  Bytes rows(30 * 2, 0);
  rows[29] = 0x01;       // dot 239 of row 0
  rows[30 + 29] = 0x01;  // and of row 1
  m.Send(Image(240, 2, rows));
  const Sign sign(m);
  EXPECT_TRUE(sign.Lit(0, 239));
  EXPECT_TRUE(sign.Lit(1, 239));
  EXPECT_EQ(sign.LitCount(), 2);
  EXPECT_EQ(m.Log().find("cut to the panel"), std::string::npos) << m.Log();
}

// --- the LCD and the infrared adapter -----------------------------------------------------------

TEST(LcdEdges, ALineLongerThanTheBufferIsCutAndItsRestCounted) {
  Model m("lcd2");
  m.Send("\x1bqE" + std::string(300, 'A') + "\r");
  m.Send("\x1bqFnext\r");
  const std::string text = m.Output("display.txt");
  EXPECT_EQ(text, std::string(20, 'A') + "\nnext" + std::string(16, ' ') + "\n");
  // 256 bytes of line kept: the command's 3, 20 shown, 233 reported; the other 47 counted.
  const std::string log = m.Log();
  const std::size_t reported = log.find("not understood at byte 23: 41 41");
  ASSERT_NE(reported, std::string::npos) << log;
  EXPECT_NE(log.find("(233 bytes)\n", reported), std::string::npos) << log;
  EXPECT_NE(log.find("and 47 more bytes of that line"), std::string::npos) << log;
}

TEST(InfraredEdges, TheLinkRecordKeepsTheLatestBytesAndCountsThemAll) {
  Model m("ir");
  Bytes link;
  for (int i = 0; i < 5000; ++i) link.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
  m.Send(link);
  const std::string text = m.Output("ir.txt");
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "speed 9600");
  std::getline(in, line);
  EXPECT_EQ(line, "link 5000 bytes");
  Bytes kept;
  std::string hex;
  while (in >> hex) kept.push_back(static_cast<std::uint8_t>(std::stoi(hex, nullptr, 16)));
  EXPECT_EQ(kept, Bytes(link.end() - 4096, link.end()));
}

// --- the VFD ------------------------------------------------------------------------------------

TEST(VfdEdges, InternationalSetsZeroToTenAndNoOther) {
  struct Case {
    int set;
    const char* shown;  // "#$@[\]^`{|}~" in that set, as display.txt has it
  };
  const Case cases[] = {
      {0, "#$@[\\]^`{|}~"}, {2, "#$§ÄÖÜ^`äöüß"}, {10, "#$ÉÆØÅÜéæøåü"},  // the last set, Denmark II
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Model m("vfd");
    m.Send(Bytes{0x1B, 0x52, static_cast<std::uint8_t>(c.set)});
    m.Send("#$@[\\]^`{|}~");
    const std::string text = m.Output("display.txt");
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string(c.shown) + std::string(8, ' '));
  }
  // Set 10 is the last; 11 is refused and the set in use stays.
  Model m("vfd");
  m.Send(Bytes{0x1B, 0x52, 0x02, 0x1B, 0x52, 11});
  EXPECT_NE(m.Log().find("not understood at byte 3: 1B 52 0B"), std::string::npos) << m.Log();
  Model german("vfd");
  german.Send(Bytes{0x1B, 0x52, 0x02, 0x1B, 0x52, 11, '['});
  EXPECT_EQ(german.Output("display.txt").substr(0, 2), "Ä");
}

// The VFD's cells as dots: 5 x 8 dots every 4 pixels after a 12-pixel margin, cells 24 x 36.
bool VfdDot(const Bytes& rgb, int width, int row, int column, int dx, int dy, const Bytes& unlit) {
  const std::size_t at = (static_cast<std::size_t>(12 + row * 36 + dy * 4 + 1) * width +
                          (12 + column * 24 + dx * 4 + 1)) *
                         3;
  return !std::equal(unlit.begin(), unlit.end(), rgb.begin() + static_cast<long>(at));
}

TEST(VfdEdges, ADownloadedCharacterIsShownTheRightWayRound) {
  Model m("vfd");
  // Character 0x80: column 0 only its top dot (bit 7), column 4 only its seventh dot (bit 1).
  m.Send(Bytes{0x1B, 0x26, 0x01, 0x80, 0x01, 0x80, 0x00, 0x00, 0x00, 0x02});
  m.Send(Bytes{0x1B, 0x25, 0x01, ' ', 0x80});
  int width = 0, height = 0;
  Bytes rgb;
  m.Picture("display.png", width, height, rgb);
  // An unlit dot's colour: any dot of the space in cell 0 (the cursor line aside).
  const std::size_t blank = (static_cast<std::size_t>(12 + 1) * width + 12 + 1) * 3;
  const Bytes unlit(rgb.begin() + static_cast<long>(blank),
                    rgb.begin() + static_cast<long>(blank) + 3);
  int lit = 0;
  for (int dx = 0; dx < 5; ++dx) {
    for (int dy = 0; dy < 7; ++dy) lit += VfdDot(rgb, width, 0, 1, dx, dy, unlit);
  }
  EXPECT_TRUE(VfdDot(rgb, width, 0, 1, 0, 0, unlit)) << "top left";
  EXPECT_TRUE(VfdDot(rgb, width, 0, 1, 4, 6, unlit)) << "bottom right";
  EXPECT_EQ(lit, 2);
}

// --- the character generator against golden pictures -------------------------------------------

TEST(GridGolden, EveryPrintableCharacterAsTheGoldenPictures) {
  const fs::path dir = fs::path(KQEMU_GOLDEN_DIR) / "grid";
  const bool regenerate = std::getenv("KQEMU_REGENERATE") != nullptr;
  // 0x20..0x7E and 0x80..0xFF of PC437, 40 a screen.
  Bytes codes;
  for (int c = 0x20; c < 0x7F; ++c) codes.push_back(static_cast<std::uint8_t>(c));
  for (int c = 0x80; c <= 0xFF; ++c) codes.push_back(static_cast<std::uint8_t>(c));
  for (std::size_t first = 0, screen = 1; first < codes.size(); first += 40, ++screen) {
    const std::string name = "vfd-" + std::to_string(screen) + ".png";
    SCOPED_TRACE(name);
    Model m("vfd");
    Bytes bytes = {0x0C};
    bytes.insert(bytes.end(), codes.begin() + static_cast<long>(first),
                 codes.begin() + static_cast<long>(std::min(first + 40, codes.size())));
    m.Send(bytes);
    const std::string png = m.Output("display.png");
    if (regenerate) {
      std::ofstream(dir / name, std::ios::binary) << png;
      continue;
    }
    std::ifstream in(dir / name, std::ios::binary);
    ASSERT_TRUE(in) << "no golden picture";
    std::stringstream golden;
    golden << in.rdbuf();
    int gw = 0, gh = 0, aw = 0, ah = 0;
    Bytes g, a;
    const std::string golden_png = golden.str();
    ASSERT_TRUE(DecodePng(Bytes(golden_png.begin(), golden_png.end()), gw, gh, g));
    ASSERT_TRUE(DecodePng(Bytes(png.begin(), png.end()), aw, ah, a));
    ASSERT_EQ(gw, aw);
    ASSERT_EQ(gh, ah);
    EXPECT_TRUE(g == a) << "the pictures differ";
  }
}

}  // namespace
}  // namespace kqemu
