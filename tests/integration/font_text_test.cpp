// Text in real host fonts: the font engine's sizes against FreeType's own metrics, and KQ3GPrn's
// bands decoded back into a picture against FreeType's monochrome rendering of the same text.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/font/font_engine.h"
#include "platform/platform.h"

namespace kq::test {
namespace {

using Picture = std::vector<std::string>;  // rows of '#' and '.'

class FontText : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KQ_CODEPAGE");
    ResetLibraryState();
    platform::SetPlatform(nullptr);
    ASSERT_EQ(FT_Init_FreeType(&library_), 0);
    char dir[] = "/tmp/kq-font-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    KQClosePort13();
    ResetLibraryState();
    FT_Done_FreeType(library_);
    std::string command = "rm -rf " + dir_;
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
    unsetenv("KQ_CODEPAGE");
  }

  std::shared_ptr<font::Font> EngineFont(const char* face, int height, int weight = 0) {
    font::FontRequest wanted_font;
    wanted_font.face = face;
    wanted_font.height = height;
    wanted_font.weight = weight;
    return font::Font::Open(wanted_font);
  }

  // FreeType's own monochrome rendering of the code points in the engine font's file and size:
  // the cell's top at row 0, the baseline at the ascent, padded with blank rows to `rows`.
  Picture Reference(const font::Font& f, const std::vector<char32_t>& text, int rows) {
    FT_Face face = nullptr;
    EXPECT_EQ(FT_New_Face(library_, f.File(), f.FaceIndex(), &face), 0);
    FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(f.EmWidth()), static_cast<FT_UInt>(f.EmHeight()));
    int width = 0;
    for (char32_t c : text) {
      const FT_UInt index = c == font::kUndecodable ? 0 : FT_Get_Char_Index(face, c);
      FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO);
      width += static_cast<int>((face->glyph->advance.x + 32) >> 6);
    }
    Picture picture(static_cast<std::size_t>(rows),
                    std::string(static_cast<std::size_t>(width), '.'));
    int pen = 0;
    for (char32_t c : text) {
      const FT_UInt index = c == font::kUndecodable ? 0 : FT_Get_Char_Index(face, c);
      FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO | FT_LOAD_RENDER);
      const FT_GlyphSlot g = face->glyph;
      EXPECT_EQ(g->bitmap.pixel_mode, FT_PIXEL_MODE_MONO);
      for (unsigned r = 0; r < g->bitmap.rows; ++r) {
        for (unsigned col = 0; col < g->bitmap.width; ++col) {
          const std::uint8_t byte =
              g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + col / 8];
          if ((byte & (0x80 >> (col % 8))) == 0) continue;
          const int x = pen + g->bitmap_left + static_cast<int>(col);
          const int y = f.Ascent() - g->bitmap_top + static_cast<int>(r);
          if (x >= 0 && x < width && y >= 0 && y < rows)
            picture[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
        }
      }
      pen += static_cast<int>((g->advance.x + 32) >> 6);
    }
    FT_Done_Face(face);
    return picture;
  }

  // Prints with KQ3GPrn into a file on slot 13 and decodes the bands back into a picture. Each
  // band must be a bit image of the same width, fed by ESC J 16, and the line must end in LF.
  Picture Printed(const char* face, int height, const char* text, int* bands) {
    const std::string path = dir_ + "/printer" + std::to_string(++files_);
    { std::ofstream create(path); }
    EXPECT_EQ(KQOpenPort13(path.c_str()), 1);
    *bands = KQ3GPrn(face, height, text, 1);
    KQClosePort13();
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    Picture picture;
    std::size_t at = 0;
    for (int b = 0; b < *bands; ++b) {
      EXPECT_GE(bytes.size(), at + 5);
      if (bytes.size() < at + 5) return picture;
      EXPECT_EQ(bytes[at], 0x1B);
      EXPECT_EQ(bytes[at + 1], 0x2A);
      EXPECT_EQ(bytes[at + 2], 0x01);
      const std::size_t n = bytes[at + 3] + 256u * bytes[at + 4];
      at += 5;
      if (bytes.size() < at + n) return picture;
      for (int k = 0; k < 8; ++k) {
        std::string row(n, '.');
        for (std::size_t j = 0; j < n; ++j)
          if (bytes[at + j] & (0x80 >> k)) row[j] = '#';
        picture.push_back(row);
      }
      at += n;
      if (b + 1 < *bands) {
        EXPECT_EQ(std::vector<std::uint8_t>(
                      bytes.begin() + static_cast<long>(at),
                      bytes.begin() + static_cast<long>(std::min(at + 3, bytes.size()))),
                  (std::vector<std::uint8_t>{0x1B, 0x4A, 0x10}));
        at += 3;
      }
    }
    EXPECT_EQ(bytes.size(), at + 1);
    if (at < bytes.size()) {
      EXPECT_EQ(bytes[at], 0x0A);
    }
    return picture;
  }

  FT_Library library_ = nullptr;
  std::string dir_;
  int files_ = 0;
};

