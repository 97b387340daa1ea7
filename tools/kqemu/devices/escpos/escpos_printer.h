// A generic ESC/POS receipt printer, 80 mm (576 dots, 48 columns of font A) or 58 mm (384 dots,
// 32 columns): the command set that POS software and receipt generators send to any such
// printer. Text is gathered into a line and printed at LF (or when the line is full), with its
// alignment, sizes, styles and rotation; images, barcodes and 2D symbols print at once. Commands
// it does not act on are skipped by their length, so that the bytes after them stay in step.
//
// The commands are rows of one table (commands.cpp); each group's handlers have a file:
// text.cpp (text and layout), code_tables.cpp, images.cpp, symbols.cpp, paper.cpp (paper and
// cuts), status.cpp (status and drawer). printer.cpp reads the stream.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/kqemu/devices/command_reader.h"
#include "tools/kqemu/devices/printer_base.h"
#include "tools/kqemu/render/barcode.h"
#include "tools/kqemu/render/canvas.h"

namespace kqemu::escpos {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kHt = 0x09, kLf = 0x0A, kFf = 0x0C, kCr = 0x0D, kDle = 0x10, kCan = 0x18,
                       kEsc = 0x1B, kFs = 0x1C, kGs = 0x1D;
constexpr std::uint8_t kEot = 0x04, kEnq = 0x05, kDc4 = 0x14;

// White paper beside the print area, left and right.
constexpr int kPaperMargin = 32;
// Default line spacing: the font A cell and 6 dots.
constexpr int kDefaultSpacing = 30;
// A command longer than this (a huge image) is read through and skipped, not kept.
constexpr std::size_t kMaxKept = 16u << 20;

struct FontShape {
  int width, height;
};
constexpr FontShape kFontA{12, 24};
constexpr FontShape kFontB{9, 17};

inline long Word(const Bytes& c, std::size_t i) { return c[i] | (c[i + 1] << 8); }

// "GS ( k" and the like: a command's kind, for the log.
std::string KindName(const Bytes& c);

// A character cell per font and code point, rendered once (render/cell_font).
const Canvas& CharCell(char32_t cp, bool font_b);
// The 90 and 180 degree turns of a picture.
Canvas TurnRight(const Canvas& in);
Canvas TurnAround(const Canvas& in);

// What the host has set: reset by ESC @.
struct Modes {
  bool font_b = false;
  bool bold = false;
  int underline = 0;  // dots
  bool reverse = false;
  int width = 1, height = 1;
  int spacing = 0;  // right-side character spacing, dots
  int line_spacing = kDefaultSpacing;
  int align = 0;  // 0 left, 1 centre, 2 right
  int left_margin = 0;
  int area_width = 65535;
  bool upside_down = false;
  bool rotated = false;
  int code_page = 0;
  int international = 0;
  bool kanji = false;
  std::vector<int> tabs;  // columns
  // Barcodes.
  int hri = 0;  // bit 0 above, bit 1 below
  bool hri_font_b = false;
  int bar_height = 162;
  int bar_module = 3;
  // QR code and PDF417.
  int qr_module = 3;
  char qr_level = 'L';
  int pdf_columns = 0, pdf_rows = 0, pdf_module = 3, pdf_row_height = 3, pdf_level = -1;
  bool pdf_truncated = false;
};

class EscposPrinter;
// A command's handler: `c` is the whole command, its first bytes to its last.
using Handler = void (EscposPrinter::*)(const Bytes& c);

// One row of the command table: the bytes it starts with, its fixed parameter bytes and what
// follows them (the length rule), the handler and what the command does.
struct Row {
  std::uint8_t prefix[3];
  std::uint8_t prefix_size;
  std::uint8_t params;
  Tail tail;
  Handler handler;
  const char* meaning;
};
const std::vector<Row>& CommandTable();

class EscposPrinter : public ReceiptPrinter {
 public:
  explicit EscposPrinter(const DeviceOptions& options);

  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               Bytes& reply) override;
  void NewConnection() override;
  void Tick(const Faults& faults, Bytes& reply) override;
  void WriteOutput(const std::string& dir, bool final) override;

  // ---- the handlers, by group (one file each) ---------------------------------------------

