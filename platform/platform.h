// The one interface between the library and the operating system.
//
// Everything the library asks of the host goes through `Platform`: device and file handles, serial
// line settings, clocks, the version record, the parallel printer service, the font engine with
// its drawing surfaces and the screen. The POSIX backend
// (platform/posix) is the default; tests install a recording fake with virtual clocks through
// `SetPlatform`. Each operation says what its callers rely on; nothing else of its behaviour is
// part of the contract.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::platform {

// An open device or file. 0 means "none": a failed open returns 0, and a port slot holding 0 is
// empty. Operations given 0 or a handle that is not open fail.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = 0;

// How a device is opened. Serial and parallel names are the port names "COM1".."COM9" and
// "LPT1".."LPT4", which the backend maps to its devices; a path is used as it stands.
enum class OpenKind { kSerial, kParallel, kPath };

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : std::uint8_t { kOne, kOneAndHalf, kTwo };

// Line control values of the settings record: disable drops the line, enable holds it on while
// the port is open, handshake lets the driver drive it (RTS: also toggle).
inline constexpr std::uint8_t kLineDisable = 0;
inline constexpr std::uint8_t kLineEnable = 1;
inline constexpr std::uint8_t kLineHandshake = 2;
inline constexpr std::uint8_t kLineToggle = 3;

// The serial line settings record. Only the fields below are modelled; a backend keeps whatever
// else its device needs (for example its own termios flags) unchanged between get and set.
struct LineSettings {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  bool cts_out_flow = false;  // output waits for CTS
  bool dsr_out_flow = false;  // output waits for DSR
  bool xon_xoff_out = false;  // output stops on XOFF received
  bool xon_xoff_in = false;   // XOFF sent when the input queue fills
  std::uint8_t dtr_control = kLineEnable;
  std::uint8_t rts_control = kLineEnable;

  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Parses a line settings string into `settings`, changing only the fields the string names.
// Accepts "9600,N,8,1" (baud, parity N/E/O/M/S, data bits 5..8, stop bits 1/1.5/2, an optional x
// for XON/XOFF or p for hardware handshake) and the keyword form "baud=9600 parity=N data=8
// stop=1 [xon=on|off] [octs=on|off] [odsr=on|off] [dtr=on|off|hs] [rts=on|off|hs|tg]"; any baud
// rate from 1 up is taken. Returns false and leaves `settings` untouched when the string cannot
// be used. Pure: shared by every backend.
bool ParseLineSettings(const char* text, LineSettings* settings);

// The communication status record of a serial port: hold flags and queue fill.
struct LineStatus {
  std::uint32_t flags = 0;  // bit 0 CTS hold, 1 DSR hold, 2 carrier hold, 3 XOFF hold,
                            // 4 XOFF sent, 5 EOF received, 6 character queued; 7..31 reserved
  std::uint32_t in_queue = 0;
  std::uint32_t out_queue = 0;
};

// Modem input line bits reported by `ModemLines`.
inline constexpr std::uint32_t kModemCts = 0x10;
inline constexpr std::uint32_t kModemDsr = 0x20;
inline constexpr std::uint32_t kModemRing = 0x40;
inline constexpr std::uint32_t kModemCarrier = 0x80;

// Line functions performed by `LineFunction`, numbered as the application passes them.
enum LineFunctionCode : int {
  kSetXoff = 1,  // act as if XOFF had been received
  kSetXon = 2,   // act as if XON had been received
  kSetRts = 3,
  kClearRts = 4,
  kSetDtr = 5,
  kClearDtr = 6,
  kResetDevice = 7,
  kSetBreak = 8,
  kClearBreak = 9,
};

// Purge flags, applied one per `Purge` call.
inline constexpr std::uint32_t kPurgeTxAbort = 1;
inline constexpr std::uint32_t kPurgeRxAbort = 2;
inline constexpr std::uint32_t kPurgeTxClear = 4;
inline constexpr std::uint32_t kPurgeRxClear = 8;

// Broken-down UTC time.
struct SystemTime {
  std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0;
  std::uint16_t hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The host version record, laid out as applications read it: 148 bytes.
struct VersionRecord {
  std::uint32_t size = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platform_id = 0;  // 2: the NT family; anything else is treated as the 9x family
  char service_pack[128] = {};
};
static_assert(sizeof(VersionRecord) == 148);
inline constexpr std::uint32_t kPlatformNt = 2;

// --- drawing types --------------------------------------------------------------------------
// Drawing handles name device contexts (something to draw on: the whole screen, or a memory
// context holding a bitmap) and the objects selected into them (fonts, bitmaps, clip regions).
// They are `Handle` values; 0 means none, and a failed creation returns 0.

// Colour values laid out as 0xBBGGRR: red in bits 0..7, green 8..15, blue 16..23.
using Colour = std::uint32_t;
inline constexpr Colour kInvalidColour = 0xFFFFFFFF;  // what a failed pixel read returns
inline constexpr Colour kBlack = 0x000000;
inline constexpr Colour kWhite = 0xFFFFFF;

// What a font is made from. Every other property of the font (escapement, orientation, italic,
// underline, strike-out, precision, quality, pitch and family) is the engine's default.
struct FontRequest {
  int height = 0;   // > 0: cell height (ascent + descent) in pixels; < 0: em height; 0: default
  int width = 0;    // average character width in pixels; 0: the face's own proportions
  int weight = 0;   // 100..1000 (400 regular, 700 bold); 0: the engine's default, regular
  int charset = 1;  // 1: the host's default code page
  const char* face = "";  // face name, matched by the host; unknown or empty: best match
};

// A rectangle of pixels; right and bottom are exclusive.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Edge types and sides for `DrawEdge`, numbered as the host's edge drawing knows them.
inline constexpr int kEdgeRaisedOuter = 0x1;
inline constexpr int kEdgeSunkenOuter = 0x2;
inline constexpr int kEdgeRaisedInner = 0x4;
inline constexpr int kEdgeSunkenInner = 0x8;
inline constexpr int kEdgeRaised = kEdgeRaisedOuter | kEdgeRaisedInner;  // 5
inline constexpr int kEdgeAllSides = 0x0F;

class Platform {
 public:
  virtual ~Platform() = default;

