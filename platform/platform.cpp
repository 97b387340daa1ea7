#include "platform/platform.h"

namespace kq::platform {
namespace {
Platform* g_installed = nullptr;
}  // namespace

Platform& Get() { return g_installed != nullptr ? *g_installed : DefaultPlatform(); }

void SetPlatform(Platform* p) { g_installed = p; }

Colour Platform::ReadWhiteBand(Handle context, int x, int y, int count, int rows,
                               std::uint8_t* out) {
  Colour last = kInvalidColour;
  for (int i = 0; i < count; ++i) out[i] = 0;
  for (int k = 0; k < rows; ++k) {
    for (int i = 0; i < count; ++i) {
      last = GetPixel(context, x + i, y + k);
      if ((last & 0xFFFFFF) == kWhite) out[i] |= static_cast<std::uint8_t>(0x80 >> k);
    }
  }
  return last;
}

}  // namespace kq::platform
