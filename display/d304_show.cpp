// D304Show: a text in any host font shown on the D304 sign, rendered on the memory surface from
// (64, 64), scanned row by row into the raster buffer and sent as one ESC Z image.
#include <cstdint>

#include "include/kq.h"
#include "port/ascii.h"
#include "port/commands.h"
#include "port/port_table.h"
#include "port/timing.h"
#include "raster/raster_buffer.h"
#include "raster/surface.h"

namespace {

using kq::ascii::kEsc;
using kq::port::LowByte;

constexpr std::uint8_t kImage = 0x5A;  // ESC Z b a L R, then R rows of L bytes

constexpr int kOrigin = 64;
constexpr int kMaxRows = 64;       // the sign's dot rows
constexpr int kScannedBytes = 30;  // per row, into the raster buffer
constexpr int kSentBytes = 29;     // per row, to the sign

}  // namespace

extern "C" {

int D304Show(int a, int b, int width, int height, const char* face, const char* text, int reset) {
  namespace raster = kq::raster;
  raster::PrepareRendering(face, height, width, reset);
  raster::DrawAt(kOrigin, kOrigin, text);
  int cx = 0, cy = 0;
  raster::Measure(text, &cx, &cy);
  const int wd = cx - 1;
  const int ht = cy - 1;
  std::uint8_t* status = kq::port::StatusBuffer();
  status[0] = LowByte(wd);
  status[1] = LowByte(ht);
  raster::ClearRaster();

  // Rows y = 64 .. 62 + cy and, in each, columns from x = 64 while x < 63 + cx: the text's last
  // column is left out when wd is a multiple of 8, as the sign's image width expects.
  const long long right = static_cast<long long>(cx) + kOrigin - 1;   // cx + 63
  const long long bottom = static_cast<long long>(cy) + kOrigin - 1;  // cy + 63
  std::uint8_t* raster_buffer = raster::RasterBuffer();
  if (bottom > kOrigin) {
    for (int r = 0;; ++r) {
      const int y = kOrigin + r;
      if (right > kOrigin) {
        int x = kOrigin;
        for (int k = 0;;) {
          for (int l = 0; l < 8; ++l) {
            if (raster::WhiteTest(x, y))
              raster_buffer[r * raster::kRasterRowBytes + k] |= raster::kDotMask[l];
            ++x;
            if (x > right) break;
          }
          ++k;
          if (k == kScannedBytes || x >= right) break;
        }
      }
      if (r == kMaxRows - 1 || y + 1 >= bottom) break;
    }
  }

  int row_bytes = wd / 8 + (wd % 8 != 0 ? 1 : 0);
  if (row_bytes > kSentBytes) row_bytes = kSentBytes;
  int rows = ht;
  if (rows > kMaxRows) rows = kMaxRows;
  if (rows < 0) {
    // Nothing measured (cy 0): a header would carry FF rows and the sign would take the next
    // 255 bytes it receives as image, so nothing is sent.
    raster::FinishRendering();
    return 0;
  }
  const std::uint8_t header[] = {kEsc,         kImage, LowByte(b), LowByte(a), LowByte(row_bytes),
                                 LowByte(rows)};
  kq::port::Send(kq::port::State().current_port, header);
  for (int r = 0; r < rows; ++r) {
    KQSendPort(kq::port::State().current_port, raster_buffer + r * raster::kRasterRowBytes,
               row_bytes);
  }
  raster::FinishRendering();
  return rows > 0 ? rows : 0;
}

}  // extern "C"
