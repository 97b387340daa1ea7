// Text in scripts that join, stack, reorder and run right to left, drawn with jSetFontN and read
// back with jGetPixel, against HarfBuzz's own hb-view and hb-shape for the same string, font file
// and em; the order of mixed lines; the fallback face for a script the requested face lacks; and
// the code pages of these scripts. Kept in one file of more than 400 lines: its tests share the
// pictures read back and the HarfBuzz tools' runs, and are the one behaviour of shaped text.
//
// hb-view shapes a string in one direction and does no bidi reordering, so for a line that mixes
// directions it is given the string with each left-to-right stretch reversed: shaped right to
// left, that shows what the bidi algorithm shows for the original.
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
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

// A face without Thai, Khmer or Devanagari draws each in the face fontconfig falls back to for it:
// the same glyphs, the same widths, on the requested face's baseline; no missing-glyph boxes,
// whichever script the font fell back for before. A run with one character the face lacks, at
// its very end, is drawn whole in the face that has it.
TEST_F(Shaping, MissingScriptComesFromTheFallbackFace) {
  constexpr int kEm = 32;
  struct Case {
    const char* face;
    const char* script;
    char32_t letter;  // one the face has no glyph for
    std::vector<const char*> texts;
  };
  // Digits and spaces before or after the Thai are drawn in the Thai's face with it: a price
  // looks the same on either side of the word.
  const Case cases[] = {
      {"DejaVu Sans", "Thai", 0x0E19, {"น้ำใจ", "25 น้ำใจ", "น้ำใจ 25"}},
      {"DejaVu Sans", "Khmer", 0x1797, {"ភាសាខ្មែរ"}},
      {"DejaVu Sans", "Devanagari", 0x0939, {"हिन्दी"}},
      {"DejaVu Sans", "Han, one glyph per character", 0x4E2D, {"中文"}},
      {"Stam Ashkenaz CLM", "a Hebrew run ending in the shekel sign", 0x20AA, {"שלום ₪"}},
      {"DejaVu Serif", "Thai for a serif face", 0x0E19, {"น้ำใจ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    font::FontRequest wanted_font{c.face, -kEm, 0, 0};
    auto requested = font::Font::Open(wanted_font);
    ASSERT_NE(requested, nullptr);
    // Which face has the script first is fontconfig's choice on this system.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.letter));
    const std::string file = requested->FileOf(c.letter);
    ASSERT_NE(file, requested->File());
    // fontconfig's best match for the face with the letter: a serif face for a serif one.
    EXPECT_EQ(file,
              Output("fc-match -f '%{file}' " + Quoted(std::string(c.face) + ":charset=" + hex)));
    EXPECT_NE(Output("fc-list ':charset=" + std::string(hex) + "' file").find(file + ":"),
              std::string::npos);
    // The first face's family, for a collection of several.
    std::string family = Output("fc-scan --format '%{family[0]}\\n' " + Quoted(file));
    family = family.substr(0, family.find('\n'));
    ASSERT_FALSE(family.empty());
    font::FontRequest fallback_request{family.c_str(), -kEm, 0, 0};
    auto fallback = font::Font::Open(fallback_request);
    ASSERT_NE(fallback, nullptr);
    ASSERT_EQ(std::string(fallback->File()), file);
    for (const char* text : c.texts) {
      SCOPED_TRACE(text);
      int drawn_width = 0, direct_width = 0;
      const Picture fallen_back = Drawn(c.face, kEm, text, &drawn_width);
      const Picture direct = Drawn(family.c_str(), kEm, text, &direct_width);
      EXPECT_EQ(drawn_width, direct_width);
      const int shift = requested->Ascent() - fallback->Ascent();
      for (int y = 0; y < direct.height; ++y)
        for (int x = 0; x < direct.width; ++x)
          ASSERT_EQ(direct.At(x, y), fallen_back.At(x, y + shift)) << x << "," << y;
    }
  }
}

// The fallback for bold text is a bold face where the system has one with the letter, and a
// regular one for regular text, also where the family has a lighter face with the letter
// (DejaVu Sans ExtraLight has Cyrillic; Loma has none); where the fallback family has one
// weight only, bold text in it is synthesised, heavier than regular.
TEST_F(Shaping, BoldTextFallsBackToABoldFace) {
  constexpr int kFcBold = 200, kFcRegular = 80;  // fontconfig's weights
  struct Case {
    const char* face;
    char32_t letter;
    const char* text;
  };
  const Case cases[] = {
      // First: a face found for an earlier case's fallback is tried before fontconfig is asked.
      {"Loma", 0x0416, "Жук и ёж"},    {"DejaVu Sans", 0x0E19, "น้ำใจ"},  {"Loma", 0x05E9, "שוקו"},
      {"DejaVu Sans", 0x1797, "ភាសា"}, {"DejaVu Sans", 0x0939, "हिन्दी"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.letter));
    const bool bold_face =
        !Output("fc-list ':charset=" + std::string(hex) + ":weight=200' file").empty();
    int ink[2] = {0, 0};
    for (const int weight : {0, 700}) {
      font::FontRequest wanted_font{c.face, -24, 0, weight};
      auto f = font::Font::Open(wanted_font);
      ASSERT_NE(f, nullptr);
      const std::string file = f->FileOf(c.letter);
      ASSERT_NE(file, f->File());
      const int fc_weight =
          std::atoi(Output("fc-scan --format '%{weight}' " + Quoted(file)).c_str());
      if (bold_face || weight == 0) {
        EXPECT_EQ(fc_weight, weight == 0 ? kFcRegular : kFcBold) << file;
      }
      jSetFontN(kOrigin, kOrigin, weight, -24, c.face, c.text, 1);
      for (int y = 0; y < 3 * kOrigin; ++y)
        for (int x = 0; x < 200; ++x)
          ink[weight != 0] += static_cast<unsigned>(jGetPixel(y, x)) == kWhite ? 1 : 0;
    }
    EXPECT_GT(ink[1], ink[0] + ink[0] / 10);
  }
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
  // Where the strength is a fraction of a pixel, the line is its widened advances rounded to the
  // nearest pixel.
  for (int em = 17; em <= 31; ++em) {
    SCOPED_TRACE(em);
    const int plain = jSetFontN(kOrigin, kOrigin, 0, -em, "Lohit Devanagari", text.c_str(), 1);
    const int heavy = jSetFontN(kOrigin, kOrigin, 700, -em, "Lohit Devanagari", text.c_str(), 1);
    EXPECT_EQ(heavy - plain, (advancing * (64 * em / 24) + 32) >> 6);
  }
}

// Each glyph of a line of one direction where HarfBuzz puts it: the glyphs, offsets and advances
// hb-shape gives on FreeType's face at the em (hinted for monochrome), each drawn as FreeType
// renders it in monochrome on the nearest pixel, against what jSetFontN draws, pixel for pixel.
// Marks that stack and shift (Thai), marks above and below joined letters (Arabic harakat),
// conjuncts and a reordered vowel sign, a subscript consonant, a right-to-left word, and a
// letter no face has that HarfBuzz makes from its parts.
TEST_F(Shaping, LinesOfOneDirectionAreHbShapesGlyphsPixelForPixel) {
  if (Output("command -v hb-shape").empty()) GTEST_SKIP() << "hb-shape (libharfbuzz-bin) missing";
  constexpr int kTargetMono = 2 << 16;  // FT_LOAD_TARGET_MONO
  struct Case {
    const char* what;
    const char* face;
    const char* text;
  };
  const Case cases[] = {
      {"Thai tone marks over upper vowels", "Loma", "ที่นี่มีน้ำ"},
      {"Arabic with harakat", "DejaVu Sans", "مَرْحَبًا"},
      {"Arabic joining, lam-alef", "DejaVu Sans", "السلام عليكم"},
      {"Hebrew word", "DejaVu Sans", "שוקו חם"},
      {"Devanagari conjuncts, reordered i", "Lohit Devanagari", "हिन्दी क्षत्रिय"},
      {"Khmer subscript consonant", "Khmer OS", "ភាសាខ្មែរ"},
      // The face lacks the shekel sign, and the face that has it lacks the cantillation mark:
      // the requested face stays, with its missing-glyph box for the sign.
      {"no face has the whole run", "Stam Ashkenaz CLM", "של֑ום ₪"},
      // No face has U+06C0 (Persian heh with yeh above) whole: it is drawn as heh and hamza.
      {"a letter no face has, from its parts", "DejaVu Sans", "خانۀ ما"},
  };
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  for (const int em : {20, 32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at em " + std::to_string(em));
      font::FontRequest wanted_font{c.face, -em, 0, 0};
      auto f = font::Font::Open(wanted_font);
      ASSERT_NE(f, nullptr);
      const std::string shaped =
          Output("hb-shape --font-funcs=ft --ft-load-flags=" + std::to_string(kTargetMono) +
                 " --font-ppem=" + std::to_string(em) + " --font-size=" + std::to_string(64 * em) +
                 " --face-index=" + std::to_string(f->FaceIndex()) + " --no-glyph-names " +
                 Quoted(f->File()) + " " + Quoted(c.text));
      int width = 0;
      const Picture drawn = Drawn(c.face, em, c.text, &width);
      Picture expected = drawn;
      for (auto& row : expected.ink) std::fill(row.begin(), row.end(), false);
      FT_Face face = nullptr;
      ASSERT_EQ(FT_New_Face(library, f->File(), f->FaceIndex(), &face), 0);
      FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(f->EmWidth()),
                         static_cast<FT_UInt>(f->EmHeight()));
      // [glyph=cluster@dx,dy+advance|...], in 26.6 pixels, y upward.
      long long pen = 0;
      int glyphs = 0;
      std::istringstream in(shaped.substr(shaped.find('[') + 1));
      std::string item;
      while (std::getline(in, item, '|')) {
        long dx = 0, dy = 0, advance = 0;
        const unsigned id = static_cast<unsigned>(std::stoul(item));
        const std::size_t at = item.find('@');
        if (at != std::string::npos) std::sscanf(item.c_str() + at, "@%ld,%ld", &dx, &dy);
        advance = std::atol(item.c_str() + item.find('+') + 1);
        ASSERT_EQ(FT_Load_Glyph(face, id, FT_LOAD_TARGET_MONO | FT_LOAD_RENDER), 0);
        const FT_GlyphSlot g = face->glyph;
        const long long left = kOrigin + ((pen + dx + 32) >> 6) + g->bitmap_left;
        const long long top = kOrigin + f->Ascent() - ((dy + 32) >> 6) - g->bitmap_top;
        for (unsigned r = 0; r < g->bitmap.rows; ++r)
          for (unsigned col = 0; col < g->bitmap.width; ++col) {
            const std::uint8_t byte =
                g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + col / 8];
            const long long x = left + col, y = top + r;
            if ((byte & (0x80 >> (col % 8))) != 0 && x >= 0 && y >= 0 && x < expected.width &&
                y < expected.height)
              expected.ink[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = true;
          }
        pen += advance;
        ++glyphs;
      }
      FT_Done_Face(face);
      ASSERT_GT(glyphs, 3) << shaped;
      EXPECT_EQ(width, (pen + 32) >> 6) << shaped;
      EXPECT_EQ(drawn.ink, expected.ink) << shaped;
    }
  }
  FT_Done_FreeType(library);
}

