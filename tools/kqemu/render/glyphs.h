// Character pictures for the emulated printers: a 12 x 24 dot cell per 8-bit character code.
#pragma once

#include <cstdint>

#include "tools/kqemu/render/canvas.h"

namespace kqemu {

constexpr int kCellWidth = 12;
constexpr int kCellHeight = 24;

// The glyph of one character code (Windows-1252), rendered once and kept. Codes without a
// picture (controls, unassigned codes) get the marked box.
const Canvas& Glyph(std::uint8_t code);

// The marked box that stands for a byte the device did not understand: a frame with a cross,
// `w` x `h` dots at (x, y).
void DrawMarkedBox(Canvas& canvas, int x, int y, int w, int h);

}  // namespace kqemu