TEST_F(FontText, SizesFollowFreeTypesMetrics) {
  const int heights[] = {12, 16, 20, 28, 40, 0, -16, -28};
  for (int h : heights) {
    SCOPED_TRACE(h);
    auto f = EngineFont("DejaVu Sans", h);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(std::string(f->File()).find("DejaVuSans.ttf"), std::string::npos);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(library_, f->File(), f->FaceIndex(), &face), 0);
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(f->EmHeight()));
    EXPECT_EQ(f->Ascent(), face->size->metrics.ascender >> 6);
    EXPECT_EQ(f->Descent(), -(face->size->metrics.descender >> 6));
    if (h < 0) {
      EXPECT_EQ(f->EmHeight(), -h);
    }
    const int cell = h > 0 ? h : h == 0 ? 16 : f->CellHeight();
    EXPECT_LE(std::abs(f->CellHeight() - cell), 1);

    // The library measures the sum of the advances and one cell.
    int advances = 0;
    for (char c : std::string("Total 12,50")) {
      FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_TARGET_MONO);
      advances += static_cast<int>((face->glyph->advance.x + 32) >> 6);
    }
    EXPECT_EQ(jSetFontN(0, 0, 400, h, "DejaVu Sans", "Total 12,50", 1), advances);
    EXPECT_EQ(GetKqStaNum(1), f->CellHeight());
    EXPECT_EQ(jSetFontN(0, 0, 400, h, "DejaVu Sans", "", 1), 0);
    EXPECT_EQ(GetKqStaNum(1), f->CellHeight());
    FT_Done_Face(face);
  }
}

// Heights beyond what the engine renders take its largest em, from either sign; the most
// negative height too, whose magnitude is outside int.
TEST_F(FontText, ExtremeHeightsTakeTheLargestEm) {
  const int largest = EngineFont("DejaVu Sans", -2048)->EmHeight();
  for (int h : {INT_MIN, INT_MIN + 1, -100000, INT_MAX}) {
    SCOPED_TRACE(h);
    auto f = EngineFont("DejaVu Sans", h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->EmHeight(), largest);
  }
  EXPECT_EQ(jSetFontN(0, 0, 400, INT_MIN, "DejaVu Sans", "W", 1),
            jSetFontN(0, 0, 400, -2048, "DejaVu Sans", "W", 1));
  // KQ3GPrn prints such a text as high as the surface lets it: 74 bands.
  int bands = 0;
  EXPECT_EQ(Printed("DejaVu Sans", INT_MIN, "W", &bands).size(), 74u * 8);
  EXPECT_EQ(bands, 74);
}

TEST_F(FontText, WeightPicksTheFaceOrSynthesisesBold) {
  auto bold = EngineFont("DejaVu Sans", 20, 700);
  ASSERT_NE(bold, nullptr);
  EXPECT_NE(std::string(bold->File()).find("Bold"), std::string::npos);
  EXPECT_FALSE(bold->SynthesisedBold());
  auto regular = EngineFont("DejaVu Sans", 20, 0);
  EXPECT_EQ(std::string(regular->File()).find("Bold"), std::string::npos);
  // A family with one weight only: bold is drawn heavier from the regular face.
  auto cjk = EngineFont("WenQuanYi Micro Hei", 20, 700);
  if (cjk == nullptr || std::string(cjk->File()).find("wqy") == std::string::npos)
    GTEST_SKIP() << "no WenQuanYi font";
  EXPECT_TRUE(cjk->SynthesisedBold());
  // Bold from 600 on.
  for (const auto& [weight, synthesised] : {std::pair{600, true}, std::pair{599, false}}) {
    SCOPED_TRACE(weight);
    EXPECT_EQ(EngineFont("WenQuanYi Micro Hei", 20, weight)->SynthesisedBold(), synthesised);
  }
  auto thin = EngineFont("WenQuanYi Micro Hei", 20, 400);
  int heavy = 0, light = 0;
  for (const auto& [f, count] : {std::pair{cjk, &heavy}, std::pair{thin, &light}}) {
    const font::Font::Glyph& g = f->GlyphOf(U'H');
    for (int i = 0; i < g.pitch * g.rows; ++i) *count += __builtin_popcount(g.bits[i]);
  }
  EXPECT_GT(heavy, light);
}

