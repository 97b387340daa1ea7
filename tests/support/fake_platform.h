// A recording platform for unit tests: every call is logged with its arguments, devices and
// files are scripted in memory, and both clocks are virtual and advance a step at every reading,
// so busy waits and reply waits finish at once and always the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/bytes.h"

namespace kq::test {

struct FakeDevice {
  std::string name;      // "COM1", "LPT2" or a path
  bool can_open = true;  // false: Open fails
  bool get_settings_fails = false;
  bool line_status_fails = false;
  bool modem_fails = false;
  bool write_fails = false;          // writes report 0 bytes (and record nothing)
  platform::LineSettings settings;   // what GetLineSettings reports; SetLineSettings stores here
  platform::LineStatus line_status;  // reported by GetLineStatus
  std::uint32_t modem_lines = 0;     // reported by GetModemLines
  std::deque<std::uint8_t> input;    // bytes waiting to be read
  Bytes received;                    // every byte written, in order
  std::vector<Bytes> writes;         // the bytes of each write call (empty writes included)
  int open_count = 0;
  int close_count = 0;
  bool is_open = false;
  // Called after every successful write with the bytes written; may queue a reply in `input`.
  std::function<void(FakeDevice&, const Bytes&)> on_write;
  // Called before every read; may queue bytes (for example once a number of reads has passed).
  std::function<void(FakeDevice&)> on_read;
  // Called before every modem line reading; may change `modem_lines` (CTS coming and going).
  std::function<void(FakeDevice&)> on_modem_read;

  void Queue(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
};

// A driver's control device ("\\.\CSHDW0"): opened with OpenControlDevice, driven with
// DeviceControl.
struct FakeControlDevice {
  bool can_open = true;          // false: no driver behind the name (open fails with error 2)
  bool refuses = false;          // requests fail with kFakeRefusedError, the handle stays usable
  bool gone = false;             // the driver went away: requests fail with kFakeGoneError
  std::uint32_t fails_with = 0;  // non-zero: requests fail with this error
  Bytes reply;                   // copied to the start of the output buffer of an accepted request
  struct Request {
    std::uint32_t code = 0;
    Bytes input;
    std::uint32_t out_size = 0;
  };
  std::vector<Request> requests;  // every request made on an open handle, refused ones too
  int open_count = 0;
  int close_count = 0;
  bool is_open = false;
};
inline constexpr std::uint32_t kFakeRefusedError = 1;  // the driver does not take the request
inline constexpr std::uint32_t kFakeGoneError = 109;   // the connection to the driver broke

// One recorded platform call.
struct FakeCall {
  std::string op;                   // "Open", "Write", "SetLineSettings", "TickCount", ...
  std::string device;               // the device's name, empty where none applies
  Bytes bytes;                      // bytes written
  std::int64_t a = 0, b = 0;        // numeric arguments (count, flag, code, printer ...)
  platform::LineSettings settings;  // for SetLineSettings
  // Drawing calls: the context or object handles in a and b, the result, and what was passed.
  std::int64_t result = 0;
  std::string text;            // DrawText, MeasureText; the face of CreateFont
  platform::FontRequest font;  // CreateFont (face left empty: the face is in `text`)
  platform::Rect rect;         // CreateRectRegion, DrawEdge
};

// A drawing object or context of the fake.
struct FakeDrawObject {
  enum Kind { kFont, kBitmap, kRegion, kScreenContext, kMemoryContext } kind = kFont;
  bool stock = false;
  bool deleted = false;
  // Fonts
  int height = 0, width = 0, weight = 0, charset = 0;
  std::string face;
  // Bitmaps: 1 = white. Selected into at most one context.
  int bitmap_width = 0, bitmap_height = 0;
  std::vector<std::uint8_t> pixels;
  platform::Handle selected_in = platform::kNoHandle;
  // Regions
  platform::Rect rect;
  // Contexts
  platform::Handle font = platform::kNoHandle, bitmap = platform::kNoHandle;
  platform::Colour text_colour = platform::kBlack, background = platform::kWhite;
  bool clipped = false;
  platform::Rect clip;
};

class FakePlatform : public platform::Platform {
 public:
  FakePlatform();