  // text.cpp: text and layout
  void Reset(const Bytes& c);
  void PrintMode(const Bytes& c);
  void TextStyle(const Bytes& c);
  void LineSpacing(const Bytes& c);
  void Layout(const Bytes& c);
  void Position(const Bytes& c);
  void TabStops(const Bytes& c);
  void LineControl(const Bytes& c);
  void KanjiMode(const Bytes& c);
  // code_tables.cpp
  void CodeTable(const Bytes& c);
  void International(const Bytes& c);
  // images.cpp
  void BitImage(const Bytes& c);
  void RasterImage(const Bytes& c);
  void GraphicsParenthesized(const Bytes& c);
  void GraphicsLong(const Bytes& c);
  // symbols.cpp
  void BarcodeSetting(const Bytes& c);
  void Barcode(const Bytes& c);
  void Symbol(const Bytes& c);
  void EscZ(const Bytes& c);
  // paper.cpp: paper and cuts
  void Feed(const Bytes& c);
  void CutPaper(const Bytes& c);
  // status.cpp: status and drawer
  void RealTimeRead(const Bytes& c);
  void DrawerPulse(const Bytes& c);
  void StatusQuery(const Bytes& c);
  void AutomaticStatusSetting(const Bytes& c);
  void PrinterIdQuery(const Bytes& c);
  // Read by its length and not acted on.
  void Skip(const Bytes& c);

 private:
  // A picture on the line; a character's is shared with the others of its style.
  struct Item {
    int x;
    std::shared_ptr<const Canvas> picture;
  };

  // printer.cpp: the stream
  bool RealTime(std::uint8_t byte, bool in_data);
  void Read(std::uint8_t byte, bool carried);
  void Text(std::uint8_t byte);
  void NotUnderstood(const Bytes& bytes);
  void SkipWhy(const std::string& why);
  void Skipped(const std::string& kind, std::uint64_t start, std::size_t size,
               const std::string& why);
  void ResetModes();

  // text.cpp
  FontShape Shape() const { return modes_.font_b ? kFontB : kFontA; }
  int AreaWidth() const;
  void Place(Canvas picture, int advance);
  void Place(std::shared_ptr<const Canvas> picture, int advance);
  // The picture of a character in the current modes, drawn once for each style.
  std::shared_ptr<const Canvas> StyledChar(std::uint8_t byte);
  void AddChar(std::uint8_t byte);
  void AddBox(int w, int h);
  void Tab();
  int LineHeight() const;
  void PrintLine(int feed);
  void PutBlock(const Canvas& picture, int shift, int feed);
  void PutAligned(const Canvas& picture);
  // code_tables.cpp
  char32_t CodePoint(std::uint8_t byte) const;
  // images.cpp
  void Raster(const Bytes& c, std::size_t offset, long width, long height, int sx, int sy);
  void Graphics(const Bytes& c, std::size_t at);
  // symbols.cpp
  Canvas HriLine(const std::string& text, int width) const;
  void PutGrid(const ModuleGrid& grid, int sx, int sy);
  void PrintQr();
  void PrintPdf417();
  // paper.cpp
  void Cut();
  // status.cpp
  void RealTimeCommand();
  bool Offline() const;
  std::uint8_t StatusByte(int n) const;
  std::uint8_t RollSensorByte() const;
  std::array<std::uint8_t, 4> AsbStatus() const;
  void AutomaticStatus(const Faults& faults, Bytes& reply);
  void Answer(std::initializer_list<std::uint8_t> bytes);
  void PrinterId(int n);

  const int width_;
  Modes modes_;
  // The characters drawn so far, by code point and style (see StyledChar).
  std::unordered_map<std::uint64_t, std::shared_ptr<const Canvas>> styled_;
  bool told_kanji_ = false;

  CommandReader reader_;
  std::uint64_t command_start_ = 0;  // of the command being handled
  std::size_t command_size_ = 0;
  std::uint64_t position_ = 0;
  Bytes realtime_;  // a real-time command being read
  bool realtime_in_data_ = false;
  std::uint64_t realtime_start_ = 0;
  std::set<std::string> skipped_kinds_;
  bool kanji_first_ = false;
  bool marked_ = false;  // bytes not understood came with the line being gathered

  std::vector<Item> line_;
  int line_x_ = 0;
  Bytes graphics_;
  std::string qr_data_, pdf_data_;

  int asb_mask_ = 0;
  bool asb_sent_ = false;
  std::array<std::uint8_t, 4> asb_last_{};
  Bytes* pending_reply_ = nullptr;
};

}  // namespace kqemu::escpos