// An average character width narrows the glyphs whatever its sign, in the requested face and in
// the face a script falls back to; a width of 0 keeps the face's proportions.
TEST_F(FontText, WidthNarrowsTextWhateverItsSign) {
  for (const char* text : {"Total", "น้ำใจ"}) {
    SCOPED_TRACE(text);
    std::vector<int> widths;
    for (const int width : {0, 6, -6}) {
      font::FontRequest wanted_font{"DejaVu Sans", -24, width, 0};
      auto f = font::Font::Open(wanted_font);
      ASSERT_NE(f, nullptr);
      if (width == 0) {
        EXPECT_EQ(f->EmWidth(), f->EmHeight());
      }
      std::vector<char32_t> code_points(16);
      code_points.resize(font::DecodeHostText(text, std::strlen(text), code_points.data(), 16));
      widths.push_back(f->Measure(code_points.data(), code_points.size()).cx);
    }
    EXPECT_LT(widths[1], widths[0]);
    EXPECT_EQ(widths[2], widths[1]);
  }
}

std::vector<char32_t> CodePoints(std::u32string_view text) { return {text.begin(), text.end()}; }

struct PrintCase {
  const char* what;
  const char* code_page;  // KQ_CODEPAGE, nullptr for unset
  const char* face;
  int height;
  const char* text;
  std::vector<char32_t> code_points;
};

TEST_F(FontText, PrintedBandsAreFreeTypesRenderingPixelForPixel) {
  const std::vector<PrintCase> cases = {
      {"receipt line", nullptr, "DejaVu Sans", 28, "TOTAL  12.50 EUR  Thank you!",
       CodePoints(U"TOTAL  12.50 EUR  Thank you!")},
      {"negative height", nullptr, "DejaVu Sans", -20, "Ag", {U'A', U'g'}},
      {"CP1252",
       "CP1252",
       "DejaVu Sans",
       24,
       "caf\xe9 5\x80",
       {U'c', U'a', U'f', 0xE9, U' ', U'5', 0x20AC}},
      {"GBK", "GBK", "WenQuanYi Micro Hei", 24, "\xd6\xd0\xce\xc4", {0x4E2D, 0x6587}},
      {"undecodable byte", "UTF-8", "DejaVu Sans", 20, "A\xff", {U'A', font::kUndecodable}},
      // Glyph edges at every offset within a byte, in each way a glyph row is drawn: a word at
      // a time (up to 56 dots wide), glyphs of 57 to 64 dots, and wider ones a byte at a time.
      {"16 px", nullptr, "DejaVu Sans", 16, "KQ Corner Shop", CodePoints(U"KQ Corner Shop")},
      {"48 px", nullptr, "DejaVu Sans", 48, "KQ Corner Shop", CodePoints(U"KQ Corner Shop")},
      {"57 to 64 dots wide", nullptr, "DejaVu Sans", 72, "mWmW Wm", CodePoints(U"mWmW Wm")},
      {"128 px", nullptr, "DejaVu Sans", 128, "KQ Shop", CodePoints(U"KQ Shop")},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code_page != nullptr)
      setenv("KQ_CODEPAGE", c.code_page, 1);
    else
      unsetenv("KQ_CODEPAGE");
    auto f = EngineFont(c.face, c.height);
    ASSERT_NE(f, nullptr);
    int bands = 0;
    const Picture printed = Printed(c.face, c.height, c.text, &bands);
    EXPECT_EQ(bands, (f->CellHeight() + 7) / 8);
    const Picture expected = Reference(*f, c.code_points, bands * 8);
    EXPECT_EQ(printed, expected);
    // Something was drawn at all.
    int ink = 0;
    for (const std::string& row : printed)
      ink += static_cast<int>(std::count(row.begin(), row.end(), '#'));
    EXPECT_GT(ink, 20);
  }
}

