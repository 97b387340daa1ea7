// Text, pixels and edges on the drawing objects of drawing_objects.h: text is laid out piece by
// piece through the font engine, into a memory context's bitmap or, as filled runs, on the screen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/font/font_engine.h"
#include "platform/posix/drawing.h"
#include "platform/posix/drawing_objects.h"
#include "platform/screen/x11_screen.h"

namespace kq::platform::posix {

namespace {

using drawing::ClipOf;
using drawing::ContextOf;
using drawing::FontOf;
using drawing::g_objects;
using drawing::Object;
using font::Font;
using screen::X11Screen;

std::vector<std::uint8_t> g_screen_text;  // the scratch bitmap text is drawn in for the screen
std::vector<char32_t> g_code_points;      // the text decoded, kept for the next text

// Runs `draw(code_points, count)` on the whole text decoded: a paragraph is laid out whole (its
// direction and its letters' joining depend on all of it).
template <typename F>
void ForEachPiece(const char* text, int length, F draw) {
  const std::size_t total = length > 0 ? static_cast<std::size_t>(length) : 0;
  if (total == 0) return;
  // A byte gives one code point, or up to four where a code page's letter decodes into a letter
  // and its marks (TSCII's conjuncts).
  if (g_code_points.size() < 4 * total) g_code_points.resize(4 * total);
  std::size_t at = 0, n = 0;
  while (at < total) {
    std::size_t used = 0;
    const std::size_t got = font::DecodeHostText(text + at, total - at, g_code_points.data() + n,
                                                 g_code_points.size() - n, &used);
    if (got == 0 || used == 0) break;
    n += got;
    at += used;
  }
  if (n > 0) draw(g_code_points.data(), n);
}

std::uint8_t MonoOf(Colour c) { return (c & 0xFFFFFF) == kWhite ? 1 : 0; }

bool MeasureWith(Font* f, const char* text, int length, int* cx, int* cy) {
  if (f == nullptr) return false;
  long long width = 0;
  ForEachPiece(text, length,
               [&](const char32_t* cps, std::size_t n) { width += f->Measure(cps, n).cx; });
  *cx = static_cast<int>(std::min<long long>(width, 0x7FFFFFFF));
  *cy = f->CellHeight();
  return true;
}

bool DrawOnScreen(Object& c, Font* f, int x, int y, const char* text, int length) {
  X11Screen* s = c.screen;
  int cx = 0, cy = 0;
  if (s == nullptr || !MeasureWith(f, text, length, &cx, &cy)) return false;
  // The part of the text's cells that can show: within the clip and the screen.
  const font::ClipRect clip = ClipOf(c, s->Width(), s->Height());
  const long long l = std::max<long long>(clip.left, x), t = std::max<long long>(clip.top, y);
  const long long r = std::min<long long>(clip.right, 0LL + x + cx);
  const long long b = std::min<long long>(clip.bottom, 0LL + y + cy);
  if (l >= r || t >= b) return true;
  const int w = static_cast<int>(r - l), h = static_cast<int>(b - t);
  const int stride = (w + 7) / 8;
  g_screen_text.assign(static_cast<std::size_t>(stride) * h, 0);
  font::MonoBitmap bitmap{g_screen_text.data(), w, h, stride};
  int pen = static_cast<int>(x - l);
  ForEachPiece(text, length, [&](const char32_t* cps, std::size_t n) {
    pen += f->Draw(bitmap, {0, 0, w, h}, pen, static_cast<int>(y - t), cps, n, {1, false, 0}).cx;
  });
  const Rect cell{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r),
                  static_cast<int>(b)};
  bool ok = s->Fill(&cell, 1, c.background);
  // Glyph pixels go out as runs along each row.
  Rect runs[128];
  int n = 0;
  for (int row = 0; row < h; ++row) {
    const std::uint8_t* bits = g_screen_text.data() + static_cast<std::size_t>(row) * stride;
    for (int col = 0; col < w;) {
      if ((bits[col >> 3] & (0x80 >> (col & 7))) == 0) {
        ++col;
        continue;
      }
      int end = col;
      while (end < w && (bits[end >> 3] & (0x80 >> (end & 7))) != 0) ++end;
      runs[n++] = Rect{cell.left + col, cell.top + row, cell.left + end, cell.top + row + 1};
      if (n == 128) {
        ok = s->Fill(runs, n, c.text) && ok;
        n = 0;
      }
      col = end;
    }
  }
  if (n > 0) ok = s->Fill(runs, n, c.text) && ok;
  s->Sync();
  return ok;
}

// The classic 3-D colours.
constexpr Colour kHighlight = 0xFFFFFF;
constexpr Colour kLight = 0xC0C0C0;
constexpr Colour kShadow = 0x808080;
constexpr Colour kDarkShadow = 0x000000;
constexpr int kSideLeft = 0x1, kSideTop = 0x2, kSideRight = 0x4, kSideBottom = 0x8;

}  // namespace

