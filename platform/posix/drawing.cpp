// Drawing objects live in one fixed table; a handle is kFirstHandle plus the slot. Slots 0 and 1
// hold the stock font and the stock 1 x 1 bitmap that every new context starts with. Bitmaps
// keep their pixel storage in a small pool when deleted, so that the rendering cycle (a fresh
// 800 x 600 bitmap each time, the previous one deleted) allocates nothing once it has run.
#include "platform/posix/drawing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/font/font_engine.h"
#include "platform/posix/drawing_objects.h"
#include "platform/screen/x11_screen.h"

namespace kq::platform::posix {

namespace drawing {

Object g_objects[kSlots];

namespace {

constexpr int kStockFontHeight = 16;
constexpr std::size_t kPoolSize = 4;

std::vector<std::uint8_t> g_pool[kPoolSize];
std::size_t g_pooled = 0;
bool g_stock_made = false;

void MakeStock() {
  if (g_stock_made) return;
  g_stock_made = true;
  Object& f = g_objects[kStockFont];
  f.kind = Object::kFont;
  f.request.height = kStockFontHeight;
  Object& b = g_objects[kStockBitmap];
  b.kind = Object::kBitmap;
  b.width = b.height = 1;
  b.stride = 1;
  b.bits.assign(1, 0);
}

Handle NewSlot(Object::Kind kind, int* slot) {
  MakeStock();
  for (int s = kStockBitmap + 1; s < kSlots; ++s) {
    if (g_objects[s].kind == Object::kFree) {
      g_objects[s] = Object{};
      g_objects[s].kind = kind;
      *slot = s;
      return kFirstHandle + s;
    }
  }
  return kNoHandle;
}

void FreeSlot(int s) {
  Object& o = g_objects[s];
  if (o.kind == Object::kBitmap && g_pooled < kPoolSize && o.bits.capacity() > 0) {
    g_pool[g_pooled++] = std::move(o.bits);
  }
  o = Object{};
}

bool IsStock(int s) { return s == kStockFont || s == kStockBitmap; }

font::FontRequest EngineRequest(const FontRequest& request) {
  font::FontRequest wanted_font;
  wanted_font.face = request.face;
  wanted_font.height = request.height;
  wanted_font.width = request.width;
  wanted_font.weight = request.weight;
  return wanted_font;
}

}  // namespace

int SlotOf(Handle h) {
  MakeStock();
  const Handle s = h - kFirstHandle;
  if (s < 0 || s >= kSlots || g_objects[s].kind == Object::kFree) return -1;
  return static_cast<int>(s);
}

Object* Get(Handle h, Object::Kind kind) {
  const int s = SlotOf(h);
  return s >= 0 && g_objects[s].kind == kind ? &g_objects[s] : nullptr;
}

Object* ContextOf(Handle h) {
  const int s = SlotOf(h);
  if (s < 0) return nullptr;
  Object& o = g_objects[s];
  return o.kind == Object::kMemoryContext || o.kind == Object::kScreenContext ? &o : nullptr;
}

font::Font* FontOf(Object& context) {
  Object& f = g_objects[context.font_slot];
  if (f.font == nullptr) {
    f.font = font::Font::Open(EngineRequest(f.request));
  }
  return f.font.get();
}

font::ClipRect ClipOf(const Object& context, int width, int height) {
  font::ClipRect c{0, 0, width, height};
  if (context.clipped) {
    c.left = std::max(c.left, context.clip.left);
    c.top = std::max(c.top, context.clip.top);
    c.right = std::min(c.right, context.clip.right);
    c.bottom = std::min(c.bottom, context.clip.bottom);
  }
  return c;
}

}  // namespace drawing

using drawing::ContextOf;
using drawing::EngineRequest;
using drawing::FreeSlot;
using drawing::g_objects;
using drawing::g_pool;
using drawing::g_pooled;
using drawing::Get;
using drawing::IsStock;
using drawing::kFirstHandle;
using drawing::NewSlot;
using drawing::Object;
using drawing::SlotOf;
using screen::X11Screen;

Handle DrawingPlatform::GetScreenContext() {
  X11Screen* s = X11Screen::Open();
  if (s == nullptr) return kNoHandle;
  int slot = 0;
  const Handle h = NewSlot(Object::kScreenContext, &slot);
  if (h == kNoHandle) {
    X11Screen::Close(s);
    return kNoHandle;
  }
  g_objects[slot].screen = s;
  return h;
}

bool DrawingPlatform::ReleaseScreenContext(Handle context) {
  Object* c = Get(context, Object::kScreenContext);
  if (c == nullptr) return false;
  X11Screen::Close(c->screen);
  FreeSlot(SlotOf(context));
  return true;
}

Handle DrawingPlatform::CreateMemoryContext(Handle) {
  int slot = 0;
  return NewSlot(Object::kMemoryContext, &slot);
}

bool DrawingPlatform::DeleteContext(Handle context) {
  Object* c = Get(context, Object::kMemoryContext);
  if (c == nullptr) return false;
  if (!IsStock(c->bitmap_slot)) g_objects[c->bitmap_slot].selected_in = -1;
  FreeSlot(SlotOf(context));
  return true;
}

Handle DrawingPlatform::CreateFont(const FontRequest& request) {
  std::shared_ptr<font::Font> f = font::Font::Open(EngineRequest(request));
  if (f == nullptr) return kNoHandle;
  int slot = 0;
  const Handle h = NewSlot(Object::kFont, &slot);
  if (h != kNoHandle) {
    g_objects[slot].font = std::move(f);
    g_objects[slot].request = request;
    g_objects[slot].request.face = "";
  }
  return h;
}

Handle DrawingPlatform::CreateBitmap(Handle context, int width, int height) {
  if (ContextOf(context) == nullptr || width <= 0 || height <= 0 || width > 32768 || height > 32768)
    return kNoHandle;
  int slot = 0;
  const Handle h = NewSlot(Object::kBitmap, &slot);
  if (h == kNoHandle) return kNoHandle;
  Object& b = g_objects[slot];
  if (g_pooled > 0) b.bits = std::move(g_pool[--g_pooled]);
  b.width = width;
  b.height = height;
  b.stride = (width + 7) / 8;
  b.bits.assign(static_cast<std::size_t>(b.stride) * height, 0);
  return h;
}

Handle DrawingPlatform::CreateRectRegion(const Rect& rect) {
  int slot = 0;
  const Handle h = NewSlot(Object::kRegion, &slot);
  if (h != kNoHandle) g_objects[slot].rect = rect;
  return h;
}

Handle DrawingPlatform::SelectObject(Handle context, Handle object) {
  Object* c = ContextOf(context);
  const int s = SlotOf(object);
  if (c == nullptr || s < 0) return kNoHandle;
  Object& o = g_objects[s];
  const int context_slot = SlotOf(context);
  if (o.kind == Object::kFont) {
    const int old = c->font_slot;
    c->font_slot = s;
    return kFirstHandle + old;
  }
  if (o.kind != Object::kBitmap || c->kind != Object::kMemoryContext) return kNoHandle;
  if (!IsStock(s) && o.selected_in >= 0 && o.selected_in != context_slot) return kNoHandle;
  const int old = c->bitmap_slot;
  if (!IsStock(old)) g_objects[old].selected_in = -1;
  c->bitmap_slot = s;
  if (!IsStock(s)) o.selected_in = context_slot;
  return kFirstHandle + old;
}

bool DrawingPlatform::SelectClipRegion(Handle context, Handle region) {
  Object* c = ContextOf(context);
  Object* r = Get(region, Object::kRegion);
  if (c == nullptr || r == nullptr) return false;
  c->clipped = true;
  c->clip = r->rect;
  return true;
}

bool DrawingPlatform::DeleteObject(Handle object) {
  const int s = SlotOf(object);
  if (s < 0) return false;
  if (IsStock(s)) return true;
  Object& o = g_objects[s];
  if (o.kind != Object::kFont && o.kind != Object::kBitmap && o.kind != Object::kRegion)
    return false;
  if (o.kind == Object::kBitmap && o.selected_in >= 0) return false;
  if (o.kind == Object::kFont) {
    for (const Object& c : g_objects) {
      if ((c.kind == Object::kMemoryContext || c.kind == Object::kScreenContext) &&
          c.font_slot == s)
        return false;
    }
  }
  FreeSlot(s);
  return true;
}

Colour DrawingPlatform::SetTextColour(Handle context, Colour colour) {
  Object* c = ContextOf(context);
  return c == nullptr ? kInvalidColour : std::exchange(c->text, colour);
}

Colour DrawingPlatform::SetBackgroundColour(Handle context, Colour colour) {
  Object* c = ContextOf(context);
  return c == nullptr ? kInvalidColour : std::exchange(c->background, colour);
}

}  // namespace kq::platform::posix