  // Devices and files ----------------------------------------------------------------------
  FakeDevice& AddDevice(const std::string& name);
  FakeDevice& Device(const std::string& name);  // adds it when missing
  bool HasDevice(const std::string& name) const { return devices_.count(name) != 0; }
  void AddFile(const std::string& path, Bytes contents) { files_[path] = std::move(contents); }
  // A control device; added when missing.
  FakeControlDevice& ControlDevice(const std::string& name) { return control_devices_[name]; }

  // The calls whose op is `op`, optionally only for `device`.
  std::vector<FakeCall> CallsOf(const std::string& op, const std::string& device = "") const;
  int CountOf(const std::string& op, const std::string& device = "") const {
    return static_cast<int>(CallsOf(op, device).size());
  }
  // Every call recorded since the last ClearCalls, in order.
  const std::vector<FakeCall>& Calls() const { return calls_; }
  // The ops recorded, in order, leaving out the clock readings.
  std::vector<std::string> Ops() const;
  void ClearCalls() { calls_.clear(); }

  // Clocks: each TickCount reading moves the counter by tick_step, each GetSystemTime reading
  // moves the time by time_step_ms.
  std::uint32_t tick = 0;
  std::uint32_t tick_step = 1;
  std::uint64_t time_ms = 0;  // milliseconds since midnight UTC of day 1
  std::uint32_t time_step_ms = 1;
  bool record_clock_reads = false;

  // Host
  std::uint32_t platform_id = platform::kPlatformNt;
  std::string version_text;    // copied into the record's text, cut to fit
  bool version_fails = false;  // GetVersion reports failure and leaves the record alone
  std::uint32_t last_error = 0;
  // Parallel printers 0..3: each status query takes the next scripted byte, then `lpt_status`.
  std::deque<std::uint8_t> lpt_script[4];
  std::uint8_t lpt_status[4] = {0x90, 0x90, 0x90, 0x90};
  Bytes lpt_printed[4];

  // Platform --------------------------------------------------------------------------------
  platform::Handle Open(const char* name, platform::OpenKind kind) override;
  bool Close(platform::Handle h) override;
  std::uint32_t Write(platform::Handle h, const std::uint8_t* data, std::uint32_t count) override;
  bool Flush(platform::Handle h) override;
  std::uint32_t Read(platform::Handle h, std::uint8_t* buffer, std::uint32_t count) override;
  bool GetLineSettings(platform::Handle h, platform::LineSettings* settings) override;
  bool SetLineSettings(platform::Handle h, const platform::LineSettings& settings) override;
  bool SetReadsImmediate(platform::Handle h) override;
  bool SetQueueSizes(platform::Handle h, std::uint32_t in_size, std::uint32_t out_size) override;
  bool Purge(platform::Handle h, std::uint32_t flag) override;
  bool GetLineStatus(platform::Handle h, platform::LineStatus* status) override;
  bool GetModemLines(platform::Handle h, std::uint32_t* lines) override;
  int LineFunction(platform::Handle h, int code) override;
  platform::Handle OpenFile(const char* path) override;
  bool FileSize(platform::Handle h, std::uint64_t* size) override;
  std::uint32_t ReadAt(platform::Handle h, std::uint64_t offset, std::uint8_t* buffer,
                       std::uint32_t count) override;
  std::uint32_t TickCount() override;
  platform::SystemTime GetSystemTime() override;
  bool GetVersion(platform::VersionRecord* record) override;
  std::uint32_t LastError() override { return last_error; }
  std::uint8_t ParallelStatus(int printer) override;
  std::uint8_t ParallelPrint(int printer, std::uint8_t character) override;
  platform::Handle OpenControlDevice(const char* name) override;
  bool DeviceControl(platform::Handle h, std::uint32_t code, const void* in, std::uint32_t in_size,
                     void* out, std::uint32_t out_size, std::uint32_t* returned) override;
  bool DeviceGone(std::uint32_t error) override {
    return gone_rule != nullptr ? gone_rule(error) : error == kFakeGoneError;
  }
  // A backend's rule for the errors of a driver that has gone; nullptr: kFakeGoneError alone.
  bool (*gone_rule)(std::uint32_t error) = nullptr;