  // --- devices ---------------------------------------------------------------------------
  // Opens a device for reading and writing, exclusively. Serial ports come up in raw mode
  // without waiting for carrier. Returns kNoHandle on failure.
  virtual Handle Open(const char* name, OpenKind kind) = 0;
  // Returns true when the handle was open and is now closed.
  virtual bool Close(Handle h) = 0;
  // Writes `count` bytes in one call; returns how many were written (0 on failure). Never
  // blocks for ever on a device whose other side has gone.
  virtual std::uint32_t Write(Handle h, const std::uint8_t* data, std::uint32_t count) = 0;
  // Returns once the written bytes have left the output queue.
  virtual bool Flush(Handle h) = 0;
  // Reads up to `count` bytes in one call; returns how many were read (0 on failure). On a
  // serial port after `SetReadsImmediate` it returns at once with what has arrived.
  virtual std::uint32_t Read(Handle h, std::uint8_t* buffer, std::uint32_t count) = 0;

  // --- serial lines -----------------------------------------------------------------------
  virtual bool GetLineSettings(Handle h, LineSettings* settings) = 0;
  // Builds a settings record from a settings string on top of `settings` (the parser above
  // unless a backend knows better); false when the string cannot be used.
  virtual bool BuildLineSettings(const char* text, LineSettings* settings) {
    return ParseLineSettings(text, settings);
  }
  virtual bool SetLineSettings(Handle h, const LineSettings& settings) = 0;
  // Makes later reads return at once with what has arrived, none when nothing has.
  virtual bool SetReadsImmediate(Handle h) = 0;
  virtual bool SetQueueSizes(Handle h, std::uint32_t in_size, std::uint32_t out_size) = 0;
  // Applies one purge flag (kPurge...); non-zero-result semantics: true on success.
  virtual bool Purge(Handle h, std::uint32_t flag) = 0;
  // Reads and clears the port's error state; fills the status record.
  virtual bool GetLineStatus(Handle h, LineStatus* status) = 0;
  // Reads the modem input lines as kModem... bits.
  virtual bool GetModemLines(Handle h, std::uint32_t* lines) = 0;
  // Performs a line function; returns non-zero on success, 0 on failure.
  virtual int LineFunction(Handle h, int code) = 0;

