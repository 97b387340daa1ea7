// Drawing: text put into a 1-bit picture, glyph by glyph, clipped; the cells behind it filled
// first when the style is opaque.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/font/font_internal.h"

namespace kq::font {

namespace {

void FillRow(std::uint8_t* row, int from, int to, std::uint8_t value) {
  const std::uint8_t fill = value != 0 ? 0xFF : 0x00;
  while (from < to && (from & 7) != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (from & 7));
    row[from >> 3] =
        static_cast<std::uint8_t>(value != 0 ? row[from >> 3] | mask : row[from >> 3] & ~mask);
    ++from;
  }
  if (to - from >= 8) {
    std::memset(row + (from >> 3), fill, static_cast<std::size_t>((to - from) >> 3));
    from += (to - from) & ~7;
  }
  while (from < to) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (from & 7));
    row[from >> 3] =
        static_cast<std::uint8_t>(value != 0 ? row[from >> 3] | mask : row[from >> 3] & ~mask);
    ++from;
  }
}

// Eight bytes as one word, the first byte in the top bits.
inline std::uint64_t LoadBigEndian(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBigEndian(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

struct Bounds {
  int left, top, right, bottom;
};

// Sets the glyph's pixels with its bitmap's top-left corner at (gx, gy).
inline void Blit(MonoBitmap& target, const Bounds& b, const Font::Glyph& g, long long gx,
                 long long gy, std::uint8_t ink) {
  if (g.bits == nullptr || gx >= b.right || gy >= b.bottom || gx + g.width <= b.left ||
      gy + g.rows <= b.top)
    return;
  const int r0 = static_cast<int>(std::max<long long>(0, b.top - gy));
  const int r1 = static_cast<int>(std::min<long long>(g.rows, b.bottom - gy));
  if (gx >= b.left && gx + g.width <= b.right) {
    const int shift = static_cast<int>(gx & 7);
    const std::size_t first = static_cast<std::size_t>(gx >> 3);
    if (g.width <= 56 && first + 8 <= static_cast<std::size_t>(target.stride)) {
      // The whole width inside, and room for eight bytes in the row: each glyph row in one
      // 64-bit word, shifted onto the row's next eight bytes (a glyph's rows are padded with
      // eight bytes at the end, so a row's word can always be read).
      const std::uint64_t keep = ~std::uint64_t{0} << (64 - g.width);
      for (int r = r0; r < r1; ++r) {
        const std::uint64_t v =
            (LoadBigEndian(g.bits + static_cast<std::ptrdiff_t>(r) * g.pitch) & keep) >> shift;
        if (v == 0) continue;
        std::uint8_t* dst =
            target.bits + static_cast<std::ptrdiff_t>(gy + r) * target.stride + first;
        const std::uint64_t d = LoadBigEndian(dst);
        StoreBigEndian(dst, ink != 0 ? d | v : d & ~v);
      }
      return;
    }
    // The whole width inside: a byte of the glyph at a time, shifted onto the row's bytes.
    const int bytes = (g.width + 7) / 8;
    const std::uint8_t last_mask =
        (g.width & 7) != 0 ? static_cast<std::uint8_t>(0xFF << (8 - (g.width & 7))) : 0xFF;
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* src = g.bits + static_cast<std::ptrdiff_t>(r) * g.pitch;
      std::uint8_t* dst = target.bits + static_cast<std::ptrdiff_t>(gy + r) * target.stride + first;
      for (int k = 0; k < bytes; ++k) {
        const unsigned v = k + 1 == bytes ? src[k] & last_mask : src[k];
        if (v == 0) continue;
        const std::uint8_t high = static_cast<std::uint8_t>(v >> shift);
        const std::uint8_t low = static_cast<std::uint8_t>(v << (8 - shift));
        if (ink != 0) {
          dst[k] |= high;
          if (low != 0) dst[k + 1] |= low;
        } else {
          dst[k] &= static_cast<std::uint8_t>(~high);
          if (low != 0) dst[k + 1] &= static_cast<std::uint8_t>(~low);
        }
      }
    }
    return;
  }
  const int c0 = static_cast<int>(std::max<long long>(0, b.left - gx));
  const int c1 = static_cast<int>(std::min<long long>(g.width, b.right - gx));
  for (int r = r0; r < r1; ++r) {
    const std::uint8_t* src = g.bits + static_cast<std::ptrdiff_t>(r) * g.pitch;
    std::uint8_t* dst = target.bits + static_cast<std::ptrdiff_t>(gy + r) * target.stride;
    for (int c = c0; c < c1; ++c) {
      if ((src[c >> 3] & (0x80 >> (c & 7))) == 0) continue;
      const int px = static_cast<int>(gx + c);
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (px & 7));
      if (ink != 0)
        dst[px >> 3] |= mask;
      else
        dst[px >> 3] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

}  // namespace

Extent Font::Draw(MonoBitmap& target, const ClipRect& clip, int x, int y, const char32_t* text,
                  std::size_t length, const DrawStyle& style) {
  const bool laid_out = NeedsLayout(text, length);
  // Text drawn one glyph per code point: each glyph looked up once, for the width and to draw.
  thread_local std::vector<const Glyph*> line;
  Extent extent{0, CellHeight()};
  if (laid_out) {
    extent = Impl::MeasureAs(*this, text, length, true);
  } else {
    if (line.size() < length) line.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
      const Glyph& g = GlyphOf(text[i]);
      line[i] = &g;
      extent.cx += g.advance;
    }
  }
  const Bounds b{std::max({clip.left, 0}), std::max({clip.top, 0}),
                 std::min(clip.right, target.width), std::min(clip.bottom, target.height)};
  if (b.left >= b.right || b.top >= b.bottom || target.bits == nullptr) return extent;
  const std::uint8_t ink = style.ink != 0 ? 1 : 0;

  if (style.opaque) {
    const int x0 = std::max(b.left, x), x1 = std::min<long long>(b.right, 0LL + x + extent.cx);
    const int y0 = std::max(b.top, y), y1 = std::min<long long>(b.bottom, 0LL + y + extent.cy);
    for (int row = y0; row < y1; ++row)
      FillRow(target.bits + static_cast<std::ptrdiff_t>(row) * target.stride, x0, x1,
              style.background);
  }

  const long long baseline = 0LL + y + ascent_;
  if (laid_out) {
    // MeasureAs laid the paragraph out just now.
    for (const PlacedGlyph& p : impl_->layout.glyphs)
      Blit(target, b, *p.glyph, x + p.x + p.glyph->left, baseline + p.y - p.glyph->top, ink);
    return extent;
  }
  long long pen = x;
  for (std::size_t i = 0; i < length; ++i) {
    const Glyph& g = *line[i];
    Blit(target, b, g, pen + g.left, baseline - g.top, ink);
    pen += g.advance;
  }
  return extent;
}

}  // namespace kq::font
