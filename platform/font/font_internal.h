// What the font engine's files share: the state behind a Font, the lock over FreeType and
// fontconfig, and the steps from a paragraph of code points to glyphs placed on a line.
//
// A paragraph is drawn in one of two ways. Text whose every character is one glyph left to
// right (Latin, Greek, Cyrillic, CJK and the like) is drawn one glyph per code point with the
// face's own advances: no kerning, no ligatures. Text with a character of a right-to-left script,
// of a script whose letters join, stack or reorder, or a bidi control goes through a layout:
// bidi levels (bidi.cpp), runs of one level, script and face (fallback.cpp), each run shaped by
// HarfBuzz (shaping.cpp), the runs put in visual order; runs of the simple scripts keep one glyph
// per code point there too.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/font/font_engine.h"

struct hb_font_t;

namespace kq::font {

// Guards the FreeType library, fontconfig and the font cache.
std::recursive_mutex& EngineMutex();
FT_Library Library();

// A glyph placed on the line: its bits, its origin from the start of the line (x) and from the
// baseline (y, downward), in pixels.
struct PlacedGlyph {
  const Font::Glyph* glyph = nullptr;
  long long x = 0;
  int y = 0;
};

// A laid-out paragraph: the glyphs left to right and the width of the line.
struct Layout {
  std::vector<PlacedGlyph> glyphs;
  long long advance = 0;
};

// True when the text needs a layout; false when one glyph per code point, left to right, draws
// it.
bool NeedsLayout(const char32_t* text, std::size_t length);

// One run of a paragraph: code points [start, start + length) at one bidi level, in one script.
struct Run {
  std::size_t start = 0;
  std::size_t length = 0;
  int level = 0;    // even: left to right
  unsigned script;  // an hb_script_t
};

// bidi.cpp: the bidi embedding level of each code point (base direction from the first strong
// character, left to right when there is none).
void BidiLevels(const char32_t* text, std::size_t length, std::vector<std::int8_t>* levels);
// The order runs are shown in, left to right, by their levels (the reordering of lines).
void VisualOrder(const std::vector<Run>& runs, std::vector<std::size_t>* order);

// shaping.cpp: splits [0, length) into runs of one level and one script (common characters
// take the script of the text around them).
void ItemizeRuns(const char32_t* text, std::size_t length, const std::vector<std::int8_t>& levels,
                 std::vector<Run>* runs);
// True for a run HarfBuzz shapes; false for one drawn one glyph per code point.
bool RunNeedsShaping(const Run& run);

struct Font::Impl {
  std::string file;
  FT_Face face = nullptr;
  hb_font_t* hb_font = nullptr;  // made on the first shaped run
  FontRequest request;           // what the font was opened for (face and weight for fallback)
  std::string family;            // the face's family, as fontconfig names it
  std::unordered_map<char32_t, Glyph> glyphs;         // by code point, fallback faces included
  std::unordered_map<unsigned, Glyph> glyph_indices;  // by glyph index of this face
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  Glyph missing;

  // The face's glyph index of each code point asked for (0: none), kept in the slot of the code
  // point's low bits: drawing, fallback and HarfBuzz ask for the same few code points again
  // and again.
  struct IndexSlot {
    char32_t code_point = kUndecodable;  // never asked of FreeType: an empty slot
    unsigned index = 0;
  };
  std::array<IndexSlot, 1024> index_slots;
  // By glyph index, for the shaped runs (sized to the face's glyphs on the first): the glyph
  // rendered (in glyph_indices) and HarfBuzz's advance (26.6 pixels; kNoAdvance until asked).
  std::vector<const Glyph*> glyph_at;
  std::vector<std::int32_t> advances;
  static constexpr std::int32_t kNoAdvance = INT32_MIN;

  // Faces used where this one has no glyph, each at this font's sizes; and the code points no
  // installed face has, so that they are looked up once.
  std::vector<std::shared_ptr<Font>> fallbacks;
  std::unordered_set<char32_t> uncovered;

  // The last paragraph laid out and its layout: a text is usually measured and then drawn.
  std::u32string laid_out;
  Layout layout;

  ~Impl();

  // face_loading.cpp: a font on `file` at the sizes of `like`, for fallback.
  static std::shared_ptr<Font> OpenFile(const std::string& file, int index, const Font& like);
  // glyphs.cpp: the face's glyph index for `code_point` (0: none, and for kUndecodable), as
  // FT_Get_Char_Index gives it.
  unsigned IndexOf(char32_t code_point);
  // glyphs.cpp: the glyph of this face's glyph index (0: the missing-glyph box).
  static const Glyph& GlyphAt(Font& font, unsigned index);
  // fallback.cpp: the font that draws all of text[start, start + length), this one if it does;
  // where none has them all, the one with the most.
  static Font& FontForRun(Font& font, const char32_t* text, std::size_t start, std::size_t length);
  // fallback.cpp: a fallback font with a glyph for `code_point`, or nullptr.
  static Font* FallbackFor(Font& font, char32_t code_point);
  // shaping.cpp: the glyphs of one run shaped by HarfBuzz in `face_font`, appended to `out`
  // from pen position `pen` (26.6 pixels); returns the pen after the run.
  static long long ShapeRun(Font& face_font, const char32_t* text, std::size_t text_length,
                            const Run& run, long long pen, std::vector<PlacedGlyph>* out);
  // measuring.cpp: the layout of the paragraph, reused while the same text comes again.
  static const Layout& LayoutOf(Font& font, const char32_t* text, std::size_t length);
  // measuring.cpp: Measure, with NeedsLayout's answer for the text already known.
  static Extent MeasureAs(Font& font, const char32_t* text, std::size_t length, bool laid_out);
};

}  // namespace kq::font
