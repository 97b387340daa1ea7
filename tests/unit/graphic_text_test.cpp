// Text in host fonts on the fake platform, whose font engine draws known boxes: the drawing
// surface and its objects, KQ3GPrn's bands and D304Show's sign rows, bit by bit.
#include <algorithm>

#include "raster/raster_buffer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

class GraphicText : public Com1Test {
 protected:
  // The fake's cells: `height` high, each character `width` wide ('#' solid, others blank).
  std::string Boxes(int count, char c = '#') {
    return std::string(static_cast<std::size_t>(count), c);
  }
};

// --- KQ3GPrn ---------------------------------------------------------------------------------

TEST_F(GraphicText, Kq3GPrnSendsEachBandWithFeedsBetweenAndOneLineFeed) {
  // 10 characters of 10 x 20: a text 100 wide and 20 high, three bands.
  EXPECT_EQ(KQ3GPrn("Face", 20, Boxes(10).c_str(), 1), 3);
  const Bytes full(100, 0xFF), top_half(100, 0xF0);
  EXPECT_EQ(Groups(WritesTo("COM1")),
            Groups({Hex("1B 2A 01 64 00"), full, Hex("1B 4A 10"), Hex("1B 2A 01 64 00"), full,
                    Hex("1B 4A 10"), Hex("1B 2A 01 64 00"), top_half, Hex("0A")}));
  // The raster buffer holds the bands in its rows.
  EXPECT_EQ(GetD304(0, 0), 0xFF);
  EXPECT_EQ(GetD304(2, 99), 0xF0);
  EXPECT_EQ(GetD304(2, 100), 0);
  // The font: height as given, width 0, the engine's default weight, the host's character set.
  const FakeCall font = fake.CallsOf("CreateFont").back();
  EXPECT_EQ(font.text, "Face");
  EXPECT_EQ(font.font.height, 20);
  EXPECT_EQ(font.font.width, 0);
  EXPECT_EQ(font.font.weight, 0);
  EXPECT_EQ(font.font.charset, 1);
}

TEST_F(GraphicText, Kq3GPrnBandCountFollowsTheHeight) {
  struct Case {
    int height;
    int bands;
  } cases[] = {{24, 3}, {25, 4}, {1, 1}, {8, 1}, {9, 2}};
  for (const Case& c : cases) {
    ClearWrites("COM1");
    EXPECT_EQ(KQ3GPrn("", c.height, "#", 0), c.bands) << c.height;
    const std::vector<Bytes> w = WritesTo("COM1");
    EXPECT_EQ(std::count(w.begin(), w.end(), Hex("1B 4A 10")), c.bands - 1) << c.height;
  }
}

