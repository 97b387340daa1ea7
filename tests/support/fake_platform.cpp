// One file past 400 lines: the whole recording fake platform, every call it stands in for.
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <utility>

namespace kq::test {

using platform::Handle;
using platform::kNoHandle;

FakePlatform::FakePlatform() {
  ink = [](char c, int, int) { return c == '#'; };
  FakeDrawObject font;
  font.kind = FakeDrawObject::kFont;
  font.stock = true;
  font.height = 16;
  stock_font_ = NewObject(font);
  FakeDrawObject bitmap;
  bitmap.kind = FakeDrawObject::kBitmap;
  bitmap.stock = true;
  bitmap.bitmap_width = bitmap.bitmap_height = 1;
  bitmap.pixels.assign(1, 0);
  stock_bitmap_ = NewObject(bitmap);
}

FakeDevice& FakePlatform::AddDevice(const std::string& name) {
  FakeDevice& d = devices_[name];
  d.name = name;
  return d;
}

FakeDevice& FakePlatform::Device(const std::string& name) {
  auto it = devices_.find(name);
  return it != devices_.end() ? it->second : AddDevice(name);
}

std::vector<FakeCall> FakePlatform::CallsOf(const std::string& op,
                                            const std::string& device) const {
  std::vector<FakeCall> out;
  for (const FakeCall& c : calls_) {
    if (c.op == op && (device.empty() || c.device == device)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakePlatform::Ops() const {
  std::vector<std::string> out;
  for (const FakeCall& c : calls_) {
    if (c.op != "TickCount" && c.op != "GetSystemTime") out.push_back(c.op);
  }
  return out;
}

FakeDevice* FakePlatform::DeviceOf(Handle h) {
  auto it = handles_.find(h);
  if (it == handles_.end() || it->second.is_file || it->second.is_control) return nullptr;
  return &devices_[it->second.device];
}

const Bytes* FakePlatform::FileOf(Handle h) {
  auto it = handles_.find(h);
  if (it == handles_.end() || !it->second.is_file) return nullptr;
  auto f = files_.find(it->second.device);
  return f == files_.end() ? nullptr : &f->second;
}

FakeCall& FakePlatform::Record(const std::string& op, Handle h) {
  FakeCall c;
  c.op = op;
  auto it = handles_.find(h);
  if (it != handles_.end()) c.device = it->second.device;
  calls_.push_back(std::move(c));
  return calls_.back();
}

Handle FakePlatform::Open(const char* name, platform::OpenKind kind) {
  FakeCall& c = Record("Open", kNoHandle);
  c.device = name;
  c.a = static_cast<int>(kind);
  auto it = devices_.find(name);
  if (it == devices_.end() || !it->second.can_open || it->second.is_open) {
    last_error = 2;
    return kNoHandle;
  }
  it->second.is_open = true;
  ++it->second.open_count;
  Handle h = next_handle_++;
  handles_[h] = OpenHandle{name, false};
  return h;
}

bool FakePlatform::Close(Handle h) {
  Record("Close", h);
  auto it = handles_.find(h);
  if (it == handles_.end()) {
    last_error = 6;
    return false;
  }
  if (it->second.is_control) {
    FakeControlDevice& d = control_devices_[it->second.device];
    d.is_open = false;
    ++d.close_count;
  } else if (!it->second.is_file) {
    FakeDevice& d = devices_[it->second.device];
    d.is_open = false;
    ++d.close_count;
  }
  handles_.erase(it);
  return true;
}

std::uint32_t FakePlatform::Write(Handle h, const std::uint8_t* data, std::uint32_t count) {
  FakeCall& c = Record("Write", h);
  c.a = count;
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr || d->write_fails) {
    last_error = 6;
    return 0;
  }
  Bytes bytes(data, data + count);
  c.bytes = bytes;
  d->received.insert(d->received.end(), bytes.begin(), bytes.end());
  d->writes.push_back(bytes);
  if (d->on_write) d->on_write(*d, bytes);
  return count;
}

bool FakePlatform::Flush(Handle h) {
  Record("Flush", h);
  return DeviceOf(h) != nullptr;
}

std::uint32_t FakePlatform::Read(Handle h, std::uint8_t* buffer, std::uint32_t count) {
  FakeCall& c = Record("Read", h);
  c.a = count;
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr) {
    last_error = 6;
    return 0;
  }
  if (d->on_read) d->on_read(*d);
  std::uint32_t n = 0;
  while (n < count && !d->input.empty()) {
    buffer[n++] = d->input.front();
    d->input.pop_front();
  }
  return n;
}

bool FakePlatform::GetLineSettings(Handle h, platform::LineSettings* settings) {
  Record("GetLineSettings", h);
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr || d->get_settings_fails) return false;
  *settings = d->settings;
  return true;
}

bool FakePlatform::SetLineSettings(Handle h, const platform::LineSettings& settings) {
  FakeCall& c = Record("SetLineSettings", h);
  c.settings = settings;
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr) return false;
  d->settings = settings;
  return true;
}