  // --- files ------------------------------------------------------------------------------
  // Opens an existing regular file for reading, never waiting; anything else (a directory, a
  // FIFO, a device) fails. kNoHandle on failure. Closed with `Close`.
  virtual Handle OpenFile(const char* path) = 0;
  virtual bool FileSize(Handle h, std::uint64_t* size) = 0;
  // Reads up to `count` bytes at `offset`; returns how many were read.
  virtual std::uint32_t ReadAt(Handle h, std::uint64_t offset, std::uint8_t* buffer,
                               std::uint32_t count) = 0;

  // --- clocks -----------------------------------------------------------------------------
  // Milliseconds since some fixed moment, 32 bits, wrapping.
  virtual std::uint32_t TickCount() = 0;
  virtual SystemTime GetSystemTime() = 0;

  // --- host -------------------------------------------------------------------------------
  // Fills the record (its size field is set by the caller); true on success.
  virtual bool GetVersion(VersionRecord* record) = 0;
  // The error code of the last failed operation.
  virtual std::uint32_t LastError() = 0;

  // --- parallel printer service -------------------------------------------------------------
  // The printer status byte of printer 0..3 (LPT1..LPT4) as the PC BIOS reports it: 0x80 not
  // busy, 0x40 acknowledge, 0x20 paper out, 0x10 selected, 0x08 I/O error, 0x01 time-out. A
  // ready printer reports 0x90.
  virtual std::uint8_t ParallelStatus(int printer) = 0;
  // Prints one character on printer 0..3 and reports the status byte afterwards.
  virtual std::uint8_t ParallelPrint(int printer, std::uint8_t character) = 0;

  // --- drawing: contexts ----------------------------------------------------------------------
  // The device context of the whole screen, drawing over whatever windows are there in screen
  // coordinates. It starts with the default font, black text on an opaque white background and
  // no clip region. kNoHandle where the host has no screen. Given back with
  // `ReleaseScreenContext`, which also drops whatever connection to the screen it held.
  virtual Handle GetScreenContext() = 0;
  virtual bool ReleaseScreenContext(Handle context) = 0;
  // A new memory context compatible with `compatible` (a screen context, or kNoHandle: works on
  // a host with no screen at all). It holds the stock font and a stock 1 x 1 monochrome bitmap,
  // so that a bitmap made compatible with it is monochrome; black text on opaque white.
  virtual Handle CreateMemoryContext(Handle compatible) = 0;
  // Deletes a memory context. The objects selected into it are not deleted with it.
  virtual bool DeleteContext(Handle context) = 0;

  // --- drawing: objects -----------------------------------------------------------------------
  virtual Handle CreateFont(const FontRequest& request) = 0;
  // A bitmap of width x height pixels in the format of `context` (monochrome for a memory
  // context that holds a monochrome bitmap), all pixels black.
  virtual Handle CreateBitmap(Handle context, int width, int height) = 0;
  virtual Handle CreateRectRegion(const Rect& rect) = 0;
  // Selects a font or a bitmap into a context and returns the object of its kind that it
  // displaces; kNoHandle on failure (nothing changes then). A bitmap can be selected into a
  // memory context only, and into one context at a time.
  virtual Handle SelectObject(Handle context, Handle object) = 0;
  // Limits drawing on the context to the region's shape, copied at this call: the region
  // object may be deleted afterwards without changing the clip.
  virtual bool SelectClipRegion(Handle context, Handle region) = 0;
  // Deletes a font, bitmap or region. Deleting a stock object does nothing and succeeds; an
  // object still selected into a context must not be deleted (the call fails).
  virtual bool DeleteObject(Handle object) = 0;

