// Text in scripts that join, stack, reorder and run right to left, drawn with jSetFontN and read
// back with jGetPixel, against HarfBuzz's own hb-view rendering of the same string in the same
// font file at the same em (its PNG thresholded at half grey by ImageMagick); the fallback face
// for a script the requested face lacks; and the code pages of these scripts.
//
// hb-view shapes a string in one direction and does no bidi reordering, so for a line that mixes
// directions it is given the string with each left-to-right stretch reversed: shaped right to
// left, that shows what the bidi algorithm shows for the original.
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/font/font_engine.h"
#include "platform/platform.h"

namespace kq::test {
namespace {

constexpr unsigned kWhite = 0xFFFFFF;
constexpr int kOrigin = 24;  // room for marks above the cell and glyphs left of the pen

// Ink as rows of booleans.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::vector<bool>> ink;
  bool At(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height &&
           ink[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  }
};

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; right < left when empty
  int Width() const { return right - left + 1; }
  int Height() const { return bottom - top + 1; }
};

Box InkBox(const Picture& p) {
  Box b{p.width, p.height, -1, -1};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.At(x, y)) {
        b.left = std::min(b.left, x);
        b.top = std::min(b.top, y);
        b.right = std::max(b.right, x);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

// The share of `a`'s ink that has ink of `b` within `reach` pixels, the ink boxes laid on each
// other (corners together, `a`'s box stretched to `b`'s: hinted advances differ from hb-view's
// by a fraction of a pixel a glyph, which adds up along the line).
double Covered(const Picture& a, const Box& ab, const Picture& b, const Box& bb, int reach) {
  int ink = 0, near = 0;
  for (int y = ab.top; y <= ab.bottom; ++y) {
    for (int x = ab.left; x <= ab.right; ++x) {
      if (!a.At(x, y)) continue;
      ++ink;
      const int bx = bb.left + (x - ab.left) * bb.Width() / ab.Width();
      const int by = bb.top + (y - ab.top) * bb.Height() / ab.Height();
      bool found = false;
      for (int dy = -reach; dy <= reach && !found; ++dy)
        for (int dx = -reach; dx <= reach && !found; ++dx) found = b.At(bx + dx, by + dy);
      if (found) ++near;
    }
  }
  return ink == 0 ? 0 : static_cast<double>(near) / ink;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A plain PBM (P1) as ImageMagick writes it: 1 is black, the ink.
Picture ParsePlainPbm(const std::string& text) {
  std::istringstream in(text);
  std::string magic;
  Picture p;
  in >> magic >> p.width >> p.height;
  if (magic != "P1" || p.width <= 0 || p.height <= 0) return {};
  p.ink.assign(static_cast<std::size_t>(p.height),
               std::vector<bool>(static_cast<std::size_t>(p.width)));
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      int v = 0;
      in >> v;
      p.ink[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = v == 1;
    }
  return p;
}

std::string ToCodePage(const std::string& utf8, const char* code_page) {
  iconv_t cd = iconv_open(code_page, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size(), out_left = out.size();
  char* dst = out.data();
  const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return {};
  out.resize(out.size() - out_left);
  return out;
}

class Shaping : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KQ_CODEPAGE", "UTF-8", 1);
    ResetLibraryState();
    platform::SetPlatform(nullptr);
    char dir[] = "/tmp/kq-shaping-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    ResetLibraryState();
    std::string command = "rm -rf " + dir_;
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
    unsetenv("KQ_CODEPAGE");
  }

  // What jSetFontN draws of `text` (bytes in the current code page) at em `em`, read back with
  // jGetPixel; `*width` gets the width it gives.
  Picture Drawn(const char* face, int em, const std::string& text, int* width = nullptr) {
    const int cx = jSetFontN(kOrigin, kOrigin, 0, -em, face, text.c_str(), 1);
    if (width != nullptr) *width = cx;
    Picture p;
    p.width = std::min(800, cx + 2 * kOrigin);
    p.height = std::min(600, 2 * em + 2 * kOrigin);
    p.ink.assign(static_cast<std::size_t>(p.height),
                 std::vector<bool>(static_cast<std::size_t>(p.width)));
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        p.ink[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
            static_cast<unsigned>(jGetPixel(y, x)) == kWhite;
    return p;
  }

  // hb-view's rendering of `text` in the font file the engine opens for `face`.
  Picture HbView(const char* face, int em, const std::string& text, const char* direction) {
    font::FontRequest wanted_font;
    wanted_font.face = face;
    wanted_font.height = -em;
    auto f = font::Font::Open(wanted_font);
    if (f == nullptr) return {};
    const std::string png = dir_ + "/hb.png";
    const std::string view = "hb-view --font-size=" + std::to_string(em) +
                             " --margin=" + std::to_string(em) + " --direction=" + direction +
                             " --face-index=" + std::to_string(f->FaceIndex()) + " -O png -o " +
                             png + " " + Quoted(f->File()) + " " + Quoted(text) + " 2>&1";
    const std::string said = Output(view);
    EXPECT_TRUE(said.empty()) << view << ": " << said;
    return ParsePlainPbm(Output("convert " + png +
                                " -alpha remove -colorspace Gray -threshold 50% -compress none "
                                "pbm:- 2>/dev/null"));
  }

  std::string dir_;
};

struct Line {
  const char* what;
  const char* face;
  const char* text;     // as the library gets it
  const char* hb_text;  // as hb-view is given it (left-to-right stretches reversed)
  const char* direction;
};

const Line kLines[] = {
    {"Latin, the measure of the others", "DejaVu Sans", "Total 12.50 EUR", "Total 12.50 EUR",
     "ltr"},
    {"Arabic joining, lam-alef", "DejaVu Sans", "السلام عليكم", "السلام عليكم", "rtl"},
    {"Hebrew with a price", "DejaVu Sans", "שוקו 7.50 ₪", "שוקו 05.7 ₪", "rtl"},
    {"Arabic in an Arabic face", "Salem", "السلام عليكم", "السلام عليكم", "rtl"},
    {"Hebrew in a Hebrew face", "Miriam CLM", "שוקו 7.50 ₪", "שוקו 05.7 ₪", "rtl"},
    {"Arabic, Latin and digits", "DejaVu Sans", "قهوة Latte 2.50", "قهوة 05.2 ettaL", "rtl"},
    {"Thai stacked marks", "Loma", "ที่นี่มีน้ำ", "ที่นี่มีน้ำ", "ltr"},
    {"Devanagari conjuncts, reordered i", "Lohit Devanagari", "हिन्दी क्षत्रिय", "हिन्दी क्षत्रिय",
     "ltr"},
    {"Khmer subscript consonant", "Khmer OS", "ភាសាខ្មែរ", "ភាសាខ្មែរ", "ltr"},
};

TEST_F(Shaping, GlyphsAreHbViewsAtTwoEms) {
  if (Output("command -v hb-view").empty() || Output("command -v convert").empty())
    GTEST_SKIP() << "hb-view (libharfbuzz-bin) or ImageMagick missing";
  for (const int em : {20, 40}) {
    double latin_cover = 0;
    for (const Line& line : kLines) {
      SCOPED_TRACE(std::string(line.what) + " at em " + std::to_string(em));
      const Picture ours = Drawn(line.face, em, line.text);
      const Picture theirs = HbView(line.face, em, line.hb_text, line.direction);
      const Box a = InkBox(ours), b = InkBox(theirs);
      ASSERT_GT(a.Width(), 0);
      // The same ink box within a few pixels (hinted advances add up a little differently from
      // hb-view's along a line), and the same letters in the same places: the share of each
      // picture's ink that has ink of the other within two pixels, as high as for Latin (the
      // first line) at this em, where the hinting of today's glyphs already makes strokes differ.
      EXPECT_NEAR(a.Width(), b.Width(), 2 + b.Width() / 30);
      EXPECT_NEAR(a.Height(), b.Height(), 2 + em / 20);
      const double cover = std::min(Covered(ours, a, theirs, b, 2), Covered(theirs, b, ours, a, 2));
      if (&line == &kLines[0]) {
        EXPECT_GE(cover, 0.8);
        latin_cover = cover;
      } else {
        EXPECT_GE(cover, std::min(latin_cover, 0.9) - 0.03);
      }
    }
  }
}

// The width of a line of one script is HarfBuzz's: the sum of the advances hb-shape gives on
// FreeType's face at the em, hinted for monochrome as the glyphs are drawn.
TEST_F(Shaping, WidthsAreHbShapesAdvancesHintedForMonochrome) {
  if (Output("command -v hb-shape").empty()) GTEST_SKIP() << "hb-shape (libharfbuzz-bin) missing";
  constexpr int kTargetMono = 2 << 16;  // FT_LOAD_TARGET_MONO
  for (const int em : {20, 40}) {
    for (const Line& line : kLines) {
      // Lines of one script only: hb-shape does not split a line into runs by direction.
      const std::string what = line.what;
      if (what.find("Latin") != std::string::npos || what.find("Hebrew") != std::string::npos)
        continue;
      SCOPED_TRACE(what + " at em " + std::to_string(em));
      font::FontRequest wanted_font{line.face, -em, 0, 0};
      auto f = font::Font::Open(wanted_font);
      ASSERT_NE(f, nullptr);
      const std::string shaped =
          Output("hb-shape --font-funcs=ft --ft-load-flags=" + std::to_string(kTargetMono) +
                 " --font-ppem=" + std::to_string(em) + " --font-size=" + std::to_string(64 * em) +
                 " --face-index=" + std::to_string(f->FaceIndex()) +
                 " --no-glyph-names --no-clusters " + Quoted(f->File()) + " " + Quoted(line.text));
      long long advance = 0;  // 26.6 pixels
      int glyphs = 0;
      for (std::size_t at = shaped.find('+'); at != std::string::npos;
           at = shaped.find('+', at + 1)) {
        advance += std::atoll(shaped.c_str() + at + 1);
        ++glyphs;
      }
      ASSERT_GT(glyphs, 3) << shaped;
      int width = 0;
      Drawn(line.face, em, line.text, &width);
      EXPECT_EQ(width, (advance + 32) >> 6) << shaped;
    }
  }
}

// The right-to-left order itself: in "שוקו 7.50 ₪" the word is at the right, the shekel sign
// at the left and the digits read left to right between them.
TEST_F(Shaping, HebrewPriceRunsRightToLeftWithDigitsLeftToRight) {
  constexpr int kEm = 30;
  int whole = 0, word = 0, price = 0, sign = 0;
  const Picture line = Drawn("DejaVu Sans", kEm, "שוקו 7.50 ₪", &whole);
  const Picture just_word = Drawn("DejaVu Sans", kEm, "שוקו", &word);
  const Picture just_price = Drawn("DejaVu Sans", kEm, "7.50", &price);
  Drawn("DejaVu Sans", kEm, "₪", &sign);
  ASSERT_GT(word, 0);
  // Each part's ink shows unchanged at its place in the line: the sign first (leftmost), then a
  // space, the digits, a space and the word.
  int space = 0;
  Drawn("DejaVu Sans", kEm, " ", &space);
  auto same_at = [&](const Picture& part, int part_width, int at) {
    for (int y = 0; y < part.height; ++y)
      for (int x = kOrigin; x < kOrigin + part_width; ++x)
        if (part.At(x, y) != line.At(x + at, y)) return false;
    return true;
  };
  EXPECT_EQ(whole, sign + space + price + space + word);
  EXPECT_TRUE(same_at(just_price, price, sign + space));
  EXPECT_TRUE(same_at(just_word, word, sign + space + price + space));
}

// A face without Thai draws Thai in the face fontconfig falls back to: the same glyphs, the same
// widths, on the requested face's baseline; no missing-glyph boxes.
TEST_F(Shaping, MissingScriptComesFromTheFallbackFace) {
  constexpr int kEm = 32;
  font::FontRequest wanted_font{"DejaVu Sans", -kEm, 0, 0};
  auto dejavu = font::Font::Open(wanted_font);
  ASSERT_NE(dejavu, nullptr);
  const char32_t thai[] = {0x0E19, 0x0E49, 0x0E33};  // น้ำ
  // DejaVu Sans has no Thai; which face has it first is fontconfig's choice on this system.
  const std::string file = dejavu->FileOf(thai[0]);
  ASSERT_NE(file, dejavu->File());
  const std::string family = Output("fc-scan --format '%{family[0]}' " + Quoted(file));
  ASSERT_FALSE(family.empty());
  int drawn_width = 0, direct_width = 0;
  const Picture fallen_back = Drawn("DejaVu Sans", kEm, "น้ำใจ", &drawn_width);
  const Picture direct = Drawn(family.c_str(), kEm, "น้ำใจ", &direct_width);
  font::FontRequest fallback_request{family.c_str(), -kEm, 0, 0};
  auto fallback = font::Font::Open(fallback_request);
  ASSERT_NE(fallback, nullptr);
  ASSERT_EQ(std::string(fallback->File()), file);
  const int box = dejavu->Measure(&font::kUndecodable, 1).cx;
  EXPECT_NE(drawn_width, 3 * box + dejavu->Measure(thai, 1).cx);
  EXPECT_EQ(drawn_width, direct_width);
  const int shift = dejavu->Ascent() - fallback->Ascent();
  for (int y = 0; y < direct.height; ++y)
    for (int x = 0; x < direct.width; ++x)
      ASSERT_EQ(direct.At(x, y), fallen_back.At(x, y + shift)) << x << "," << y;
}

// Bold in a family of one weight is synthesised: a shaped line widens by FreeType's emboldening
// strength for each glyph that advances (hb-shape counts them), as a Latin line does for each
// letter.
TEST_F(Shaping, SynthesisedBoldWidensEachShapedGlyph) {
  if (Output("command -v hb-shape").empty()) GTEST_SKIP() << "hb-shape (libharfbuzz-bin) missing";
  constexpr int kEm = 48;
  const std::string text = "हिन्दी नमस्ते";
  font::FontRequest bold_request{"Lohit Devanagari", -kEm, 0, 700};
  auto bold = font::Font::Open(bold_request);
  ASSERT_NE(bold, nullptr);
  if (!bold->SynthesisedBold()) GTEST_SKIP() << "Lohit Devanagari has a bold face here";
  const std::string shaped = Output("hb-shape --no-glyph-names --no-clusters " +
                                    Quoted(bold->File()) + " " + Quoted(text));
  int advancing = 0;
  for (std::size_t at = shaped.find('+'); at != std::string::npos; at = shaped.find('+', at + 1))
    if (shaped[at + 1] != '0') ++advancing;
  ASSERT_GT(advancing, 3) << shaped;
  int regular = 0, emboldened = 0;
  Drawn("Lohit Devanagari", kEm, text, &regular);
  jSetFontN(kOrigin, kOrigin, 700, -kEm, "Lohit Devanagari", text.c_str(), 1);
  emboldened = jSetFontN(kOrigin, kOrigin, 700, -kEm, "Lohit Devanagari", text.c_str(), 0);
  // FreeType's strength: an em / 24, in 26.6 pixels.
  const double strength = static_cast<double>(kEm) / 24;
  EXPECT_NEAR(emboldened - regular, advancing * strength, 1.0);
}

// Text in the code pages of these scripts is the same shaped text as in UTF-8.
TEST_F(Shaping, CodePagesOfTheseScriptsDrawAsUtf8) {
  struct Case {
    const char* code_page;
    const char* face;
    const char* utf8;
  };
  const Case cases[] = {
      {"CP1256", "DejaVu Sans", "السلام عليكم 2.50"},
      {"ISO-8859-6", "DejaVu Sans", "السلام عليكم"},
      {"CP1255", "DejaVu Sans", "שוקו 7.50 ₪"},
      {"ISO-8859-8", "DejaVu Sans", "שוקו 7.50"},
      {"CP874", "Garuda", "ที่นี่มีน้ำ 25 บาท"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
    const std::string bytes = ToCodePage(c.utf8, c.code_page);
    ASSERT_FALSE(bytes.empty());
    setenv("KQ_CODEPAGE", "UTF-8", 1);
    int utf8_width = 0, code_page_width = 0;
    const Picture utf8 = Drawn(c.face, 24, c.utf8, &utf8_width);
    setenv("KQ_CODEPAGE", c.code_page, 1);
    const Picture code_page = Drawn(c.face, 24, bytes, &code_page_width);
    EXPECT_EQ(code_page_width, utf8_width);
    EXPECT_EQ(code_page.ink, utf8.ink);
  }
}

// A byte the code page cannot decode, inside shaped text, is the face's missing-glyph box as
// anywhere else: the line is the width of the text without it plus the box's.
TEST_F(Shaping, AnUndecodableByteInArabicIsTheMissingGlyphBox) {
  constexpr int kEm = 24;
  const std::string arabic = ToCodePage("السلام عليكم", "ISO-8859-6");
  ASSERT_FALSE(arabic.empty());
  setenv("KQ_CODEPAGE", "ISO-8859-6", 1);
  int without = 0, with = 0;
  Drawn("DejaVu Sans", kEm, arabic, &without);
  Drawn("DejaVu Sans", kEm, arabic + "\xA1", &with);  // 0xA1: no character in ISO 8859-6
  font::FontRequest wanted_font{"DejaVu Sans", -kEm, 0, 0};
  auto f = font::Font::Open(wanted_font);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(with, without + f->Measure(&font::kUndecodable, 1).cx);
}

}  // namespace
}  // namespace kq::test
