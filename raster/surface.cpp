// The drawing surface and the six screen-text functions.
//
// Object lifecycle. Every context, font, bitmap and region the surface makes is given back once
// nothing uses it: the clip region when a new one replaces it, the screen context from which a
// memory context is made as soon as that is made, and, when the surface is created anew, the old
// context (on the screen this also drops its connection to the display) with the font and
// bitmap it held. A rendering deletes what its font and bitmap displaced, so the font and bitmap
// of one rendering live until the next; an object the context refuses is deleted at once.
#include "raster/surface.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "exports/library_state.h"
#include "include/kq.h"
#include "port/timing.h"

namespace kq::raster {

namespace {

using platform::Handle;
using platform::kNoHandle;

constexpr platform::Colour kBlue = 0xFF0000;
constexpr int kMinWeight = 200;
constexpr int kMaxWeight = 900;
constexpr int kFallbackWeight = 400;
constexpr int kDefaultCharset = 1;

// The surface's state lives in the library's state (raster/raster_state.h).
constinit SurfaceState& g_surface = library.raster.surface;

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

int ClampWeight(int weight) {
  return weight < kMinWeight || weight > kMaxWeight ? kFallbackWeight : weight;
}

// Gives back the old context and the objects of ours it held, before a new one takes its place.
void DropContext() {
  platform::Platform& p = platform::Get();
  if (g_surface.context != kNoHandle) {
    if (g_surface.on_screen)
      p.ReleaseScreenContext(g_surface.context);
    else
      p.DeleteContext(g_surface.context);
  }
  for (Handle* h : {&g_surface.font, &g_surface.bitmap, &g_surface.displaced_font,
                    &g_surface.displaced_bitmap}) {
    if (*h != kNoHandle) p.DeleteObject(*h);
    *h = kNoHandle;
  }
  g_surface.context = kNoHandle;
}

void UseScreenContext() {
  DropContext();
  g_surface.context = platform::Get().GetScreenContext();
  g_surface.on_screen = true;
  g_surface.ready = 1;
}

// A memory context made compatible with the screen's, which is given back at once.
void UseMemoryContext() {
  DropContext();
  platform::Platform& p = platform::Get();
  const Handle screen = p.GetScreenContext();
  g_surface.context = p.CreateMemoryContext(screen);
  if (screen != kNoHandle) p.ReleaseScreenContext(screen);
  g_surface.on_screen = false;
  g_surface.ready = 1;
}

Handle MakeFont(int height, int width, int weight, const char* face) {
  platform::FontRequest request;
  request.height = height;
  request.width = width;
  request.weight = weight;
  request.charset = kDefaultCharset;
  request.face = OrEmpty(face);
  return platform::Get().CreateFont(request);
}

// Selects a font or bitmap of ours into the context and returns what it displaced. The object
// becomes the surface's current one of its kind; one the context refuses is deleted at once.
Handle SelectOurs(Handle object, Handle* current) {
  platform::Platform& p = platform::Get();
  const Handle displaced =
      object != kNoHandle ? p.SelectObject(g_surface.context, object) : kNoHandle;
  if (displaced == kNoHandle) {
    if (object != kNoHandle) p.DeleteObject(object);
    return kNoHandle;
  }
  *current = object;
  return displaced;
}

// Creates the 800 x 600 clip region, selects it and deletes the one it replaces.
void NewClip() {
  platform::Platform& p = platform::Get();
  const Handle region = p.CreateRectRegion({0, 0, kSurfaceWidth, kSurfaceHeight});
  p.SelectClipRegion(g_surface.context, region);
  if (g_surface.clip != kNoHandle) p.DeleteObject(g_surface.clip);
  g_surface.clip = region;
}

void SetColour(platform::Colour colour) {
  g_surface.red = static_cast<int>(colour & 0xFF);
  g_surface.green = static_cast<int>((colour >> 8) & 0xFF);
  g_surface.blue = static_cast<int>((colour >> 16) & 0xFF);
}

}  // namespace

void DrawAt(int x, int y, const char* text) {
  text = OrEmpty(text);
  platform::Get().DrawText(g_surface.context, x, y, text, static_cast<int>(std::strlen(text)));
}

void Measure(const char* text, int* cx, int* cy) {
  text = OrEmpty(text);
  *cx = *cy = 0;
  if (!platform::Get().MeasureText(g_surface.context, text, static_cast<int>(std::strlen(text)), cx,
                                   cy))
    *cx = *cy = 0;
}

void PrepareRendering(const char* face, int height, int width, int reset) {
  if (g_surface.ready < 1 || reset == 1) UseMemoryContext();
  platform::Platform& p = platform::Get();
  const Handle font = MakeFont(height, width, 0, face);
  p.SetTextColour(g_surface.context, platform::kWhite);
  p.SetBackgroundColour(g_surface.context, platform::kBlack);
  g_surface.displaced_font = SelectOurs(font, &g_surface.font);
  const Handle bitmap = p.CreateBitmap(g_surface.context, kSurfaceWidth, kSurfaceHeight);
  g_surface.displaced_bitmap = SelectOurs(bitmap, &g_surface.bitmap);
  NewClip();
}

void FinishRendering() {
  platform::Platform& p = platform::Get();
  for (Handle* h : {&g_surface.displaced_font, &g_surface.displaced_bitmap}) {
    if (*h != kNoHandle) p.DeleteObject(*h);
    *h = kNoHandle;
  }
}

bool WhiteTest(int x, int y) {
  const platform::Colour c = platform::Get().GetPixel(g_surface.context, x, y);
  SetColour(c);
  return (c & 0xFFFFFF) == platform::kWhite;
}

void WhiteTestBand(int x, int y, int count, int rows, std::uint8_t* dots) {
  if (count <= 0 || rows <= 0) {
    std::fill_n(dots, std::max(count, 0), 0);
    return;
  }
  SetColour(platform::Get().ReadWhiteBand(g_surface.context, x, y, count, rows, dots));
}

}  // namespace kq::raster

