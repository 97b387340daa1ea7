#include "tools/kqemu/render/glyphs.h"

#include <algorithm>
#include <array>
#include <memory>

#include "tools/kqemu/render/cell_font.h"

namespace kqemu {
namespace {

// The printers' character table: Windows-1252. Codes 80..9F that it leaves unassigned are 0.
constexpr char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t CodePoint(std::uint8_t code) {
  if (code < 0x20 || code == 0x7F) return 0;
  if (code >= 0x80 && code < 0xA0) return kHigh[code - 0x80];
  return code;
}

// Renders one code into a fresh cell, 24 dots high and 12 wide.
Canvas Render(std::uint8_t code) {
  Canvas cell(kCellWidth, kCellHeight);
  const char32_t cp = CodePoint(code);
  if (cp == 0) {
    DrawMarkedBox(cell, 1, 2, kCellWidth - 2, kCellHeight - 4);
    return cell;
  }
  if (!DrawCharacter(cell, cp)) DrawMarkedBox(cell, 1, 2, kCellWidth - 2, kCellHeight - 4);
  return cell;
}

}  // namespace

const Canvas& Glyph(std::uint8_t code) {
  static std::array<std::unique_ptr<Canvas>, 256> cache;
  std::unique_ptr<Canvas>& slot = cache[code];
  if (!slot) slot = std::make_unique<Canvas>(Render(code));
  return *slot;
}

void DrawMarkedBox(Canvas& canvas, int x, int y, int w, int h) {
  canvas.FrameRect(x, y, w, h);
  // Both diagonals, one dot per step along the longer side.
  const int steps = std::max(w, h);
  for (int i = 0; i < steps; ++i) {
    const int dx = steps > 1 ? i * (w - 1) / (steps - 1) : 0;
    const int dy = steps > 1 ? i * (h - 1) / (steps - 1) : 0;
    canvas.Set(x + dx, y + dy);
    canvas.Set(x + w - 1 - dx, y + dy);
  }
}

}  // namespace kqemu
