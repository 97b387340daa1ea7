// The drawing surface: the one device context on which text is drawn, measured and read back,
// either the screen (jSetFont) or an 800 x 600 monochrome memory bitmap (jSetFontN and the text
// rasterisers KQ3GPrn and D304Show), with the colour of the last pixel read.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kq::raster {

inline constexpr int kSurfaceWidth = 800;
inline constexpr int kSurfaceHeight = 600;

// The dot of the k-th pixel of a group of eight: the first pixel is the most significant bit.
inline constexpr std::uint8_t kDotMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Sets up a rendering on the memory surface: creates the surface first when there is none or
// reset is exactly 1, then a fresh font (face, height, width, default weight), white text on
// black, a fresh 800 x 600 bitmap and the 800 x 600 clip.
void PrepareRendering(const char* face, int height, int width, int reset);
// Deletes what the rendering's font and bitmap displaced; they stay selected until the next.
void FinishRendering();

// Draws and measures on the current surface. A NULL text is empty. Measure gives 0 x 0 when the
// text cannot be measured.
void DrawAt(int x, int y, const char* text);
void Measure(const char* text, int* cx, int* cy);

// The white test of a scanned pixel: reads it, keeps its colour as the last pixel colour, and
// reports a dot when it is white. A pixel that cannot be read counts as a dot (white).
bool WhiteTest(int x, int y);
// The white test of a band of `rows` rows (at most 8) of `count` pixels from (x, y), read in one
// go and packed by columns: dots[i] gets kDotMask[k] for each row k where pixel (x + i, y + k)
// is a dot. The last pixel colour is that of the band's last pixel.
void WhiteTestBand(int x, int y, int count, int rows, std::uint8_t* dots);

}  // namespace kq::raster