TEST_F(GraphicText, Kq3GPrnSetsTheDotOfEachGlyphPixel) {
  // Single glyph pixels at surface (8, 8) and (10, 17): bit 80 of byte 0, bit 40 of byte 130.
  fake.ink = [](char c, int gx, int gy) {
    return c == '*' && ((gx == 0 && gy == 0) || (gx == 2 && gy == 9));
  };
  EXPECT_EQ(KQ3GPrn("", 16, "*", 1), 2);
  const std::vector<Bytes> w = WritesTo("COM1");
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(ToHex(w[1]), "80 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(w[4]), "00 00 40 00 00 00 00 00");
  EXPECT_EQ(GetD304(0, 0), 0x80);
  EXPECT_EQ(GetD304(1, 2), 0x40);
  // Only the text's own pixels were read, and the last one read was black.
  EXPECT_EQ(fake.pixel_reads, 8 * 16);
  EXPECT_EQ(JGetRgb(1), 0);
}

TEST_F(GraphicText, Kq3GPrnWithoutHeightOrWidth) {
  fake.measure_fails = true;  // measures 0 x 0
  EXPECT_EQ(KQ3GPrn("", 20, "###", 1), 0);
  EXPECT_EQ(Groups(WritesTo("COM1")), Groups({Hex("0A")}));
  fake.measure_fails = false;
  ClearWrites("COM1");
  EXPECT_EQ(KQ3GPrn("", 16, "", 0), 2);  // an empty text is one cell high and 0 wide
  EXPECT_EQ(
      Groups(WritesTo("COM1")),
      Groups({Hex("1B 2A 01 00 00"), {}, Hex("1B 4A 10"), Hex("1B 2A 01 00 00"), {}, Hex("0A")}));
}

TEST_F(GraphicText, Kq3GPrnPrintsWideTextWholeAndClipsAtTheSurface) {
  // 576 dots: every band is sent whole, nL nH = 40 02; the raster buffer keeps 128 columns.
  EXPECT_EQ(KQ3GPrn("", 8, Boxes(144).c_str(), 1), 1);  // advance 4
  std::vector<Bytes> w = WritesTo("COM1");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(ToHex(w[0]), "1B 2A 01 40 02");
  EXPECT_EQ(w[1], Bytes(576, 0xFF));
  EXPECT_EQ(GetD304(0, 127), 0xFF);
  EXPECT_EQ(GetD304(1, 0), 0);  // nothing spilled into the next band row

  // Larger than the surface: 792 columns and 592 rows (74 bands) at most, nothing off it read.
  ClearWrites("COM1");
  EXPECT_EQ(KQ3GPrn("", 700, Boxes(3).c_str(), 1), 74);  // 350 x 700 per character
  w = WritesTo("COM1");
  ASSERT_EQ(w.size(), 74u * 3);
  EXPECT_EQ(ToHex(w[0]), "1B 2A 01 18 03");
  EXPECT_EQ(w[1], Bytes(792, 0xFF));
  EXPECT_EQ(fake.pixel_reads_outside_bitmap, 0);
  EXPECT_EQ(GetD304(127, 127), 0);  // bands past 74 stay clear
  EXPECT_EQ(GetD304(73, 0), 0xFF);
}

TEST_F(GraphicText, Kq3GPrnSendsToTheCurrentPortEvenWhenItIsClosed) {
  KQClosePort(1);
  fake.ClearCalls();
  EXPECT_EQ(KQ3GPrn("", 20, "#", 1), 3);
  EXPECT_TRUE(WritesTo("COM1").empty());
}

// --- D304Show --------------------------------------------------------------------------------

struct SignCase {
  int width, height;  // of each character: the text is one '#'
  int status0, status1, row_bytes, rows;
};

TEST_F(GraphicText, D304ShowHeaderRowsAndStatusForTheExtents) {
  const SignCase cases[] = {
      {100, 20, 99, 19, 13, 19},    {17, 20, 16, 19, 2, 19}, {18, 20, 17, 19, 3, 19},
      {300, 100, 0x2B, 99, 29, 64}, {20, 1, 19, 0, 3, 0},
  };
  for (const SignCase& c : cases) {
    ClearWrites("COM1");
    const int result = D304Show(0x141, 0x142, c.width, c.height, "Sign", "#", 1);
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(result, c.rows);
    EXPECT_EQ(GetKqStaNum(0), c.status0);
    EXPECT_EQ(GetKqStaNum(1), c.status1);
    const std::vector<Bytes> w = WritesTo("COM1");
    ASSERT_EQ(static_cast<int>(w.size()), 1 + c.rows);
    EXPECT_EQ(w[0],
              Cat({Hex("1B 5A 42 41"),
                   {static_cast<std::uint8_t>(c.row_bytes), static_cast<std::uint8_t>(c.rows)}}));
    for (int r = 1; r <= c.rows; ++r) EXPECT_EQ(static_cast<int>(w[r].size()), c.row_bytes);
  }
  // The font takes the width and height as given.
  EXPECT_EQ(fake.CallsOf("CreateFont").back().font.width, 20);
  EXPECT_EQ(fake.CallsOf("CreateFont").back().font.weight, 0);
}

// A text measured 0 high has no row: no header goes out (its row count would read FF), and the
// status bytes still hold the extent less one.
TEST_F(GraphicText, D304ShowSendsNothingWhenNothingWasMeasured) {
  fake.measure_fails = true;
  EXPECT_EQ(D304Show(1, 2, 10, 16, "", "#", 1), 0);
  EXPECT_TRUE(WritesTo("COM1").empty());
  EXPECT_EQ(GetKqStaNum(0), 0xFF);
  EXPECT_EQ(GetKqStaNum(1), 0xFF);
  fake.measure_fails = false;  // the next text shows as usual
  EXPECT_EQ(D304Show(1, 2, 10, 3, "", "#", 1), 2);
  EXPECT_EQ(WritesTo("COM1").size(), 3u);
}

TEST_F(GraphicText, D304ShowScansFromTheOriginWithinItsLimits) {
  // 17 wide: 16 columns scanned, the 17th neither scanned nor sent.
  D304Show(0, 0, 17, 3, "", "#", 1);
  EXPECT_EQ(GetD304(0, 0), 0xFF);
  EXPECT_EQ(GetD304(0, 1), 0xFF);
  EXPECT_EQ(GetD304(0, 2), 0);
  EXPECT_EQ(GetD304(1, 0), 0xFF);
  EXPECT_EQ(GetD304(2, 0), 0);  // rows 64 .. 62 + cy
  EXPECT_EQ(ToHex(WritesTo("COM1")[1]), "FF FF");

  // 300 x 100: 30 bytes scanned, 29 sent, 64 rows.
  ClearWrites("COM1");
  D304Show(0, 0, 300, 100, "", "#", 1);
  EXPECT_EQ(GetD304(63, 29), 0xFF);
  EXPECT_EQ(GetD304(63, 30), 0);
  EXPECT_EQ(GetD304(64, 0), 0);
  EXPECT_EQ(WritesTo("COM1")[64], Bytes(29, 0xFF));

  // 18 wide: the last byte holds the 17th and 18th columns.
  ClearWrites("COM1");
  D304Show(0, 0, 18, 2, "", "#", 1);
  EXPECT_EQ(ToHex(WritesTo("COM1")[1]), "FF FF C0");
}

TEST_F(GraphicText, D304ShowSendsToTheCurrentPort) {
  OpenPort(2);
  ClearWrites("COM2");
  ClearWrites("COM1");
  EXPECT_EQ(D304Show(1, 2, 10, 3, "", "#", 1), 2);  // COM2 was opened last
  EXPECT_EQ(WritesTo("COM2").size(), 3u);
  EXPECT_TRUE(WritesTo("COM1").empty());
}

// --- the surface -----------------------------------------------------------------------------

TEST_F(GraphicText, BeforeAnySurface) {
  EXPECT_EQ(JGetRgb(1), 0);
  EXPECT_EQ(JGetRgb(2), 0);
  EXPECT_EQ(JGetRgb(3), 0);
  EXPECT_EQ(JTextOut(10, 10, "#"), 9);
  EXPECT_EQ(fake.CountOf("DrawText"), 0);
  EXPECT_EQ(jGetPixel(10, 10), -9);
  for (int which : {1, 2, 3}) EXPECT_EQ(JGetRgb(which), -1);
}

TEST_F(GraphicText, ColourComponents) {
  struct Case {
    int which, trs, rgb;
  } cases[] = {{1, 0x56, 255}, {2, 0x34, 255}, {3, 0x12, 255}, {0, -1, -1}, {4, -1, -1}};
  jSetFontN(0, 0, 400, 16, "", "#", 1);
  EXPECT_EQ(jGetPixel(0, 0), 0xFFFFFF);
  for (const Case& c : cases) {
    EXPECT_EQ(JTrsRgb(c.which, 0x123456), c.trs) << c.which;
    EXPECT_EQ(JGetRgb(c.which), c.rgb) << c.which;
  }
  EXPECT_EQ(JTrsRgb(3, -1), 0xFF);
}

TEST_F(GraphicText, MemorySurfaceDrawsWhiteOnBlackWithinItsBitmap) {
  EXPECT_EQ(jSetFontN(5, 20, 400, 20, "", "#  ", 1), 30);  // 3 characters of 10
  EXPECT_EQ(GetKqStaNum(0), 30);
  EXPECT_EQ(GetKqStaNum(1), 20);
  EXPECT_EQ(jGetPixel(5, 20), 0xFFFFFF);
  EXPECT_EQ(jGetPixel(5, 30), 0x000000);  // a blank cell
  EXPECT_EQ(JGetRgb(1), 0);
  EXPECT_EQ(jGetPixel(600, 0), -9);
  EXPECT_EQ(jGetPixel(0, 800), -9);
  EXPECT_EQ(jGetPixel(599, 799), 0);
  // 300 wide: status byte 0 is its low byte.
  EXPECT_EQ(jSetFontN(0, 0, 400, 20, "", Boxes(30).c_str(), 0), 300);
  EXPECT_EQ(GetKqStaNum(0), 0x2C);
  // JTextOut draws with what the surface holds.
  EXPECT_EQ(JTextOut(100, 0, "#"), 1);
  EXPECT_EQ(jGetPixel(119, 9), 0xFFFFFF);
  fake.draw_text_result = false;
  EXPECT_EQ(JTextOut(100, 0, "#"), 0);
}

TEST_F(GraphicText, WeightClamp) {
  struct Case {
    int weight, font_weight;
  } cases[] = {{150, 400}, {901, 400}, {200, 200}, {900, 900}, {0, 400}, {700, 700}};
  for (const Case& c : cases) {
    jSetFontN(0, 0, c.weight, 16, "", "", 1);
    EXPECT_EQ(fake.CallsOf("CreateFont").back().font.weight, c.font_weight) << c.weight;
    jSetFont(0, 0, c.weight, 16, "", "", 1);
    EXPECT_EQ(fake.CallsOf("CreateFont").back().font.weight, c.font_weight) << c.weight;
  }
}

TEST_F(GraphicText, ScreenSurfaceDrawsBlueAndKeepsItsFontUntilReset) {
  EXPECT_EQ(jSetFont(10, 20, 400, 20, "First", "#", 0), 0);
  EXPECT_EQ(jGetPixel(10, 20), 0xFF0000);
  EXPECT_EQ(jGetPixel(10, 30), 0xFFFFFF);  // the screen's own background colour
  EXPECT_EQ(jGetPixel(600, 0), -9);        // clipped to 800 x 600
  EXPECT_EQ(jSetFont(0, 0, 400, 20, "Second", "#", 7), 7);
  EXPECT_EQ(fake.CountOf("CreateFont"), 1);  // drawn in the first call's font
  EXPECT_EQ(jSetFont(0, 0, 400, 20, "Third", "#", 1), 1);
  EXPECT_EQ(fake.CallsOf("CreateFont").back().text, "Third");
  EXPECT_EQ(fake.CountOf("GetScreenContext"), 2);
}

TEST_F(GraphicText, ResetOneCreatesTheSurfaceAnewOtherValuesDoNot) {
  struct Case {
    int reset;
    int contexts;  // memory contexts made by the call
  } cases[] = {{0, 1}, {2, 0}, {0, 0}, {1, 1}, {-1, 0}};
  for (const Case& c : cases) {
    const int before = fake.CountOf("CreateMemoryContext");
    KQ3GPrn("", 16, "#", c.reset);
    EXPECT_EQ(fake.CountOf("CreateMemoryContext") - before, c.contexts) << c.reset;
  }
  // Every rendering makes its own font, bitmap and clip.
  EXPECT_EQ(fake.CountOf("CreateFont"), 5);
  EXPECT_EQ(fake.CountOf("CreateBitmap"), 5);
  EXPECT_EQ(fake.CountOf("CreateRectRegion"), 5);
}

TEST_F(GraphicText, NothingTheSurfaceStopsUsingIsLeft) {
  // Renderings, surface creations of both kinds, a rendering on the screen surface.
  KQ3GPrn("", 16, "#", 0);
  KQ3GPrn("", 16, "#", 0);
  D304Show(0, 0, 10, 16, "", "#", 1);
  jSetFontN(0, 0, 400, 16, "", "#", 1);
  jSetFontN(0, 0, 400, 16, "", "#", 0);
  jSetFont(0, 0, 400, 16, "", "#", 1);
  KQ3GPrn("", 16, "#", 0);
  jSetFont(0, 0, 400, 16, "", "#", 1);
  KQ3GPrn("", 16, "#", 1);
  // What remains is the surface in use: its context, font, bitmap and clip.
  EXPECT_EQ(fake.LiveObjects().size(), 4u);
  // The screen contexts were released, the memory contexts deleted, as each was replaced.
  EXPECT_EQ(fake.CountOf("GetScreenContext"), fake.CountOf("ReleaseScreenContext"));
  EXPECT_EQ(fake.CountOf("DeleteContext"), fake.CountOf("CreateMemoryContext") - 1);
}

TEST_F(GraphicText, RenderingDeletesWhatItsFontAndBitmapDisplaced) {
  KQ3GPrn("", 16, "#", 1);
  const platform::Handle first_font = fake.CallsOf("CreateFont").back().result;
  const platform::Handle first_bitmap = fake.CallsOf("CreateBitmap").back().result;
  fake.ClearCalls();
  KQ3GPrn("", 16, "#", 0);
  std::vector<std::int64_t> deleted;
  for (const FakeCall& c : fake.CallsOf("DeleteObject")) deleted.push_back(c.a);
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), first_font), deleted.end());
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), first_bitmap), deleted.end());
}

