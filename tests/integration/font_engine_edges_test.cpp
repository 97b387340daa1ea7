// The font engine at its edges, in real host fonts: the advance of synthesised bold, characters
// that share a slot of the glyph index cache, opaque text over ink at any x, text cut by a clip
// at every column on any paper, the decoding of malformed UTF-8 and of illegal bytes in CP1252
// and GBK, and two threads that open fonts and decode text at once.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/font/font_engine.h"

namespace kq::font {
namespace {

constexpr char32_t kBad = kUndecodable;

std::shared_ptr<Font> Open(const char* face, int height, int weight = 0) {
  FontRequest wanted;
  wanted.face = face;
  wanted.height = height;
  wanted.weight = weight;
  return Font::Open(wanted);
}

std::vector<char32_t> Decode(const std::string& bytes, std::size_t* consumed = nullptr) {
  std::vector<char32_t> out(bytes.size() + 1);
  const std::size_t n =
      DecodeHostText(bytes.data(), bytes.size(), out.data(), out.size(), consumed);
  out.resize(n);
  return out;
}

class FontEngineEdges : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KQ_CODEPAGE"); }
};

TEST_F(FontEngineEdges, SynthesisedBoldAdvancesAsFreeTypeRoundsThem) {
  auto bold = Open("WenQuanYi Micro Hei", 23, 700);
  if (bold == nullptr || !bold->SynthesisedBold()) GTEST_SKIP() << "no single-weight family";
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(library, bold->File(), bold->FaceIndex(), &face), 0);
  ASSERT_EQ(FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(bold->EmWidth()),
                               static_cast<FT_UInt>(bold->EmHeight())),
            0);
  std::u32string text = U"Hilmw.,;:1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ你好";
  int half_pixels_seen = 0;
  for (char32_t c : text) {
    ASSERT_EQ(FT_Load_Char(face, c, FT_LOAD_TARGET_MONO), 0);
    FT_GlyphSlot_Embolden(face->glyph);
    const FT_Pos advance = face->glyph->advance.x;  // in 1/64 pixel
    if ((advance & 63) >= 32) ++half_pixels_seen;
    EXPECT_EQ(bold->GlyphOf(c).advance, static_cast<int>((advance + 32) >> 6))
        << static_cast<unsigned>(c);
  }
  EXPECT_GT(half_pixels_seen, 0) << "no advance that rounds up: the size shows nothing";
  EXPECT_EQ(
      bold->Measure(text.data(), 3).cx,
      bold->GlyphOf(U'H').advance + bold->GlyphOf(U'i').advance + bold->GlyphOf(U'l').advance);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

// A face keeps the glyph index of each character it was asked for in a slot chosen by the
// character's low bits: characters that share a slot still get their own glyphs, whichever comes
// first, drawn one glyph per character and where the face for a character is chosen. U+0041 and
// U+0441 share one, both in DejaVu Sans; so do U+0627 and U+0E27, Thai, which it lacks.
TEST_F(FontEngineEdges, CharactersSharingACacheSlotKeepTheirOwnGlyphs) {
  auto font = Open("DejaVu Sans", 19);  // a size no other test here opens: nothing asked yet
  ASSERT_NE(font, nullptr);
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(library, font->File(), font->FaceIndex(), &face), 0);
  ASSERT_EQ(FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(font->EmWidth()),
                               static_cast<FT_UInt>(font->EmHeight())),
            0);
  auto advance = [&](char32_t c) {
    EXPECT_EQ(FT_Load_Char(face, c, FT_LOAD_TARGET_MONO), 0);
    return static_cast<int>((face->glyph->advance.x + 32) >> 6);
  };
  ASSERT_NE(advance(U'A'), advance(U'\u0441'));  // the size tells the two apart
  EXPECT_EQ(font->GlyphOf(U'\u0441').advance, advance(U'\u0441'));
  EXPECT_EQ(font->GlyphOf(U'A').advance, advance(U'A'));
  const std::string own = font->File();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(font->FileOf(U'\u0627'), own);
    EXPECT_NE(font->FileOf(U'\u0E27'), own);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

