// Graphic text printing: a line of text in any host font, rendered on the memory surface and
// sent as ESC * bit images of 8-dot bands, with ESC J feeds between the bands and LF at the end.
//
// Each band is scanned into a band buffer as wide as the surface, so a line of any width up to
// the surface prints whole (a 576-dot receipt line included), and is sent with nL nH equal to
// the bytes it sends. The raster buffer still gets the bands in its 128 x 128 layout, as far as
// they fit, for GetD304 to read back. Text larger than the surface is cut at its edges: nothing
// outside it is scanned.
#include <algorithm>
#include <cstdint>

#include "include/kq.h"
#include "port/ascii.h"
#include "port/commands.h"
#include "port/port_table.h"
#include "raster/raster_buffer.h"
#include "raster/surface.h"

namespace {

using kq::ascii::kEsc;
using kq::ascii::kLf;
using kq::port::LowByte;

constexpr std::uint8_t kBitImage = 0x2A;  // ESC * m nL nH, then nL + 256 nH columns
constexpr std::uint8_t kBitImageMode = 0x01;
constexpr std::uint8_t kFeedBetweenBands[] = {kEsc, 0x4A, 0x10};  // ESC J 16
constexpr std::uint8_t kEndOfLine[] = {kLf};

// The text's top-left corner on the surface.
constexpr int kOrigin = 8;
constexpr int kBandRows = 8;
constexpr int kMaxColumns = kq::raster::kSurfaceWidth - kOrigin;
constexpr int kMaxRows = kq::raster::kSurfaceHeight - kOrigin;

std::uint8_t g_band[kMaxColumns];

}  // namespace

extern "C" {

int KQ3GPrn(const char* face, int height, const char* text, int reset) {
  namespace raster = kq::raster;
  raster::PrepareRendering(face, height, 0, reset);
  raster::DrawAt(kOrigin, kOrigin, text);
  int cx = 0, cy = 0;
  raster::Measure(text, &cx, &cy);
  raster::ClearRaster();

  const int columns = std::clamp(cx, 0, kMaxColumns);
  const int rows = std::clamp(cy, 0, kMaxRows);
  const int bands = (rows + kBandRows - 1) / kBandRows;
  const std::uint8_t bit_image[] = {kEsc, kBitImage, kBitImageMode, LowByte(columns),
                                    LowByte(columns >> 8)};
  // Each band is scanned, kept in the raster buffer where it fits, and sent before the next
  // is scanned; the bytes sent are those of scanning every band first.
  std::uint8_t* raster_buffer = raster::RasterBuffer();
  for (int b = 0; b < bands; ++b) {
    const int top = kOrigin + b * kBandRows;
    const int band_rows = std::min(kBandRows, kOrigin + rows - top);
    raster::WhiteTestBand(kOrigin, top, columns, band_rows, g_band);
    if (b < raster::kRasterRows) {
      std::copy_n(g_band, std::min(columns, raster::kRasterRowBytes),
                  raster_buffer + b * raster::kRasterRowBytes);
    }
    // The current port is read at each send.
    KQSendPort(kq::port::State().current_port, bit_image, sizeof bit_image);
    KQSendPort(kq::port::State().current_port, g_band, columns);
    if (b + 1 < bands) kq::port::Send(kq::port::State().current_port, kFeedBetweenBands);
  }
  kq::port::Send(kq::port::State().current_port, kEndOfLine);
  raster::FinishRendering();
  return bands;
}

}  // extern "C"
