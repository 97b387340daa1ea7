// Shaping: which text needs more than one glyph per code point, the runs of one level and one
// script it is split into, and HarfBuzz's glyphs and positions for each run of a script whose
// letters join, stack or reorder (Arabic, Hebrew points, Thai, the Indic scripts, Khmer and
// the like), on the FreeType face the font loaded, hinted as the glyphs are drawn.
#include <hb-ft.h>
#include <hb.h>

#include <memory>

#include "platform/font/font_internal.h"

namespace kq::font {

namespace {

// Code point ranges of scripts written right to left or shaped (letters that join, marks that
// stack, vowel signs that reorder), and the bidi controls.
struct Range {
  char32_t first, last;
};
constexpr Range kLaidOut[] = {
    {0x0590, 0x08FF},    // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic
    {0x0900, 0x0DFF},    // Devanagari to Sinhala
    {0x0E00, 0x0FFF},    // Thai, Lao, Tibetan
    {0x1000, 0x109F},    // Myanmar
    {0x1700, 0x18AF},    // Philippine scripts, Khmer, Mongolian
    {0x1900, 0x1C4F},    // Limbu to Lepcha, Khmer symbols
    {0x200E, 0x200F},    // left-to-right and right-to-left marks
    {0x202A, 0x202E},    // embeddings and overrides
    {0x2066, 0x2069},    // isolates
    {0xA800, 0xABFF},    // Syloti Nagri to Meetei Mayek
    {0xFB1D, 0xFDFF},    // Hebrew and Arabic presentation forms
    {0xFE70, 0xFEFE},    // Arabic presentation forms B
    {0x10800, 0x10FFF},  // historic right-to-left scripts
    {0x11000, 0x11FFF},  // Brahmi and its descendants
    {0x1E800, 0x1EFFF},  // Mende Kikakui, Adlam, Arabic mathematical letters
};

bool InLaidOutRange(char32_t c) {
  for (const Range& r : kLaidOut)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

hb_script_t ScriptOf(char32_t c) {
  if (c > 0x10FFFF) return HB_SCRIPT_COMMON;
  return hb_unicode_script(hb_unicode_funcs_get_default(), c);
}

bool Neutral(hb_script_t s) {
  return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
}

// HarfBuzz asks its font, for every character of a run, the glyph index and, for every glyph,
// the advance. The font the runs are shaped in answers both from the Impl's caches, each asked
// once of what HarfBuzz's FreeType font would answer; everything else (extents, contour points,
// variations) it leaves to that font, its parent. (HarfBuzz asks one glyph index at a time and
// the advances of a run at once; it makes the other forms of each from these.)
hb_bool_t NominalGlyph(hb_font_t* /*font*/, void* data, hb_codepoint_t unicode,
                       hb_codepoint_t* glyph, void* /*user_data*/) {
  // HarfBuzz's FreeType font gives the same answer: it looks beyond FT_Get_Char_Index only in a
  // face whose active charmap is a symbol one, and the faces here have a Unicode charmap active
  // or none (FreeType makes no other one active by itself).
  const unsigned index = static_cast<Font::Impl*>(data)->IndexOf(static_cast<char32_t>(unicode));
  if (index == 0) return false;
  *glyph = index;
  return true;
}

void HorizontalAdvances(hb_font_t* font, void* data, unsigned count, const hb_codepoint_t* glyph,
                        unsigned glyph_stride, hb_position_t* advance, unsigned advance_stride,
                        void* /*user_data*/) {
  auto& impl = *static_cast<Font::Impl*>(data);
  if (impl.advances.empty() && impl.face->num_glyphs > 0)
    impl.advances.assign(static_cast<std::size_t>(impl.face->num_glyphs), Font::Impl::kNoAdvance);
  for (unsigned i = 0; i < count; ++i) {
    const hb_codepoint_t g = *glyph;
    // A glyph index past the face's glyphs (a faulty substitution) is asked each time.
    if (g < impl.advances.size()) {
      std::int32_t& kept = impl.advances[g];
      if (kept == Font::Impl::kNoAdvance)
        kept = hb_font_get_glyph_h_advance(hb_font_get_parent(font), g);
      *advance = kept;
    } else {
      *advance = hb_font_get_glyph_h_advance(hb_font_get_parent(font), g);
    }
    glyph = reinterpret_cast<const hb_codepoint_t*>(reinterpret_cast<const char*>(glyph) +
                                                    glyph_stride);
    advance = reinterpret_cast<hb_position_t*>(reinterpret_cast<char*>(advance) + advance_stride);
  }
}

hb_font_funcs_t* CachedFuncs() {
  static hb_font_funcs_t* const funcs = [] {
    hb_font_funcs_t* f = hb_font_funcs_create();
    hb_font_funcs_set_nominal_glyph_func(f, NominalGlyph, nullptr, nullptr);
    hb_font_funcs_set_glyph_h_advances_func(f, HorizontalAdvances, nullptr, nullptr);
    hb_font_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

hb_font_t* HarfBuzzFont(Font::Impl& impl) {
  if (impl.hb_font == nullptr) {
    hb_font_t* freetype = hb_ft_font_create_referenced(impl.face);
    // Positions as the glyphs are drawn: hinted for monochrome.
    hb_ft_font_set_load_flags(freetype, FT_LOAD_TARGET_MONO);
    impl.hb_font = hb_font_create_sub_font(freetype);  // at the parent's scale, holding it
    hb_font_destroy(freetype);
    hb_font_set_funcs(impl.hb_font, CachedFuncs(), &impl, nullptr);
  }
  return impl.hb_font;
}

}  // namespace

bool NeedsLayout(const char32_t* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] >= 0x0590 && text[i] != kUndecodable && InLaidOutRange(text[i])) return true;
  return false;
}

void ItemizeRuns(const char32_t* text, std::size_t length, const std::vector<std::int8_t>& levels,
                 std::vector<Run>* runs) {
  runs->clear();
  // Common and inherited characters take the script before them, or at the start the first
  // script after them.
  hb_script_t first = HB_SCRIPT_COMMON;
  for (std::size_t i = 0; i < length && Neutral(first); ++i) first = ScriptOf(text[i]);
  hb_script_t current = first;
  for (std::size_t i = 0; i < length; ++i) {
    const hb_script_t s = ScriptOf(text[i]);
    if (!Neutral(s)) current = s;
    const int level = levels[i];
    if (!runs->empty() && runs->back().level == level && runs->back().script == current) {
      ++runs->back().length;
      continue;
    }
    runs->push_back(Run{i, 1, level, static_cast<unsigned>(current)});
  }
}

bool RunNeedsShaping(const Run& run) {
  if ((run.level & 1) != 0) return true;
  switch (static_cast<hb_script_t>(run.script)) {
    case HB_SCRIPT_COMMON:
    case HB_SCRIPT_INHERITED:
    case HB_SCRIPT_UNKNOWN:
    case HB_SCRIPT_LATIN:
    case HB_SCRIPT_GREEK:
    case HB_SCRIPT_CYRILLIC:
    case HB_SCRIPT_ARMENIAN:
    case HB_SCRIPT_GEORGIAN:
    case HB_SCRIPT_HAN:
    case HB_SCRIPT_HIRAGANA:
    case HB_SCRIPT_KATAKANA:
    case HB_SCRIPT_HANGUL:
    case HB_SCRIPT_BOPOMOFO:
      return false;
    default:
      return true;
  }
}

long long Font::Impl::ShapeRun(Font& face_font, const char32_t* text, std::size_t text_length,
                               const Run& run, long long pen, std::vector<PlacedGlyph>* out) {
  Impl& impl = *face_font.impl_;
  // One buffer a thread, given back when the thread ends.
  thread_local const std::unique_ptr<hb_buffer_t, decltype(&hb_buffer_destroy)> owned(
      hb_buffer_create(), &hb_buffer_destroy);
  hb_buffer_t* buffer = owned.get();
  hb_buffer_reset(buffer);
  // The whole paragraph goes in as context, so that letters join across run edges.
  hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text),
                      static_cast<int>(text_length), static_cast<unsigned>(run.start),
                      static_cast<int>(run.length));
  hb_buffer_set_direction(buffer, (run.level & 1) != 0 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buffer, static_cast<hb_script_t>(run.script));
  hb_buffer_set_language(buffer, hb_language_get_default());
  hb_shape(HarfBuzzFont(impl), buffer, nullptr, 0);

  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, nullptr);
  // Synthesised bold widens each glyph that advances, by FreeType's emboldening strength, as it
  // widens the glyphs drawn one per code point.
  const long long bold =
      face_font.embolden_
          ? FT_MulFix(impl.face->units_per_EM, impl.face->size->metrics.y_scale) / 24
          : 0;
  // Positions are 26.6 pixels; each glyph goes on the nearest whole pixel.
  for (unsigned i = 0; i < count; ++i) {
    // A byte the code page could not decode is the missing-glyph box, as in other text (HarfBuzz
    // would give it the replacement character's glyph).
    if (info[i].cluster < text_length && text[info[i].cluster] == kUndecodable) {
      const Glyph& box = GlyphAt(face_font, 0);
      out->push_back(PlacedGlyph{&box, (pen + 32) >> 6, 0});
      pen += 64LL * box.advance;
      continue;
    }
    const Glyph& g = GlyphAt(face_font, info[i].codepoint);
    const long long x = pen + pos[i].x_offset;
    out->push_back(PlacedGlyph{&g, (x + 32) >> 6, -((pos[i].y_offset + 32) >> 6)});
    pen += pos[i].x_advance + (pos[i].x_advance != 0 ? bold : 0);
  }
  return pen;
}

}  // namespace kq::font