bool FakePlatform::SetReadsImmediate(Handle h) {
  Record("SetReadsImmediate", h);
  return DeviceOf(h) != nullptr;
}

bool FakePlatform::SetQueueSizes(Handle h, std::uint32_t in_size, std::uint32_t out_size) {
  FakeCall& c = Record("SetQueueSizes", h);
  c.a = in_size;
  c.b = out_size;
  return DeviceOf(h) != nullptr;
}

bool FakePlatform::Purge(Handle h, std::uint32_t flag) {
  FakeCall& c = Record("Purge", h);
  c.a = flag;
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr) return false;
  if (flag & platform::kPurgeRxClear) d->input.clear();
  return true;
}

bool FakePlatform::GetLineStatus(Handle h, platform::LineStatus* status) {
  Record("GetLineStatus", h);
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr || d->line_status_fails) return false;
  *status = d->line_status;
  return true;
}

bool FakePlatform::GetModemLines(Handle h, std::uint32_t* lines) {
  Record("GetModemLines", h);
  FakeDevice* d = DeviceOf(h);
  if (d == nullptr || d->modem_fails) return false;
  if (d->on_modem_read) d->on_modem_read(*d);
  *lines = d->modem_lines;
  return true;
}

int FakePlatform::LineFunction(Handle h, int code) {
  FakeCall& c = Record("LineFunction", h);
  c.a = code;
  return DeviceOf(h) != nullptr ? line_function_result : 0;
}

Handle FakePlatform::OpenFile(const char* path) {
  FakeCall& c = Record("OpenFile", kNoHandle);
  c.device = path;
  if (files_.count(path) == 0) {
    last_error = 2;
    return kNoHandle;
  }
  Handle h = next_handle_++;
  handles_[h] = OpenHandle{path, true};
  return h;
}

bool FakePlatform::FileSize(Handle h, std::uint64_t* size) {
  Record("FileSize", h);
  const Bytes* f = FileOf(h);
  if (f == nullptr) return false;
  *size = f->size();
  return true;
}

std::uint32_t FakePlatform::ReadAt(Handle h, std::uint64_t offset, std::uint8_t* buffer,
                                   std::uint32_t count) {
  FakeCall& c = Record("ReadAt", h);
  c.a = static_cast<std::int64_t>(offset);
  c.b = count;
  const Bytes* f = FileOf(h);
  if (f == nullptr || offset >= f->size()) return 0;
  const std::uint32_t n =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count, f->size() - offset));
  std::copy_n(f->begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
  return n;
}

std::uint32_t FakePlatform::TickCount() {
  if (record_clock_reads) Record("TickCount", kNoHandle).a = tick;
  const std::uint32_t now = tick;
  tick += tick_step;
  return now;
}