// --- host screen queries ---------------------------------------------------------------------

TEST_F(GraphicText, ScreenQueries) {
  fake.cursor_x = 12;
  fake.cursor_y = 34;
  EXPECT_EQ(ScreenXRes(), 1024);
  EXPECT_EQ(ScreenYRes(), 768);
  EXPECT_EQ(JGetCursorPos(1), 12);
  for (int selector : {0, 2, -1}) EXPECT_EQ(JGetCursorPos(selector), 34);
  fake.cursor_readable = false;
  EXPECT_EQ(JGetCursorPos(1), -1);

  struct Case {
    int style, edge;
  } cases[] = {{1, 8}, {0, 5}, {2, 5}};
  for (const Case& c : cases) {
    fake.ClearCalls();
    EXPECT_EQ(DrawBottom(10, 20, 30, 40, c.style), 1);
    const FakeCall edge = fake.CallsOf("DrawEdge").at(0);
    EXPECT_EQ(edge.a, c.edge);
    EXPECT_EQ(edge.b, 0x0F);
    EXPECT_EQ(edge.rect.left, 20);
    EXPECT_EQ(edge.rect.top, 10);
    EXPECT_EQ(edge.rect.right, 40);
    EXPECT_EQ(edge.rect.bottom, 30);
    EXPECT_EQ(fake.CountOf("ReleaseScreenContext"), 1);
  }
  fake.has_screen = false;
  EXPECT_EQ(ScreenXRes(), 0);
  EXPECT_EQ(ScreenYRes(), 0);
  EXPECT_EQ(JGetCursorPos(1), -1);
  EXPECT_EQ(DrawBottom(10, 20, 30, 40, 1), 0);
}

}  // namespace
}  // namespace kq::test
