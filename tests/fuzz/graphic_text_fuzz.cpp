// Renders arbitrary text bytes at arbitrary sizes through KQ3GPrn and D304Show with the real font
// engine (shaping, bidi order and fallback faces included), in a code page picked by the input.
// Beyond memory errors it checks what callers rely on: the band count stays within the surface
// (592 rows, 74 bands) and the sign's result within its 64 rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "include/kq.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const char* const kCodePages[] = {"UTF-8", "CP1252", "GBK",    "SHIFT_JIS", "CP437",
                                  "BIG5",  "CP1256", "CP1255", "CP874"};
const char* const kFaces[] = {"DejaVu Sans", "", "WenQuanYi Micro Hei", "No Such Face"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int height = static_cast<std::int16_t>(data[0] | data[1] << 8) % 700;
  const int width = static_cast<std::int8_t>(data[2]);
  const int reset = data[3] & 3;
  setenv("KQ_CODEPAGE", kCodePages[data[4] % 9], 1);
  const char* face = kFaces[(data[4] >> 4) % 4];
  const bool sign = (data[5] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 6), size - 6);

  if (sign) {
    const int rows = D304Show(data[5], data[4], width, height, face, text.c_str(), reset);
    Check(rows >= 0 && rows <= 64);
  } else {
    const int bands = KQ3GPrn(face, height, text.c_str(), reset);
    Check(bands >= 0 && bands <= 74);
  }
  return 0;
}