platform::SystemTime FakePlatform::GetSystemTime() {
  if (record_clock_reads) Record("GetSystemTime", kNoHandle).a = static_cast<std::int64_t>(time_ms);
  const std::uint64_t now = time_ms;
  time_ms += time_step_ms;
  platform::SystemTime t;
  t.year = 2026;
  t.month = 1;
  t.day = static_cast<std::uint16_t>(1 + now / 86400000);
  t.hour = static_cast<std::uint16_t>(now / 3600000 % 24);
  t.minute = static_cast<std::uint16_t>(now / 60000 % 60);
  t.second = static_cast<std::uint16_t>(now / 1000 % 60);
  t.millisecond = static_cast<std::uint16_t>(now % 1000);
  return t;
}

bool FakePlatform::GetVersion(platform::VersionRecord* record) {
  Record("GetVersion", kNoHandle).a = record->size;
  if (version_fails) return false;
  record->major = 6;
  record->minor = 1;
  record->build = 7601;
  record->platform_id = platform_id;
  std::fill(std::begin(record->service_pack), std::end(record->service_pack), '\0');
  version_text.copy(record->service_pack, sizeof record->service_pack - 1);
  return true;
}

std::uint8_t FakePlatform::ParallelStatus(int printer) {
  FakeCall& c = Record("ParallelStatus", kNoHandle);
  c.a = printer;
  if (printer < 0 || printer > 3) return 0;
  if (!lpt_script[printer].empty()) {
    std::uint8_t s = lpt_script[printer].front();
    lpt_script[printer].pop_front();
    return s;
  }
  return lpt_status[printer];
}

std::uint8_t FakePlatform::ParallelPrint(int printer, std::uint8_t character) {
  FakeCall& c = Record("ParallelPrint", kNoHandle);
  c.a = printer;
  c.b = character;
  if (printer < 0 || printer > 3) return 0;
  lpt_printed[printer].push_back(character);
  return lpt_status[printer];
}

// --- drawing -------------------------------------------------------------------------------

Handle FakePlatform::NewObject(FakeDrawObject object) {
  const Handle h = next_handle_++;
  objects_[h] = std::move(object);
  return h;
}

FakeDrawObject* FakePlatform::Object(Handle h) {
  auto it = objects_.find(h);
  return it == objects_.end() || it->second.deleted ? nullptr : &it->second;
}

FakeDrawObject* FakePlatform::Context(Handle h) {
  FakeDrawObject* o = Object(h);
  if (o == nullptr) return nullptr;
  if (o->kind != FakeDrawObject::kScreenContext && o->kind != FakeDrawObject::kMemoryContext)
    return nullptr;
  return o;
}

std::vector<Handle> FakePlatform::LiveObjects() const {
  std::vector<Handle> out;
  for (const auto& [h, o] : objects_) {
    if (!o.stock && !o.deleted) out.push_back(h);
  }
  return out;
}

Handle FakePlatform::GetScreenContext() {
  FakeCall& c = Record("GetScreenContext", kNoHandle);
  if (!has_screen) return kNoHandle;
  if (screen.size() != static_cast<std::size_t>(screen_width) * screen_height)
    screen.assign(static_cast<std::size_t>(screen_width) * screen_height, platform::kWhite);
  FakeDrawObject context;
  context.kind = FakeDrawObject::kScreenContext;
  context.font = stock_font_;
  c.result = NewObject(context);
  return c.result;
}

bool FakePlatform::ReleaseScreenContext(Handle context) {
  FakeCall& c = Record("ReleaseScreenContext", kNoHandle);
  c.a = context;
  FakeDrawObject* o = Context(context);
  if (o == nullptr || o->kind != FakeDrawObject::kScreenContext) return false;
  o->deleted = true;
  return true;
}

Handle FakePlatform::CreateMemoryContext(Handle compatible) {
  FakeCall& c = Record("CreateMemoryContext", kNoHandle);
  c.a = compatible;
  FakeDrawObject context;
  context.kind = FakeDrawObject::kMemoryContext;
  context.font = stock_font_;
  context.bitmap = stock_bitmap_;
  c.result = NewObject(context);
  return c.result;
}

