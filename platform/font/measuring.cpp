// Measuring: the width of a line of text, and the layout of a paragraph that needs one (levels,
// runs, their faces and glyphs, in visual order).
#include <algorithm>

#include "platform/font/font_internal.h"

namespace kq::font {

const Layout& Font::Impl::LayoutOf(Font& font, const char32_t* text, std::size_t length) {
  Impl& impl = *font.impl_;
  if (impl.laid_out.size() == length && impl.laid_out.compare(0, length, text, length) == 0)
    return impl.layout;
  impl.laid_out.assign(text, length);
  impl.layout.glyphs.clear();

  thread_local std::vector<std::int8_t> levels;
  thread_local std::vector<Run> runs;
  thread_local std::vector<std::size_t> order;
  BidiLevels(text, length, &levels);
  ItemizeRuns(text, length, levels, &runs);
  VisualOrder(runs, &order);

  long long pen = 0;  // 26.6 pixels
  for (const std::size_t r : order) {
    const Run& run = runs[r];
    if (RunNeedsShaping(run)) {
      Font& face_font = FontForRun(font, text, run.start, run.length);
      pen = ShapeRun(face_font, text, length, run, pen, &impl.layout.glyphs);
      continue;
    }
    // Left-to-right text of the simple scripts: one glyph per code point, as on its own.
    for (std::size_t i = run.start; i < run.start + run.length; ++i) {
      const Glyph& g = font.GlyphOf(text[i]);
      impl.layout.glyphs.push_back(PlacedGlyph{&g, (pen + 32) >> 6, 0});
      pen += 64LL * g.advance;
    }
  }
  impl.layout.advance = (pen + 32) >> 6;
  return impl.layout;
}

Extent Font::Impl::MeasureAs(Font& font, const char32_t* text, std::size_t length, bool laid_out) {
  Extent e{0, font.CellHeight()};
  if (laid_out) {
    const long long advance = LayoutOf(font, text, length).advance;
    e.cx = static_cast<int>(std::min<long long>(std::max<long long>(advance, 0), 0x7FFFFFFF));
    return e;
  }
  for (std::size_t i = 0; i < length; ++i) e.cx += font.GlyphOf(text[i]).advance;
  return e;
}

Extent Font::Measure(const char32_t* text, std::size_t length) {
  return Impl::MeasureAs(*this, text, length, NeedsLayout(text, length));
}

}  // namespace kq::font