TEST_F(FontEngineEdges, OpaqueTextClearsItsCellsOverInkAtAnyX) {
  auto font = Open("DejaVu Sans", 16);
  ASSERT_NE(font, nullptr);
  const std::u32string text = U"Ag";
  const Extent e = font->Measure(text.data(), text.size());
  for (int x : {0, 1, 3, 7, 8, 9, 13}) {
    SCOPED_TRACE(x);
    constexpr int kWidth = 64, kHeight = 24, kStride = kWidth / 8;
    std::vector<std::uint8_t> ink(kStride * kHeight, 0xFF);  // every pixel set
    MonoBitmap target{ink.data(), kWidth, kHeight, kStride};
    const int y = 2;
    font->Draw(target, ClipRect{0, 0, kWidth, kHeight}, x, y, text.data(), text.size(),
               DrawStyle{1, true, 0});
    // The same text drawn in ink on white, to tell glyph pixels from background.
    std::vector<std::uint8_t> paper(kStride * kHeight, 0x00);
    MonoBitmap reference{paper.data(), kWidth, kHeight, kStride};
    font->Draw(reference, ClipRect{0, 0, kWidth, kHeight}, x, y, text.data(), text.size(),
               DrawStyle{1, false, 0});
    int cleared = 0;
    for (int row = 0; row < kHeight; ++row) {
      for (int col = 0; col < kWidth; ++col) {
        const int bit = 0x80 >> (col & 7);
        const bool set = (ink[row * kStride + col / 8] & bit) != 0;
        const bool glyph = (paper[row * kStride + col / 8] & bit) != 0;
        const bool in_cell = col >= x && col < x + e.cx && row >= y && row < y + e.cy;
        ASSERT_EQ(set, !in_cell || glyph) << "row " << row << " col " << col;
        if (in_cell && !glyph) ++cleared;
      }
    }
    EXPECT_GT(cleared, 0);
  }
}

TEST_F(FontEngineEdges, OpaqueTextInInkZeroSetsTheBackgroundOne) {
  auto font = Open("DejaVu Sans", 16);
  ASSERT_NE(font, nullptr);
  const std::u32string text = U"x";
  const Extent e = font->Measure(text.data(), text.size());
  constexpr int kWidth = 32, kHeight = 20, kStride = kWidth / 8;
  std::vector<std::uint8_t> bits(kStride * kHeight, 0x00);
  MonoBitmap target{bits.data(), kWidth, kHeight, kStride};
  font->Draw(target, ClipRect{0, 0, kWidth, kHeight}, 5, 0, text.data(), 1, DrawStyle{0, true, 1});
  int set = 0, clear_in_cell = 0;
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const bool on = (bits[row * kStride + col / 8] & (0x80 >> (col & 7))) != 0;
      const bool in_cell = col >= 5 && col < 5 + e.cx && row < e.cy;
      if (!in_cell) {
        ASSERT_FALSE(on) << row << "," << col;
      }
      if (in_cell && on) ++set;
      if (in_cell && !on) ++clear_in_cell;
    }
  }
  EXPECT_GT(set, 0);
  EXPECT_GT(clear_in_cell, 0);  // the glyph itself, in ink 0
}

TEST_F(FontEngineEdges, InkZeroDrawsTheInverseOfInkOneAtAnyX) {
  // Wide enough rows that glyphs go a word at a time at some x and a byte at a time at others.
  auto font = Open("DejaVu Sans", 24);
  ASSERT_NE(font, nullptr);
  const std::u32string text = U"KQ Shop";
  const Extent e = font->Measure(text.data(), text.size());
  for (int x = 0; x < 44; x += 3) {
    SCOPED_TRACE(x);
    constexpr int kWidth = 160, kHeight = 32, kStride = kWidth / 8;
    std::vector<std::uint8_t> one(kStride * kHeight, 0x5A), zero(kStride * kHeight, 0x5A);
    MonoBitmap a{one.data(), kWidth, kHeight, kStride}, b{zero.data(), kWidth, kHeight, kStride};
    const ClipRect clip{0, 0, kWidth, kHeight};
    font->Draw(a, clip, x, 1, text.data(), text.size(), DrawStyle{1, true, 0});
    font->Draw(b, clip, x, 1, text.data(), text.size(), DrawStyle{0, true, 1});
    int glyph = 0;
    for (int row = 0; row < kHeight; ++row) {
      for (int col = 0; col < kWidth; ++col) {
        const int bit = 0x80 >> (col & 7);
        const bool on_one = (one[row * kStride + col / 8] & bit) != 0;
        const bool on_zero = (zero[row * kStride + col / 8] & bit) != 0;
        const bool in_cell = col >= x && col < x + e.cx && row >= 1 && row < 1 + e.cy;
        // Outside the cells only a glyph's overhang differs: set in ink 1, cleared in ink 0.
        if (in_cell || !on_one) {
          ASSERT_EQ(on_zero, in_cell ? !on_one : on_one) << "row " << row << " col " << col;
        }
        glyph += in_cell && on_one;
      }
    }
    EXPECT_GT(glyph, 50);
  }
}