bool DrawingPlatform::DrawText(Handle context, int x, int y, const char* text, int length) {
  Object* c = ContextOf(context);
  if (c == nullptr || text == nullptr || length < 0) return false;
  Font* f = FontOf(*c);
  if (f == nullptr) return false;
  if (c->kind == Object::kScreenContext) return DrawOnScreen(*c, f, x, y, text, length);

  Object& b = g_objects[c->bitmap_slot];
  font::MonoBitmap bitmap{b.bits.data(), b.width, b.height, b.stride};
  const font::ClipRect clip = ClipOf(*c, b.width, b.height);
  const font::DrawStyle style{MonoOf(c->text), true, MonoOf(c->background)};
  long long pen = x;
  ForEachPiece(text, length, [&](const char32_t* cps, std::size_t n) {
    if (pen > 0x3FFFFFFF) return;
    pen += f->Draw(bitmap, clip, static_cast<int>(pen), y, cps, n, style).cx;
  });
  return true;
}

bool DrawingPlatform::MeasureText(Handle context, const char* text, int length, int* cx, int* cy) {
  Object* c = ContextOf(context);
  if (c == nullptr || text == nullptr || length < 0 || cx == nullptr || cy == nullptr) return false;
  return MeasureWith(FontOf(*c), text, length, cx, cy);
}

Colour DrawingPlatform::GetPixel(Handle context, int x, int y) {
  Object* c = ContextOf(context);
  if (c == nullptr) return kInvalidColour;
  if (c->clipped &&
      (x < c->clip.left || x >= c->clip.right || y < c->clip.top || y >= c->clip.bottom))
    return kInvalidColour;
  if (c->kind == Object::kScreenContext) return c->screen->ReadPixel(x, y);
  const Object& b = g_objects[c->bitmap_slot];
  if (x < 0 || y < 0 || x >= b.width || y >= b.height) return kInvalidColour;
  const std::uint8_t byte = b.bits[static_cast<std::size_t>(y) * b.stride + (x >> 3)];
  return (byte & (0x80 >> (x & 7))) != 0 ? kWhite : kBlack;
}