// A line that mixes directions and scripts is its parts side by side in the order the bidi
// algorithm shows them, each drawn as it is on its own: a right-to-left word inside a
// left-to-right line reads right to left; Latin inside right-to-left text keeps its letters,
// unkerned; numbers inside right-to-left text each read left to right; brackets
// take the direction of the text around them; an override reverses Latin letters; Arabic letters
// join across a bidi mark; Thai after Latin in a left-to-right line is shaped as Thai; a bidi mark
// the face has no glyph for does not send the line to another face.
TEST_F(Shaping, PartsOfAMixedLineShowUnchangedInTheOrderTheyAreRead) {
  struct Case {
    const char* what;
    const char* face;
    const char* text;
    std::vector<std::string> parts;  // left to right as shown
  };
  const Case cases[] = {
      {"Latin and a number in Hebrew", "DejaVu Sans", "שלום AVATAR 12", {"AVATAR 12", " ", "שלום"}},
      {"numbers after a right-to-left mark", "DejaVu Sans", "\u200F12 + 7", {"7", " + ", "12"}},
      {"a Hebrew word inside a Latin line", "DejaVu Sans", "Tea שוקו ok", {"Tea ", "שוקו", " ok"}},
      {"brackets in Hebrew around Latin", "DejaVu Sans", "א (b) c", {"c", " (", "b", ") ", "א"}},
      {"an override without its end", "DejaVu Sans", "\u202Eabc", {"c", "b", "a"}},
      {"Thai after Latin", "Loma", "AV น้ำ", {"AV ", "น้ำ"}},
      // A left-to-right mark is a run of its own, and letters join across it.
      {"Arabic letters join across a mark", "DejaVu Sans", "ب\u200Eب", {"بب"}},
      // Ellinia CLM has Hebrew but no glyph for the mark, which needs none.
      {"a right-to-left mark in a face without it", "Ellinia CLM", "שלום\u200F", {"שלום"}},
  };
  constexpr int kEm = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int whole = 0;
    const Picture line = Drawn(c.face, kEm, c.text, &whole);
    int at = 0;
    for (const std::string& part : c.parts) {
      SCOPED_TRACE(part);
      int width = 0;
      const Picture alone = Drawn(c.face, kEm, part, &width);
      ASSERT_GT(width, 0);
      bool same = true;
      for (int y = 0; y < alone.height && same; ++y)
        for (int x = kOrigin; x < kOrigin + width && same; ++x)
          same = alone.At(x, y) == line.At(x + at, y);
      EXPECT_TRUE(same) << "not at " << at;
      at += width;
    }
    EXPECT_EQ(whole, at);
  }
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
      // One byte for four code points (a conjunct and its vowel sign), drawn first in the process.
      {"TSCII", "DejaVu Sans", "ஸ்ரீ"},
      // The text ends in a letter whose virama the converter holds until the text has ended.
      {"TSCII", "DejaVu Sans", "ஜ்ஷ்ஸ்ஹ்"},
      // A byte for each consonant and its virama: more code points than bytes.
      {"TSCII", "DejaVu Sans", "ஜ்ஷ்ஸ்ஹ்ஜ்ஷ்ஸ்ஹ்ஜ்ஷ்ஸ்ஹ்ஜ்ஷ்ஸ்ஹ்ஜ்ஷ்ஸ்ஹ்ஜ்ஷ்ஸ்ஹ்ஜ்ஷ்ஸ்ஹ் 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
    const std::string bytes = ToCodePage(c.utf8, c.code_page);
    ASSERT_FALSE(bytes.empty());
    // The code page's text first, before any longer text was drawn.
    int utf8_width = 0, code_page_width = 0;
    setenv("KQ_CODEPAGE", c.code_page, 1);
    const Picture code_page = Drawn(c.face, 24, bytes, &code_page_width);
    setenv("KQ_CODEPAGE", "UTF-8", 1);
    const Picture utf8 = Drawn(c.face, 24, c.utf8, &utf8_width);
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