// Text cut by a clip, in either ink on clear, set and striped paper: inside the clip the pixels
// of the text drawn whole take the ink and every other pixel keeps the paper's, whichever side
// cuts through a glyph and at whichever column (each column in turn). The row is wide enough
// that the first glyphs go a word at a time and the last ones, near its end, a byte at a time.
TEST_F(FontEngineEdges, ClippedTextChangesOnlyTheClipAndIsTheWholeTextInside) {
  auto font = Open("DejaVu Sans", 16);
  ASSERT_NE(font, nullptr);
  const std::u32string text = U"AgWAgW";
  constexpr int kWidth = 80, kHeight = 24, kStride = kWidth / 8, kX = 6, kY = 2;
  auto draw = [&](std::uint8_t paper, std::uint8_t ink, const ClipRect& clip) {
    std::vector<std::uint8_t> bits(kStride * kHeight, paper);
    MonoBitmap target{bits.data(), kWidth, kHeight, kStride};
    font->Draw(target, clip, kX, kY, text.data(), text.size(), DrawStyle{ink, false, 0});
    return bits;
  };
  auto at = [&](const std::vector<std::uint8_t>& bits, int col, int row) {
    return (bits[static_cast<std::size_t>(row * kStride + col / 8)] & (0x80 >> (col & 7))) != 0;
  };
  const std::vector<std::uint8_t> whole = draw(0x00, 1, ClipRect{0, 0, kWidth, kHeight});
  int ink_pixels = 0;
  for (int row = 0; row < kHeight; ++row)
    for (int col = 0; col < kWidth; ++col) ink_pixels += at(whole, col, row) ? 1 : 0;
  EXPECT_GT(ink_pixels, 20);
  std::vector<ClipRect> clips = {
      {0, 0, kWidth, kHeight},
      {0, 7, kWidth, 12},
      {9, 5, 19, 15},
      {-5, -5, kWidth + 9, kHeight + 9},
  };
  for (int edge = 0; edge <= kWidth; ++edge) {
    clips.push_back({edge, 0, kWidth, kHeight});
    clips.push_back({0, 0, edge, kHeight});
  }
  for (const std::uint8_t paper : {0x00, 0xFF, 0xA5}) {
    const std::vector<std::uint8_t> blank(kStride * kHeight, paper);
    for (const std::uint8_t ink : {1, 0}) {
      for (const ClipRect& clip : clips) {
        SCOPED_TRACE(testing::Message()
                     << "paper " << int{paper} << " ink " << int{ink} << " clip " << clip.left
                     << "," << clip.top << " to " << clip.right << "," << clip.bottom);
        const std::vector<std::uint8_t> cut = draw(paper, ink, clip);
        for (int row = 0; row < kHeight; ++row)
          for (int col = 0; col < kWidth; ++col) {
            const bool inside =
                col >= clip.left && col < clip.right && row >= clip.top && row < clip.bottom;
            const bool glyph = inside && at(whole, col, row);
            ASSERT_EQ(at(cut, col, row), glyph ? ink != 0 : at(blank, col, row))
                << "col " << col << " row " << row;
          }
      }
    }
  }
}