Colour DrawingPlatform::ReadWhiteBand(Handle context, int x, int y, int count, int rows,
                                      std::uint8_t* out) {
  Object* c = ContextOf(context);
  if (c == nullptr || c->kind == Object::kScreenContext || count <= 0 || rows <= 0 || rows > 8)
    return Platform::ReadWhiteBand(context, x, y, count, rows, out);
  const Object& b = g_objects[c->bitmap_slot];
  const font::ClipRect clip = ClipOf(*c, b.width, b.height);
  // A band that is not all readable goes pixel by pixel.
  if (x < clip.left || y < clip.top || 0LL + x + count > clip.right || 0LL + y + rows > clip.bottom)
    return Platform::ReadWhiteBand(context, x, y, count, rows, out);
  // Eight columns at a time: the eight rows' bytes of those columns, turned into eight column
  // bytes by transposing the 8 x 8 bits (the first row in each column byte's top bit).
  const std::uint8_t* top = b.bits.data() + static_cast<std::size_t>(y) * b.stride;
  const int shift = x & 7;
  const int last_byte = (x + count - 1) >> 3;
  for (int group = 0; group < count; group += 8) {
    const int at = (x >> 3) + (group >> 3);
    std::uint64_t m = 0;
    if (shift == 0 && rows == 8) {
      for (int k = 0; k < 8; ++k) m = m << 8 | top[static_cast<std::size_t>(k) * b.stride + at];
    } else {
      for (int k = 0; k < 8; ++k) {
        unsigned v = 0;
        if (k < rows) {
          const std::uint8_t* row = top + static_cast<std::size_t>(k) * b.stride + at;
          v = static_cast<unsigned>(row[0]) << shift;
          if (shift != 0 && at < last_byte) v |= row[1] >> (8 - shift);
        }
        m = m << 8 | (v & 0xFF);
      }
    }
    std::uint64_t t = (m ^ (m >> 7)) & 0x00AA00AA00AA00AAULL;
    m ^= t ^ (t << 7);
    t = (m ^ (m >> 14)) & 0x0000CCCC0000CCCCULL;
    m ^= t ^ (t << 14);
    t = (m ^ (m >> 28)) & 0x00000000F0F0F0F0ULL;
    m ^= t ^ (t << 28);
    const int n = std::min(8, count - group);
    for (int j = 0; j < n; ++j) out[group + j] = static_cast<std::uint8_t>(m >> (56 - 8 * j));
  }
  const int last_x = x + count - 1;
  const std::uint8_t last =
      top[static_cast<std::size_t>(rows - 1) * b.stride + (last_x >> 3)] & (0x80 >> (last_x & 7));
  return last != 0 ? kWhite : kBlack;
}

bool DrawingPlatform::DrawEdge(Handle context, const Rect& rect, int edge, int sides) {
  Object* c = drawing::Get(context, Object::kScreenContext);
  if (c == nullptr) return false;
  X11Screen* s = c->screen;
  // Outer line on the rectangle's border, inner line one pixel inside (a lone inner line takes
  // the border); for each, the top and left first, then the bottom and right, which take the
  // corners they share.
  struct Line {
    Colour top_left, bottom_right;
  };
  Line lines[2];
  int count = 0;
  if (edge & kEdgeRaisedOuter)
    lines[count++] = {kLight, kDarkShadow};
  else if (edge & kEdgeSunkenOuter)
    lines[count++] = {kShadow, kHighlight};
  if (edge & kEdgeRaisedInner)
    lines[count++] = {kHighlight, kShadow};
  else if (edge & kEdgeSunkenInner)
    lines[count++] = {kDarkShadow, kLight};
  bool ok = true;
  Rect r = rect;
  for (int i = 0; i < count && r.right > r.left && r.bottom > r.top; ++i) {
    const Rect top{r.left, r.top, r.right - 1, r.top + 1};
    const Rect left{r.left, r.top, r.left + 1, r.bottom - 1};
    const Rect bottom{r.left, r.bottom - 1, r.right, r.bottom};
    const Rect right{r.right - 1, r.top, r.right, r.bottom};
    if (sides & kSideTop) ok = s->Fill(&top, 1, lines[i].top_left) && ok;
    if (sides & kSideLeft) ok = s->Fill(&left, 1, lines[i].top_left) && ok;
    if (sides & kSideBottom) ok = s->Fill(&bottom, 1, lines[i].bottom_right) && ok;
    if (sides & kSideRight) ok = s->Fill(&right, 1, lines[i].bottom_right) && ok;
    r = Rect{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
  s->Sync();
  return ok;
}

int DrawingPlatform::ScreenWidth() {
  X11Screen* s = X11Screen::Open();
  if (s == nullptr) return 0;
  const int w = s->Width();
  X11Screen::Close(s);
  return w;
}

int DrawingPlatform::ScreenHeight() {
  X11Screen* s = X11Screen::Open();
  if (s == nullptr) return 0;
  const int h = s->Height();
  X11Screen::Close(s);
  return h;
}

bool DrawingPlatform::GetCursorPosition(int* x, int* y) {
  X11Screen* s = X11Screen::Open();
  if (s == nullptr) return false;
  const bool ok = s->CursorPosition(x, y);
  X11Screen::Close(s);
  return ok;
}

}  // namespace kq::platform::posix