  platform::Handle GetScreenContext() override;
  bool ReleaseScreenContext(platform::Handle context) override;
  platform::Handle CreateMemoryContext(platform::Handle compatible) override;
  bool DeleteContext(platform::Handle context) override;
  platform::Handle CreateFont(const platform::FontRequest& request) override;
  platform::Handle CreateBitmap(platform::Handle context, int width, int height) override;
  platform::Handle CreateRectRegion(const platform::Rect& rect) override;
  platform::Handle SelectObject(platform::Handle context, platform::Handle object) override;
  bool SelectClipRegion(platform::Handle context, platform::Handle region) override;
  bool DeleteObject(platform::Handle object) override;
  platform::Colour SetTextColour(platform::Handle context, platform::Colour colour) override;
  platform::Colour SetBackgroundColour(platform::Handle context, platform::Colour colour) override;
  bool DrawText(platform::Handle context, int x, int y, const char* text, int length) override;
  bool MeasureText(platform::Handle context, const char* text, int length, int* cx,
                   int* cy) override;
  platform::Colour GetPixel(platform::Handle context, int x, int y) override;
  bool DrawEdge(platform::Handle context, const platform::Rect& rect, int edge, int sides) override;
  int ScreenWidth() override;
  int ScreenHeight() override;
  bool GetCursorPosition(int* x, int* y) override;

  // Result of LineFunction for a device (default 1, success).
  int line_function_result = 1;

  // Drawing ---------------------------------------------------------------------------------
  // The fake font engine: a font's cell is |height| pixels high (16 for 0) and every character
  // advances by its width (half the cell height for 0). `ink` says which pixels of a
  // character's cell are glyph pixels, (gx, gy) from the cell's top-left corner; by default '#'
  // is a solid box and every other character blank.
  std::function<bool(char c, int gx, int gy)> ink;
  // Rows below the cell that glyphs may also ink (a descender that overhangs its cell); `ink`
  // is asked for them with gy from the cell height up.
  int overhang_rows = 0;
  // The screen: absent when has_screen is false (GetScreenContext fails, sizes are 0).
  bool has_screen = true;
  int screen_width = 1024, screen_height = 768;
  std::vector<platform::Colour> screen;  // screen_width * screen_height pixels, white at first
  bool cursor_readable = true;
  int cursor_x = 0, cursor_y = 0;
  bool measure_fails = false;
  bool draw_text_result = true;
  // Pixel reads are counted, not recorded: a rendering reads thousands.
  int pixel_reads = 0;
  int pixel_reads_outside_bitmap = 0;  // reads off a memory context's bitmap

  // The object behind a handle (nullptr for none), and the objects and contexts created and not
  // yet deleted or released, stock objects left out.
  FakeDrawObject* Object(platform::Handle h);
  std::vector<platform::Handle> LiveObjects() const;
  // The pixel (x, y) of the bitmap selected into a memory context: 1 white, 0 black, -1 outside.
  int BitmapPixel(platform::Handle context, int x, int y);

 private:
  struct OpenHandle {
    std::string device;  // device name, or file path when is_file
    bool is_file = false;
    bool is_control = false;
  };
  FakeDevice* DeviceOf(platform::Handle h);
  const Bytes* FileOf(platform::Handle h);
  FakeCall& Record(const std::string& op, platform::Handle h);

  std::map<std::string, FakeDevice> devices_;
  std::map<std::string, Bytes> files_;
  std::map<std::string, FakeControlDevice> control_devices_;
  std::map<platform::Handle, OpenHandle> handles_;
  platform::Handle next_handle_ = 100;
  std::vector<FakeCall> calls_;
  std::map<platform::Handle, FakeDrawObject> objects_;
  platform::Handle stock_font_ = platform::kNoHandle;
  platform::Handle stock_bitmap_ = platform::kNoHandle;

  platform::Handle NewObject(FakeDrawObject object);
  FakeDrawObject* Context(platform::Handle h);
  void CellMetrics(const FakeDrawObject* context, int* advance, int* cell);
  void Plot(FakeDrawObject& context, int x, int y, platform::Colour colour);
};

}  // namespace kq::test
