#include "raster/raster_buffer.h"

#include <cstring>

#include "raster/bmp_reader.h"

namespace kq::raster {

namespace {

std::uint8_t g_raster[kRasterSize] = {};

}  // namespace

std::uint8_t* RasterBuffer() { return g_raster; }

void ClearRaster() { std::memset(g_raster, 0, sizeof g_raster); }

void ResetRasterState() {
  ClearRaster();
  ResetRowBuffer();
}

}  // namespace kq::raster
