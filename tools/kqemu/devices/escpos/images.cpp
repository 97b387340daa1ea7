// Images: ESC * (a line of bit-image columns, placed in the text line), GS v 0 (a raster image),
// GS ( L and GS 8 L (the graphics buffer: store, then print). Rows of an image wider than the
// print area fall off the paper.
#include <algorithm>

#include "tools/kqemu/devices/escpos/escpos_printer.h"

namespace kqemu::escpos {

// ESC * m nL nH: columns of 8 or 24 dots; the 8-dot modes have a third of the vertical density
// and the single-density modes half the horizontal one.
void EscposPrinter::BitImage(const Bytes& c) {
  const int mode = c[2];
  if (mode != 0 && mode != 1 && mode != 32 && mode != 33)
    return SkipWhy("mode " + std::to_string(mode));
  if (!Printing()) return NotPrinting();
  const int columns = static_cast<int>(Word(c, 3));
  const int bytes = mode >= 32 ? 3 : 1;
  const int sx = (mode == 0 || mode == 32) ? 2 : 1, sy = mode >= 32 ? 1 : 3;
  Canvas picture(columns * sx, 24);
  for (int col = 0; col < columns; ++col)
    for (int b = 0; b < bytes; ++b) {
      const std::uint8_t v = c[5 + col * bytes + b];
      for (int bit = 0; bit < 8; ++bit)
        if (v & (0x80 >> bit)) picture.FillRect(col * sx, (b * 8 + bit) * sy, sx, sy);
    }
  Place(std::move(picture), columns * sx);
}

// GS v 0 m xL xH yL yH: y rows of x bytes; m doubles the width (bit 0) and the height (bit 1).
void EscposPrinter::RasterImage(const Bytes& c) {
  const int m = c[3];
  Raster(c, 8, Word(c, 4) * 8, Word(c, 6), m & 1 ? 2 : 1, m & 2 ? 2 : 1);
}

// GS ( L pL pH m fn ...
void EscposPrinter::GraphicsParenthesized(const Bytes& c) { Graphics(c, 5); }
// GS 8 L p1 p2 p3 p4 m fn ...
void EscposPrinter::GraphicsLong(const Bytes& c) { Graphics(c, 7); }

// Rows of (width + 7) / 8 bytes from `offset`, scaled and printed aligned; dots beyond the
// print area fall off the paper.
void EscposPrinter::Raster(const Bytes& c, std::size_t offset, long width, long height, int sx,
                           int sy) {
  if (!Printing()) return NotPrinting();
  if (width <= 0 || height <= 0) return;
  const long stride = (width + 7) / 8;
  const long shown = std::min<long>(width, (AreaWidth() + sx - 1) / sx);
  // The rows as they came, byte for byte (what is missing white), then scaled.
  Canvas dots(static_cast<int>(shown), static_cast<int>(height));
  const long bytes = dots.stride();
  const auto last = static_cast<std::uint8_t>(shown % 8 == 0 ? 0xFF : 0xFF << (8 - shown % 8));
  for (long y = 0; y < height; ++y) {
    std::uint8_t* row = dots.bits().data() + y * bytes;
    for (long b = 0; b < bytes; ++b) {
      const std::size_t i = offset + static_cast<std::size_t>(y * stride + b);
      row[b] = i < c.size() ? c[i] : 0;
    }
    if (bytes > 0) row[bytes - 1] &= last;
  }
  if (sx == 1 && sy == 1) return PutAligned(dots);
  Canvas picture(static_cast<int>(shown) * sx, static_cast<int>(height) * sy);
  picture.Blit(dots, 0, 0, sx, sy);
  PutAligned(picture);
}

// The graphics buffer. `at` is where m fn start.
void EscposPrinter::Graphics(const Bytes& c, std::size_t at) {
  if (c.size() < at + 2) return SkipWhy("");
  const int fn = c[at + 1];
  if (fn == 112 && c.size() >= at + 10) {
    // m fn a bx by c xL xH yL yH data
    if (c[at + 2] != 48) return SkipWhy("multi-tone graphics");
    graphics_.assign(c.begin() + static_cast<long>(at), c.end());
    return;
  }
  if (fn == 50 || fn == 2) {
    if (graphics_.size() < 10) return;
    const Bytes g = std::move(graphics_);
    graphics_.clear();
    Raster(g, 10, Word(g, 6), Word(g, 8), g[3] == 2 ? 2 : 1, g[4] == 2 ? 2 : 1);
    return;
  }
  SkipWhy("function " + std::to_string(fn));
}

}  // namespace kqemu::escpos