TEST_F(FontText, AReceiptWideLinePrintsWhole) {
  const char* text = "Thank you for shopping with us - see you soon!";
  auto f = EngineFont("DejaVu Sans", 30);
  ASSERT_NE(f, nullptr);
  std::vector<char32_t> cps(text, text + std::strlen(text));
  int bands = 0;
  const Picture printed = Printed("DejaVu Sans", 30, text, &bands);
  ASSERT_FALSE(printed.empty());
  EXPECT_GE(printed[0].size(), 576u);
  EXPECT_EQ(printed, Reference(*f, cps, bands * 8));
  // The raster buffer keeps the first 128 columns of each band.
  std::uint8_t first = 0;
  for (int k = 0; k < 8; ++k)
    if (printed[static_cast<std::size_t>(8 + k)][0] == '#')
      first |= static_cast<std::uint8_t>(0x80 >> k);
  EXPECT_EQ(GetD304(1, 0), first);
}

TEST_F(FontText, CodePageFromTheLocaleWhenNotForced) {
  unsetenv("KQ_CODEPAGE");
  setenv("LC_ALL", "de_DE.ISO-8859-15@euro", 1);
  char name[64];
  font::HostCodePage(name, sizeof name);
  EXPECT_STREQ(name, "ISO-8859-15");
  char32_t out[4];
  EXPECT_EQ(font::DecodeHostText("\xa4", 1, out, 4), 1u);
  EXPECT_EQ(out[0], 0x20AC);
  setenv("LC_ALL", "C", 1);
  font::HostCodePage(name, sizeof name);
  EXPECT_STREQ(name, "UTF-8");
  unsetenv("LC_ALL");
}

// The code page comes from $KQ_CODEPAGE when it is set and not empty, else from the first of
// $LC_ALL, $LC_CTYPE, $LANG that is set and not empty: the charset after the dot, without an
// @modifier; UTF-8 where the locale names none. A code page iconv does not know reads as UTF-8.
TEST_F(FontText, CodePageNamesFollowTheEnvironment) {
  struct Case {
    const char *forced, *lc_all, *lc_ctype, *lang;
    const char* code_page;
  };
  const Case cases[] = {
      {"CP874", "ar_SA.CP1256", nullptr, nullptr, "CP874"},
      {"", "ar_SA.CP1256", nullptr, nullptr, "CP1256"},
      {nullptr, "th_TH.TIS-620", "he_IL.ISO-8859-8", "ar_EG.CP1256", "TIS-620"},
      {nullptr, "", "he_IL.ISO-8859-8", "ar_EG.CP1256", "ISO-8859-8"},
      {nullptr, nullptr, nullptr, "he_IL.CP1255", "CP1255"},
      {nullptr, "be_BY.CP1251@latin", nullptr, nullptr, "CP1251"},
      {nullptr, "sr_RS.@latin", "he_IL.ISO-8859-8", nullptr, "UTF-8"},
      {nullptr, "fa_IR", nullptr, nullptr, "UTF-8"},
  };
  const char* const names[] = {"KQ_CODEPAGE", "LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::string> saved;
  for (const char* name : names) saved.push_back(getenv(name) != nullptr ? getenv(name) : "\x01");
  for (const Case& c : cases) {
    const char* const values[] = {c.forced, c.lc_all, c.lc_ctype, c.lang};
    std::string trace;
    for (int k = 0; k < 4; ++k) {
      if (values[k] != nullptr)
        setenv(names[k], values[k], 1);
      else
        unsetenv(names[k]);
      trace += std::string(names[k]) + "=" + (values[k] != nullptr ? values[k] : "(unset)") + " ";
    }
    SCOPED_TRACE(trace);
    char name[64];
    font::HostCodePage(name, sizeof name);
    EXPECT_STREQ(name, c.code_page);
  }
  unsetenv("LC_ALL");
  setenv("KQ_CODEPAGE", "NO-SUCH-CODE-PAGE", 1);
  char32_t out[4];
  EXPECT_EQ(font::DecodeHostText("\xd7\xa9!", 3, out, 4), 2u);
  EXPECT_EQ(out[0], 0x05E9);
  EXPECT_EQ(out[1], U'!');
  for (std::size_t k = 0; k < saved.size(); ++k) {
    if (saved[k] == "\x01")
      unsetenv(names[k]);
    else
      setenv(names[k], saved[k].c_str(), 1);
  }
}

}  // namespace
}  // namespace kq::test