bool FakePlatform::DeleteContext(Handle context) {
  FakeCall& c = Record("DeleteContext", kNoHandle);
  c.a = context;
  FakeDrawObject* o = Context(context);
  if (o == nullptr || o->kind != FakeDrawObject::kMemoryContext) return false;
  if (FakeDrawObject* b = Object(o->bitmap)) b->selected_in = kNoHandle;
  o->deleted = true;
  return true;
}

Handle FakePlatform::CreateFont(const platform::FontRequest& request) {
  FakeCall& c = Record("CreateFont", kNoHandle);
  c.font = request;
  c.text = request.face != nullptr ? request.face : "";
  c.font.face = "";
  FakeDrawObject font;
  font.kind = FakeDrawObject::kFont;
  font.height = request.height;
  font.width = request.width;
  font.weight = request.weight;
  font.charset = request.charset;
  font.face = c.text;
  c.result = NewObject(font);
  return c.result;
}

Handle FakePlatform::CreateBitmap(Handle context, int width, int height) {
  FakeCall& c = Record("CreateBitmap", kNoHandle);
  c.a = width;
  c.b = height;
  if (Context(context) == nullptr || width <= 0 || height <= 0) return kNoHandle;
  FakeDrawObject bitmap;
  bitmap.kind = FakeDrawObject::kBitmap;
  bitmap.bitmap_width = width;
  bitmap.bitmap_height = height;
  bitmap.pixels.assign(static_cast<std::size_t>(width) * height, 0);
  c.result = NewObject(bitmap);
  return c.result;
}

Handle FakePlatform::CreateRectRegion(const platform::Rect& rect) {
  FakeCall& c = Record("CreateRectRegion", kNoHandle);
  c.rect = rect;
  FakeDrawObject region;
  region.kind = FakeDrawObject::kRegion;
  region.rect = rect;
  c.result = NewObject(region);
  return c.result;
}

Handle FakePlatform::SelectObject(Handle context, Handle object) {
  FakeCall& c = Record("SelectObject", kNoHandle);
  c.a = context;
  c.b = object;
  FakeDrawObject* ctx = Context(context);
  FakeDrawObject* o = Object(object);
  if (ctx == nullptr || o == nullptr) return kNoHandle;
  if (o->kind == FakeDrawObject::kFont) {
    c.result = ctx->font;
    ctx->font = object;
  } else if (o->kind == FakeDrawObject::kBitmap) {
    if (ctx->kind != FakeDrawObject::kMemoryContext) return kNoHandle;
    if (o->selected_in != kNoHandle && o->selected_in != context) return kNoHandle;
    if (FakeDrawObject* old = Object(ctx->bitmap)) old->selected_in = kNoHandle;
    c.result = ctx->bitmap;
    ctx->bitmap = object;
    if (!o->stock) o->selected_in = context;
  }
  return c.result;
}

bool FakePlatform::SelectClipRegion(Handle context, Handle region) {
  FakeCall& c = Record("SelectClipRegion", kNoHandle);
  c.a = context;
  c.b = region;
  FakeDrawObject* ctx = Context(context);
  FakeDrawObject* r = Object(region);
  if (ctx == nullptr || r == nullptr || r->kind != FakeDrawObject::kRegion) return false;
  ctx->clipped = true;
  ctx->clip = r->rect;
  return true;
}

bool FakePlatform::DeleteObject(Handle object) {
  FakeCall& c = Record("DeleteObject", kNoHandle);
  c.a = object;
  FakeDrawObject* o = Object(object);
  if (o == nullptr) return false;
  if (o->stock) return true;
  if (o->selected_in != kNoHandle) return false;
  if (o->kind == FakeDrawObject::kFont) {
    for (const auto& [h, other] : objects_) {
      if (!other.deleted && other.font == object &&
          (other.kind == FakeDrawObject::kScreenContext ||
           other.kind == FakeDrawObject::kMemoryContext))
        return false;
    }
  }
  o->deleted = true;
  o->pixels.clear();
  return true;
}