TEST_F(FontEngineEdges, MalformedUtf8DecodesByteByByteAndResumes) {
  setenv("KQ_CODEPAGE", "UTF-8", 1);
  struct Case {
    std::string bytes;
    std::vector<char32_t> code_points;
  };
  const Case cases[] = {
      {"\xC3\xA9", {U'é'}},
      {"\xC2\x80", {0x80}},                  // the smallest two-byte form
      {"\xDF\xBF", {0x7FF}},                 // the largest
      {"\xC0\xAF", {kBad, kBad}},            // overlong '/'
      {"\xC1\xBF", {kBad, kBad}},            // overlong DEL
      {"\xE0\x9F\xBF", {kBad, kBad, kBad}},  // overlong U+07FF
      {"\xE0\xA0\x80", {0x800}},
      {"\xF0\x8F\xBF\xBF", {kBad, kBad, kBad, kBad}},  // overlong U+FFFF
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},  // past U+10FFFF
      {"\xED\xA0\x80", {kBad, kBad, kBad}},            // a surrogate
      {"\xED\xBF\xBF", {kBad, kBad, kBad}},            // the last surrogate
      {"\xEE\x80\x80", {0xE000}},                      // the first code point after them
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},                // the last code point
      {"\xC3\xC3\xA9", {kBad, U'é'}},                  // a lead byte for a continuation
      {"\xF8\x88\x80\x80\x80", {kBad, kBad, kBad, kBad, kBad}},
      {"\xC3", {kBad}},  // cut at the end
      {"\xC3"
       "A",
       {kBad, U'A'}},
      {"\xE2\x82"
       "A\xE2\x82\xAC",
       {kBad, kBad, U'A', 0x20AC}},
      {"\x80"
       "a",
       {kBad, U'a'}},
  };
  // Only the bytes given are read: a sequence cut by the length is cut, whatever follows it.
  const std::string both = "\xC3\xA9";
  char32_t out[4];
  std::size_t consumed = 0;
  ASSERT_EQ(DecodeHostText(both.data(), 1, out, 4, &consumed), 1u);
  EXPECT_EQ(out[0], kBad);
  EXPECT_EQ(consumed, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t consumed = 0;
    EXPECT_EQ(Decode(c.bytes, &consumed), c.code_points);
    EXPECT_EQ(consumed, c.bytes.size());
  }
}

TEST_F(FontEngineEdges, IllegalBytesInCodePagesGiveOneBoxAndTheNextCharacterWhole) {
  struct Case {
    const char* code_page;
    std::string bytes;
    std::vector<char32_t> code_points;
  };
  const Case cases[] = {
      {"CP1252",
       "\x80"
       "A",
       {0x20AC, U'A'}},
      {"CP1252",
       "A\x81"
       "B",
       {U'A', kBad, U'B'}},
      {"CP1252", "\x8D\x8F\x90\x9D\xE9", {kBad, kBad, kBad, kBad, U'é'}},
      {"GBK", "\xC4\xE3\xBA\xC3", {U'你', U'好'}},
      {"GBK", "\xFF\xC4\xE3", {kBad, U'你'}},
      {"GBK", "\xC4\x20\xBA\xC3", {kBad, U' ', U'好'}},
      {"GBK", "A\xC4", {U'A', kBad}},              // a lead byte cut at the end
      {"GB18030", "\x94\x39\xFC\x36", {0x1F600}},  // past the Basic Multilingual Plane
      // More characters than iconv is given room for at a time, in one call.
      {"CP1256",
       "\xC7\xE1\xD3\xE1\xC7\xE3 \xDA\xE1\xED\xDF\xE3 2.50",
       {0x627, 0x644, 0x633, 0x644, 0x627, 0x645, U' ', 0x639, 0x644, 0x64A, 0x643, 0x645, U' ',
        U'2', U'.', U'5', U'0'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + testing::PrintToString(c.bytes));
    setenv("KQ_CODEPAGE", c.code_page, 1);
    std::size_t consumed = 0;
    EXPECT_EQ(Decode(c.bytes, &consumed), c.code_points);
    EXPECT_EQ(consumed, c.bytes.size());
  }
  // Decoded piece by piece: a double-byte character is never split between pieces.
  setenv("KQ_CODEPAGE", "GBK", 1);
  const std::string text = "\xC4\xE3\xBA\xC3";
  char32_t one[1];
  std::size_t consumed = 0;
  ASSERT_EQ(DecodeHostText(text.data(), text.size(), one, 1, &consumed), 1u);
  EXPECT_EQ(one[0], U'你');
  EXPECT_EQ(consumed, 2u);
}

TEST_F(FontEngineEdges, TwoThreadsOpenFontsAndDecodeAtOnce) {
  setenv("KQ_CODEPAGE", "GBK", 1);
  std::atomic<int> failures{0};
  auto work = [&failures](int first_height) {
    const std::string gbk =
        "\xC4\xE3\xBA\xC3"
        "ABC\xC4\xE3";
    const std::vector<char32_t> expected = {U'你', U'好', U'A', U'B', U'C', U'你'};
    for (int i = 0; i < 2000; ++i) {
      // Heights of this thread only (a font is one thread's at a time), more than the cache
      // holds, so that fonts are made and dropped all the while.
      auto font = Open(i % 3 == 0 ? "DejaVu Sans" : "DejaVu Serif", first_height + 2 * (i % 12));
      if (font == nullptr || font->Measure(U"Hi", 2).cx <= 0) ++failures;
      if (Decode(gbk) != expected) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, 10 + t * 30);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kq::font