  // --- drawing: text and pixels ---------------------------------------------------------------
  // Both return the previous colour, kInvalidColour on failure.
  virtual Colour SetTextColour(Handle context, Colour colour) = 0;
  virtual Colour SetBackgroundColour(Handle context, Colour colour) = 0;
  // Draws `length` bytes of text, decoded from the host code page, with the top-left corner of
  // its cell at (x, y), in the context's font and text colour, the cells filled with the
  // background colour, glyphs unsmoothed, within the clip region. True when drawn.
  virtual bool DrawText(Handle context, int x, int y, const char* text, int length) = 0;
  // The extent of the text in the context's font: the sum of the advance widths and the font's
  // cell height; an empty text is 0 wide and one cell high. False when it cannot be measured.
  virtual bool MeasureText(Handle context, const char* text, int length, int* cx, int* cy) = 0;
  // The colour of one pixel, kInvalidColour outside the bitmap or the clip region or when it
  // cannot be read. On a monochrome bitmap every pixel is kBlack or kWhite.
  virtual Colour GetPixel(Handle context, int x, int y) = 0;
  // Reads a band of `rows` rows (1 to 8) of `count` pixels from (x, y), row by row, each pixel
  // as GetPixel reads it, and packs it by columns: out[i] gets the bit 0x80 >> k for every row k
  // where pixel (x + i, y + k) is kWhite or cannot be read (kInvalidColour), its other bits 0.
  // Returns the colour of the band's last pixel, (x + count - 1, y + rows - 1). A backend may do
  // it faster than pixel by pixel; the results must be the same.
  virtual Colour ReadWhiteBand(Handle context, int x, int y, int count, int rows,
                               std::uint8_t* out);
  // Draws a 3-D edge of type kEdge... on the sides (kEdgeAllSides) of the rectangle: raised
  // lines light on the top and left and dark on the bottom and right, sunken ones the other
  // way round; outer lines on the rectangle's border, inner lines one pixel inside. True when
  // drawn.
  virtual bool DrawEdge(Handle context, const Rect& rect, int edge, int sides) = 0;

  // --- screen ---------------------------------------------------------------------------------
  // The size of the primary screen in pixels; 0 where there is none.
  virtual int ScreenWidth() = 0;
  virtual int ScreenHeight() = 0;
  // The mouse cursor position in screen coordinates; false when it cannot be read.
  virtual bool GetCursorPosition(int* x, int* y) = 0;

  // --- driver control devices -------------------------------------------------------------
  // Opens the control device of a driver outside the library ("\\.\CSHDW0", the cash drawer)
  // with no read or write access, for device-control requests only: CreateFileA(name, 0, 0,
  // NULL, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, NULL) on Win32. kNoHandle on failure (the last
  // error tells why). Closed with `Close`.
  virtual Handle OpenControlDevice(const char* name) = 0;
  // Sends one device-control request: DeviceIoControl(h, code, in, in_size, out, out_size,
  // returned, NULL). True when the driver accepted it; `out` then holds its reply and
  // `*returned` (when not null) how many bytes it wrote. False when the request was refused or
  // could not be made; the last error tells why.
  virtual bool DeviceControl(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size,
                             void* out, std::uint32_t out_size, std::uint32_t* returned) = 0;
  // Whether `error`, the last error of a failed `DeviceControl`, means that the driver behind the
  // handle has gone (stopped or restarted) rather than refused the request: the handle is then
  // of no further use and a fresh open may reach the driver again.
  virtual bool DeviceGone(std::uint32_t error) = 0;
};

// The platform in use: the POSIX backend unless a test installed another one.
Platform& Get();
// Installs `p` (nullptr restores the default backend). Not exported; for tests and tools.
void SetPlatform(Platform* p);
// The default backend of this build.
Platform& DefaultPlatform();

}  // namespace kq::platform
