// Symbols: GS H, GS f, GS h, GS w (the barcodes' text, height and module), GS k (barcodes),
// GS ( k (QR code and PDF417: settings, store, print) and ESC Z (a QR code in one command).
#include <algorithm>
#include <cstring>

#include "tools/kqemu/devices/escpos/escpos_printer.h"
#include "tools/kqemu/render/glyphs.h"

namespace kqemu::escpos {

// Settings sent ahead by GS H, f, h and w and by GS ( k gather in modes_, and the drawing methods
// read them when a symbol is printed. QR and PDF417 data comes in its own command, is held in
// qr_data_ or pdf_data_, and is drawn only when the print function arrives; GS k and ESC Z carry
// their data and draw at once. Each symbol is built on a canvas of its own and handed to
// PutAligned, which first prints the text waiting on the line. While Printing() is false, settings
// and data are still stored, but nothing is drawn.
void EscposPrinter::BarcodeSetting(const Bytes& c) {
  const int n = c[2];
  switch (c[1]) {
    case 'H':
      // The mask serves the binary value and the ASCII digit alike: '2' is 0x32, and 0x32 & 3 is
      // 2. Bit 0 puts the text above the bars, bit 1 below.
      modes_.hri = n & 3;
      return;
    case 'f':
      modes_.hri_font_b = n == 1 || n == '1';
      return;
    case 'h':
      modes_.bar_height = std::max(1, n);
      return;
    default:  // w
      // Out of range values are pulled in, not refused: 0 becomes 1 and 9 becomes 6.
      modes_.bar_module = std::clamp(n, 1, 6);
      return;
  }
}

// Human readable text under or over a symbol, centred on `width` dots.
Canvas EscposPrinter::HriLine(const std::string& text, int width) const {
  const FontShape shape = modes_.hri_font_b ? kFontB : kFontA;
  // Text wider than the symbol widens the canvas, so x starts at 0 or more and no character is cut
  // off; Barcode then centres the bars against it.
  Canvas line(std::max(width, static_cast<int>(text.size()) * shape.width), shape.height);
  int x = (line.width() - static_cast<int>(text.size()) * shape.width) / 2;
  for (char ch : text) {
    line.Blit(CharCell(static_cast<unsigned char>(ch), modes_.hri_font_b), x, 0);
    x += shape.width;
  }
  return line;
}

void EscposPrinter::Barcode(const Bytes& c) {
  const std::uint8_t type = c[2];
  // Types 0 to 6 have their data right behind the type byte; higher types put a length byte at
  // c[3], so the data starts at 4.
  const std::size_t from = type <= 6 ? 3 : 4;
  // Also keeps c[3] and the start of the data inside the command for the lines below.
  if (c.size() < from) return SkipWhy("barcode type " + std::to_string(type));
  std::string text(c.begin() + static_cast<long>(from), c.end());
  // In the form without a length byte the closing NUL is not part of the data.
  if (type <= 6 && !text.empty() && text.back() == '\0') text.pop_back();
  Symbology symbology;
  if (!SymbologyOf(type, symbology)) return SkipWhy("barcode type " + std::to_string(type));
  // A complete command holds 4 + c[3] bytes, so a length of 10 needs 14; a shorter one is reported
  // and not drawn.
  if (type > 6 && c.size() < from + c[3])
    return SkipWhy("CODE128 data selects no code set ({A, {B, {C): read as text");
  if (!Printing()) return NotPrinting();
  std::vector<bool> modules;
  std::string human;
  const int module = modes_.bar_module;
  Canvas bars;
  if (EncodeBarcode(symbology, text, modules, human)) {
    bars.Reset(static_cast<int>(modules.size()) * module, modes_.bar_height);
    for (std::size_t i = 0; i < modules.size(); ++i)
      if (modules[i]) bars.FillRect(static_cast<int>(i) * module, 0, module, modes_.bar_height);
  } else {
    // Data that cannot be encoded still leaves a mark on the paper: a box at most 24 font A
    // characters wide, with the raw data as its text.
    Note("barcode at byte " + std::to_string(command_start_) + " cannot be encoded: " + text);
    bars.Reset(std::min(AreaWidth(), 24 * kFontA.width), modes_.bar_height);
    DrawMarkedBox(bars, 0, 0, bars.width(), bars.height());
    human = text;
  }
  // With no modules the text goes below even when the setting asks for none, so the box shows what
  // was sent.
  const bool above = modes_.hri & 1, below = (modes_.hri & 2) || modules.empty();
  const Canvas over = HriLine(above ? human : "", bars.width());
  const Canvas under = HriLine(below ? human : "", bars.width());
  const int w = std::max({bars.width(), over.width(), under.width()});
  // HriLine returns a canvas of full font height even for empty text, so the height is added only
  // for a line that is shown.
  Canvas symbol(w, (above ? over.height() : 0) + bars.height() + (below ? under.height() : 0));
  int y = 0;
  if (above) {
    symbol.Blit(over, (w - over.width()) / 2, y);
    y += over.height();
  }
  symbol.Blit(bars, (w - bars.width()) / 2, y);
  y += bars.height();
  if (below) symbol.Blit(under, (w - under.width()) / 2, y);
  PutAligned(symbol);
}

// GS ( k pL pH cn fn ...: QR code (cn 49) and PDF417 (cn 48).
void EscposPrinter::Symbol(const Bytes& c) {
  if (c.size() < 7) return SkipWhy("");
  const int cn = c[5], fn = c[6];
  // Missing parameters read as 0, which the cases below then judge like a 0 that was sent.
  const int p = c.size() > 7 ? c[7] : 0;
  const int p2 = c.size() > 8 ? c[8] : 0;
  // A value out of range leaves the setting as it was.
  auto out_of_range = [this](const char* what, int value) {
    SkipWhy(std::string(what) + " " + std::to_string(value) + " out of range, the setting stays");
  };
  if (cn == 49) {
    switch (fn) {
      case 65:  // model
        // Nothing is stored here: 50 passes silently, other values are only reported.
        if (p == 49) SkipWhy("QR model 1 is printed as model 2");
        if (p != 49 && p != 50) SkipWhy("QR model " + std::to_string(p) + " is printed as model 2");
        return;
      case 67:
        if (p < 1 || p > 16) return out_of_range("QR module size", p);
        modes_.qr_module = p;
        return;
      case 69:
        if (p < 48 || p > 51) return out_of_range("QR error correction", p);
        // 48 to 51 index the string, so 49 selects 'M'.
        modes_.qr_level = "LMQH"[p - 48];
        return;
      case 80:
        if (c.size() < 8) return SkipWhy("QR data without its m byte");
        // c[7] is the m byte, so the data starts at 8. New data replaces the old, and printing
        // does not clear it, so function 81 can print it again. An exactly 8 byte command stores
        // nothing, which PrintQr reports.
        qr_data_.assign(c.begin() + 8, c.end());
        return;
      case 81:
        return PrintQr();
      default:
        return SkipWhy("QR function " + std::to_string(fn));
    }
  }
  if (cn == 48) {
    switch (fn) {
      case 65:
        if (p > 30) return out_of_range("PDF417 columns", p);
        modes_.pdf_columns = p;
        return;
      case 66:
        // 0 is accepted beside 3..90, but 1 and 2 are refused.
        if (p != 0 && (p < 3 || p > 90)) return out_of_range("PDF417 rows", p);
        modes_.pdf_rows = p;
        return;
      case 67:
        if (p < 2 || p > 8) return out_of_range("PDF417 module width", p);
        modes_.pdf_module = p;
        return;
      case 68:
        if (p < 2 || p > 8) return out_of_range("PDF417 row height", p);
        modes_.pdf_row_height = p;
        return;
      case 69:  // by level (48, 48..56) or by a ratio of the data (49, 1..40)
        if (p == 48 && p2 >= 48 && p2 <= 56) {
          modes_.pdf_level = p2 - 48;
        } else if (p == 49 && p2 >= 1 && p2 <= 40) {
          // The ratio itself is not kept; -1 goes to EncodePdf417 in place of a level 0..8.
          modes_.pdf_level = -1;
        } else {
          out_of_range("PDF417 error correction", p2);
        }
        return;
      case 70:
        if (p != 0 && p != 1) return out_of_range("PDF417 option", p);
        modes_.pdf_truncated = p == 1;
        return;
      case 80:
        if (c.size() < 8) return SkipWhy("PDF417 data without its m byte");
        pdf_data_.assign(c.begin() + 8, c.end());
        return;
      case 81:
        return PrintPdf417();
      default:
        return SkipWhy("PDF417 function " + std::to_string(fn));
    }
  }
  SkipWhy("symbol " + std::to_string(cn));
}

// ESC Z m n k dL dH data: a QR code of version m (0: as small as fits; drawn as small as fits
// in any case), error correction n ('L', 'M', 'Q', 'H'), modules of k dots.
void EscposPrinter::EscZ(const Bytes& c) {
  const int level = c[3], module = c[4];
  const char* levels = "LMQH";
  // strchr also finds the terminating NUL, so a level of 0 would count as a match without the test
  // before it.
  const char* found = level != 0 ? std::strchr(levels, level) : nullptr;
  if (found == nullptr || module < 1 || module > 8)
    return SkipWhy("error correction " + std::to_string(level) + ", module " +
                   std::to_string(module));
  if (!Printing()) return NotPrinting();
  ModuleGrid grid;
  // The fixed part, ESC Z to dH, fills indexes 0 to 6.
  const std::string data(c.begin() + 7, c.end());
  if (data.empty() || !EncodeQr(data, *found, grid)) {
    Note("QR code at byte " + std::to_string(command_start_) + " not printed");
    return;
  }
  PutGrid(grid, module, module);
}

// Draws each set module as a block of sx by sy dots, so the picture is exactly the grid's size
// times the scale.
void EscposPrinter::PutGrid(const ModuleGrid& grid, int sx, int sy) {
  Canvas picture(grid.width * sx, grid.height * sy);
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x)
      if (grid.Get(x, y)) picture.FillRect(x * sx, y * sy, sx, sy);
  PutAligned(picture);
}

void EscposPrinter::PrintQr() {
  if (!Printing()) return NotPrinting();
  ModuleGrid grid;
  if (qr_data_.empty() || !EncodeQr(qr_data_, modes_.qr_level, grid)) {
    Note("QR code at byte " + std::to_string(command_start_) +
         " not printed: " + (qr_data_.empty() ? "no data stored" : "the data does not fit"));
    return;
  }
  PutGrid(grid, modes_.qr_module, modes_.qr_module);
}

void EscposPrinter::PrintPdf417() {
  if (!Printing()) return NotPrinting();
  ModuleGrid grid;
  if (pdf_data_.empty() || !EncodePdf417(pdf_data_, modes_.pdf_columns, modes_.pdf_rows,
                                         modes_.pdf_level, modes_.pdf_truncated, grid)) {
    Note("PDF417 at byte " + std::to_string(command_start_) + " not printed");
    return;
  }
  // The row height is a multiple of the module width: width 3 and height 4 give modules 3 dots
  // wide and 12 high.
  PutGrid(grid, modes_.pdf_module, modes_.pdf_module * modes_.pdf_row_height);
}

}  // namespace kqemu::escpos
