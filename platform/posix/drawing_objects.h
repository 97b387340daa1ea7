// The object table behind the drawing handles, shared by the files of the drawing backend:
// drawing.cpp makes, selects and deletes the objects, drawing_text.cpp draws and reads pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/font/font_engine.h"
#include "platform/platform.h"
#include "platform/screen/x11_screen.h"

namespace kq::platform::posix::drawing {

constexpr Handle kFirstHandle = 0x4B510000;  // far from the device handles
constexpr int kSlots = 256;
constexpr int kStockFont = 0;
constexpr int kStockBitmap = 1;

struct Object {
  enum Kind { kFree, kFont, kBitmap, kRegion, kMemoryContext, kScreenContext } kind = kFree;
  // Fonts
  std::shared_ptr<font::Font> font;
  FontRequest request;
  // Bitmaps
  std::vector<std::uint8_t> bits;
  int width = 0, height = 0, stride = 0;
  int selected_in = -1;  // the slot of the context holding it
  // Regions
  Rect rect;
  // Contexts
  int font_slot = kStockFont;
  int bitmap_slot = kStockBitmap;
  Colour text = kBlack;
  Colour background = kWhite;
  bool clipped = false;
  Rect clip;
  screen::X11Screen* screen = nullptr;
};

extern Object g_objects[kSlots];

// The slot of a live object, -1 for anything else.
int SlotOf(Handle h);
// The object of that kind behind `h`, or nullptr.
Object* Get(Handle h, Object::Kind kind);
// The memory or screen context behind `h`, or nullptr.
Object* ContextOf(Handle h);
// The font behind a context's font slot, opened on first use (the stock font lazily).
font::Font* FontOf(Object& context);
// The clip and the surface's own bounds together.
font::ClipRect ClipOf(const Object& context, int width, int height);

}  // namespace kq::platform::posix::drawing
