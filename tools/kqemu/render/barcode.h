// Symbols the emulated printers print: bar patterns of the linear symbologies and the module
// grids of QR Code and PDF417, encoded by zint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqemu {

enum class Symbology { kUpcA, kUpcE, kEan13, kEan8, kCode39, kItf, kCodabar, kCode93, kCode128 };

// The symbology of an ESC/POS-style type byte: 0..6 (NUL-terminated forms) or 65..73 (counted
// forms). Returns false for other bytes.
bool SymbologyOf(std::uint8_t type, Symbology& symbology);

// Encodes `text` as modules (true = bar), quiet zones not included, and sets `human` to the text
// printed with the bars (with a computed check digit where the symbology has one). Code 128 text
// may choose its code sets the printers' way: "{A", "{B", "{C" (then a byte per two digits,
// 0..99), "{{" for a brace; "{1".."{4" and "{S" are dropped. Returns false when the text cannot
// be encoded in that symbology.
bool EncodeBarcode(Symbology symbology, const std::string& text, std::vector<bool>& modules,
                   std::string& human);

// A two-dimensional symbol: width x height modules, row by row, true = dark.
struct ModuleGrid {
  int width = 0;
  int height = 0;
  std::vector<bool> dark;
  bool Get(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

// QR Code (model 2; model 1 is not made any more and is drawn as model 2) at error correction
// level 'L', 'M', 'Q' or 'H'. False when the data does not fit.
bool EncodeQr(const std::string& data, char level, ModuleGrid& grid);

// PDF417 with `columns` data columns and `rows` rows (0: chosen to fit), error correction level
// 0..8 (-1: chosen by the data size); `truncated` leaves out the right row indicators.
bool EncodePdf417(const std::string& data, int columns, int rows, int level, bool truncated,
                  ModuleGrid& grid);

}  // namespace kqemu