using kq::raster::g_surface;

extern "C" {

int jSetFont(int y, int x, int weight, int height, const char* face, const char* text, int reset) {
  using namespace kq::raster;
  weight = ClampWeight(weight);
  if (g_surface.ready < 1 || reset == 1) {
    UseScreenContext();
    kq::platform::Platform& p = kq::platform::Get();
    const kq::platform::Handle displaced =
        SelectOurs(MakeFont(height, 0, weight, face), &g_surface.font);
    if (reset == 1 && displaced != kq::platform::kNoHandle) p.DeleteObject(displaced);
    p.SetTextColour(g_surface.context, kBlue);
    NewClip();
  }
  DrawAt(x, y, text);
  return reset;
}

int jSetFontN(int y, int x, int weight, int height, const char* face, const char* text, int reset) {
  using namespace kq::raster;
  weight = ClampWeight(weight);
  if (g_surface.ready < 1 || reset == 1) {
    UseMemoryContext();
    kq::platform::Platform& p = kq::platform::Get();
    const kq::platform::Handle font = MakeFont(height, 0, weight, face);
    p.SetTextColour(g_surface.context, kq::platform::kWhite);
    p.SetBackgroundColour(g_surface.context, kq::platform::kBlack);
    const kq::platform::Handle old_font = SelectOurs(font, &g_surface.font);
    const kq::platform::Handle bitmap =
        p.CreateBitmap(g_surface.context, kSurfaceWidth, kSurfaceHeight);
    const kq::platform::Handle old_bitmap = SelectOurs(bitmap, &g_surface.bitmap);
    if (reset == 1) {
      for (kq::platform::Handle h : {old_font, old_bitmap})
        if (h != kq::platform::kNoHandle) p.DeleteObject(h);
    }
    NewClip();
  }
  DrawAt(x, y, text);
  int cx = 0, cy = 0;
  Measure(text, &cx, &cy);
  std::uint8_t* status = kq::port::StatusBuffer();
  status[0] = static_cast<std::uint8_t>(cx);
  status[1] = static_cast<std::uint8_t>(cy);
  return cx;
}

int JTextOut(int y, int x, const char* text) {
  if (g_surface.ready <= 0) return 9;
  text = text != nullptr ? text : "";
  return kq::platform::Get().DrawText(g_surface.context, x, y, text,
                                      static_cast<int>(std::strlen(text)))
             ? 1
             : 0;
}

int jGetPixel(int y, int x) {
  g_surface.red = g_surface.green = g_surface.blue = -1;
  const kq::platform::Colour c = kq::platform::Get().GetPixel(g_surface.context, x, y);
  if (c == kq::platform::kInvalidColour) return -9;
  kq::raster::SetColour(c);
  return static_cast<int>(c & 0xFFFFFF);
}

int JGetRgb(int which) {
  switch (which) {
    case 1:
      return g_surface.red;
    case 2:
      return g_surface.green;
    case 3:
      return g_surface.blue;
    default:
      return -1;
  }
}

int JTrsRgb(int which, int colour) {
  const auto c = static_cast<std::uint32_t>(colour);
  switch (which) {
    case 1:
      return static_cast<int>(c & 0xFF);
    case 2:
      return static_cast<int>((c >> 8) & 0xFF);
    case 3:
      return static_cast<int>((c >> 16) & 0xFF);
    default:
      return -1;
  }
}

}  // extern "C"