platform::Colour FakePlatform::SetTextColour(Handle context, platform::Colour colour) {
  FakeCall& c = Record("SetTextColour", kNoHandle);
  c.a = context;
  c.b = colour;
  FakeDrawObject* ctx = Context(context);
  return ctx == nullptr ? platform::kInvalidColour : std::exchange(ctx->text_colour, colour);
}

platform::Colour FakePlatform::SetBackgroundColour(Handle context, platform::Colour colour) {
  FakeCall& c = Record("SetBackgroundColour", kNoHandle);
  c.a = context;
  c.b = colour;
  FakeDrawObject* ctx = Context(context);
  return ctx == nullptr ? platform::kInvalidColour : std::exchange(ctx->background, colour);
}

void FakePlatform::CellMetrics(const FakeDrawObject* context, int* advance, int* cell) {
  const FakeDrawObject* font = Object(context->font);
  const int height = font != nullptr ? font->height : 16;
  const int width = font != nullptr ? font->width : 0;
  *cell = height > 0 ? height : height < 0 ? -height : 16;
  *advance = width != 0 ? (width < 0 ? -width : width) : *cell / 2;
}

void FakePlatform::Plot(FakeDrawObject& context, int x, int y, platform::Colour colour) {
  if (context.clipped && (x < context.clip.left || x >= context.clip.right ||
                          y < context.clip.top || y >= context.clip.bottom))
    return;
  if (context.kind == FakeDrawObject::kScreenContext) {
    if (x < 0 || y < 0 || x >= screen_width || y >= screen_height) return;
    screen[static_cast<std::size_t>(y) * screen_width + x] = colour;
    return;
  }
  FakeDrawObject* b = Object(context.bitmap);
  if (b == nullptr || x < 0 || y < 0 || x >= b->bitmap_width || y >= b->bitmap_height) return;
  // A monochrome bitmap keeps white for the white colour and black for every other one.
  b->pixels[static_cast<std::size_t>(y) * b->bitmap_width + x] = colour == platform::kWhite;
}

bool FakePlatform::DrawText(Handle context, int x, int y, const char* text, int length) {
  FakeCall& c = Record("DrawText", kNoHandle);
  c.a = x;
  c.b = y;
  c.text.assign(text != nullptr ? text : "",
                text != nullptr ? static_cast<std::size_t>(length) : 0);
  FakeDrawObject* ctx = Context(context);
  if (ctx == nullptr || !draw_text_result) return false;
  int advance = 0, cell = 0;
  CellMetrics(ctx, &advance, &cell);
  for (std::size_t i = 0; i < c.text.size(); ++i) {
    const int left = x + static_cast<int>(i) * advance;
    for (int gy = 0; gy < cell + overhang_rows; ++gy) {
      for (int gx = 0; gx < advance; ++gx) {
        const bool glyph = ink(c.text[i], gx, gy);
        if (gy >= cell && !glyph) continue;  // below the cell only the glyph itself is drawn
        Plot(*ctx, left + gx, y + gy, glyph ? ctx->text_colour : ctx->background);
      }
    }
  }
  return true;
}

bool FakePlatform::MeasureText(Handle context, const char* text, int length, int* cx, int* cy) {
  FakeCall& c = Record("MeasureText", kNoHandle);
  c.text.assign(text != nullptr ? text : "",
                text != nullptr ? static_cast<std::size_t>(length) : 0);
  FakeDrawObject* ctx = Context(context);
  if (ctx == nullptr || measure_fails) return false;
  int advance = 0, cell = 0;
  CellMetrics(ctx, &advance, &cell);
  *cx = advance * length;
  *cy = cell;
  return true;
}

