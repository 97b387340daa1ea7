// The raster buffer: the dots that the text rasterisers leave for a printer or the sign, and that
// GetD304 reads back. 128 rows of 128 bytes, all zero until a rendering fills it.
#pragma once

#include <cstdint>

namespace kq::raster {

inline constexpr int kRasterRowBytes = 128;
inline constexpr int kRasterRows = 128;
inline constexpr int kRasterSize = kRasterRowBytes * kRasterRows;  // 16384

// The buffer's kRasterSize bytes; the byte of row r, column j is at r * kRasterRowBytes + j.
std::uint8_t* RasterBuffer();
// Sets every byte of the raster buffer to 0, as each rendering does before it scans.
void ClearRaster();

// Puts the raster imaging state back to its load-time value: raster buffer and row buffer zero.
void ResetRasterState();

}  // namespace kq::raster
