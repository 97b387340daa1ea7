// The drawing half of the Linux backend: device contexts, fonts, bitmaps and clip regions as
// handles of one fixed object table, with text rendered by the font engine (platform/font) on
// 800 x 600 monochrome memory bitmaps or on the X11 screen (platform/screen).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kq::platform::posix {

// The drawing operations of `Platform`; the POSIX backend derives from this class for them.
class DrawingPlatform : public Platform {
 public:
  Handle GetScreenContext() override;
  bool ReleaseScreenContext(Handle context) override;
  Handle CreateMemoryContext(Handle compatible) override;
  bool DeleteContext(Handle context) override;
  Handle CreateFont(const FontRequest& request) override;
  Handle CreateBitmap(Handle context, int width, int height) override;
  Handle CreateRectRegion(const Rect& rect) override;
  Handle SelectObject(Handle context, Handle object) override;
  bool SelectClipRegion(Handle context, Handle region) override;
  bool DeleteObject(Handle object) override;
  Colour SetTextColour(Handle context, Colour colour) override;
  Colour SetBackgroundColour(Handle context, Colour colour) override;
  bool DrawText(Handle context, int x, int y, const char* text, int length) override;
  bool MeasureText(Handle context, const char* text, int length, int* cx, int* cy) override;
  Colour GetPixel(Handle context, int x, int y) override;
  Colour ReadWhiteBand(Handle context, int x, int y, int count, int rows,
                       std::uint8_t* out) override;
  bool DrawEdge(Handle context, const Rect& rect, int edge, int sides) override;
  int ScreenWidth() override;
  int ScreenHeight() override;
  bool GetCursorPosition(int* x, int* y) override;
};

}  // namespace kq::platform::posix