int FakePlatform::BitmapPixel(Handle context, int x, int y) {
  FakeDrawObject* ctx = Context(context);
  if (ctx == nullptr || ctx->kind != FakeDrawObject::kMemoryContext) return -1;
  FakeDrawObject* b = Object(ctx->bitmap);
  if (b == nullptr || x < 0 || y < 0 || x >= b->bitmap_width || y >= b->bitmap_height) return -1;
  return b->pixels[static_cast<std::size_t>(y) * b->bitmap_width + x];
}

platform::Colour FakePlatform::GetPixel(Handle context, int x, int y) {
  ++pixel_reads;
  FakeDrawObject* ctx = Context(context);
  if (ctx == nullptr) return platform::kInvalidColour;
  if (ctx->clipped &&
      (x < ctx->clip.left || x >= ctx->clip.right || y < ctx->clip.top || y >= ctx->clip.bottom))
    return platform::kInvalidColour;
  if (ctx->kind == FakeDrawObject::kScreenContext) {
    if (x < 0 || y < 0 || x >= screen_width || y >= screen_height) return platform::kInvalidColour;
    return screen[static_cast<std::size_t>(y) * screen_width + x];
  }
  const int p = BitmapPixel(context, x, y);
  if (p < 0) {
    ++pixel_reads_outside_bitmap;
    return platform::kInvalidColour;
  }
  return p != 0 ? platform::kWhite : platform::kBlack;
}

bool FakePlatform::DrawEdge(Handle context, const platform::Rect& rect, int edge, int sides) {
  FakeCall& c = Record("DrawEdge", kNoHandle);
  c.a = edge;
  c.b = sides;
  c.rect = rect;
  return Context(context) != nullptr;
}

int FakePlatform::ScreenWidth() {
  Record("ScreenWidth", kNoHandle);
  return has_screen ? screen_width : 0;
}

int FakePlatform::ScreenHeight() {
  Record("ScreenHeight", kNoHandle);
  return has_screen ? screen_height : 0;
}

bool FakePlatform::GetCursorPosition(int* x, int* y) {
  Record("GetCursorPosition", kNoHandle);
  if (!has_screen || !cursor_readable) return false;
  *x = cursor_x;
  *y = cursor_y;
  return true;
}

Handle FakePlatform::OpenControlDevice(const char* name) {
  FakeCall& c = Record("OpenControlDevice", kNoHandle);
  c.device = name;
  auto it = control_devices_.find(name);
  if (it == control_devices_.end() || !it->second.can_open) {
    last_error = 2;
    return kNoHandle;
  }
  it->second.is_open = true;
  ++it->second.open_count;
  Handle h = next_handle_++;
  OpenHandle entry{name, false};
  entry.is_control = true;
  handles_[h] = entry;
  return h;
}

bool FakePlatform::DeviceControl(Handle h, std::uint32_t code, const void* in,
                                 std::uint32_t in_size, void* out, std::uint32_t out_size,
                                 std::uint32_t* returned) {
  FakeCall& c = Record("DeviceControl", h);
  c.a = code;
  c.b = in_size;
  auto it = handles_.find(h);
  if (it == handles_.end() || !it->second.is_control) {
    last_error = 6;
    return false;
  }
  FakeControlDevice& d = control_devices_[it->second.device];
  const auto* input = static_cast<const std::uint8_t*>(in);
  d.requests.push_back({code, Bytes(input, input + in_size), out_size});
  if (d.gone || d.refuses || d.fails_with != 0) {
    last_error = d.gone ? kFakeGoneError : d.refuses ? kFakeRefusedError : d.fails_with;
    return false;
  }
  const std::uint32_t n =
      std::min<std::uint32_t>(out_size, static_cast<std::uint32_t>(d.reply.size()));
  std::copy_n(d.reply.begin(), n, static_cast<std::uint8_t*>(out));
  if (returned != nullptr) *returned = n;
  return true;
}

}  // namespace kq::test
