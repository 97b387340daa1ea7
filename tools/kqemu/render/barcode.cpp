// Symbols drawn by zint: this file maps the printers' symbologies and options onto it and reads
// the modules back.
#include "tools/kqemu/render/barcode.h"

#include <zint.h>

#include <memory>

namespace kqemu {
namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};
using Symbol = std::unique_ptr<zint_symbol, SymbolDeleter>;

bool ModuleSet(const zint_symbol& symbol, int row, int column) {
  return (symbol.encoded_data[row][column >> 3] >> (column & 7)) & 1;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Encodes with zint; nullptr when it refuses the data (warnings are fine).
Symbol Encode(int zint_type, const std::string& data, int option_1 = -1, int option_2 = 0,
              int option_3 = 0) {
  Symbol symbol(ZBarcode_Create());
  if (!symbol) return nullptr;
  symbol->symbology = zint_type;
  symbol->input_mode = DATA_MODE;
  symbol->option_1 = option_1;
  symbol->option_2 = option_2;
  symbol->option_3 = option_3;
  const int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
  if (rc >= ZINT_ERROR || symbol->width <= 0 || symbol->rows <= 0) return nullptr;
  return symbol;
}

// The data of a Code 128 text in the printers' code set notation.
std::string Code128Data(const std::string& text) {
  if (text.empty() || text[0] != '{') return text;
  std::string data;
  char set = 'B';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' && i + 1 < text.size()) {
      const char code = text[++i];
      if (code == 'A' || code == 'B' || code == 'C') set = code;
      if (code == '{') data += '{';
      continue;  // FNC1..4 and SHIFT have no place in the data itself
    }
    if (set == 'C') {
      const auto value = static_cast<unsigned char>(c);
      if (value > 99) return std::string();
      data += static_cast<char>('0' + value / 10);
      data += static_cast<char>('0' + value % 10);
    } else {
      data += c;
    }
  }
  return data;
}

}  // namespace

bool SymbologyOf(std::uint8_t type, Symbology& symbology) {
  static constexpr Symbology kOrder[] = {
      Symbology::kUpcA,    Symbology::kUpcE,   Symbology::kEan13,
      Symbology::kEan8,    Symbology::kCode39, Symbology::kItf,
      Symbology::kCodabar, Symbology::kCode93, Symbology::kCode128};
  if (type <= 6) {
    symbology = kOrder[type];
    return true;
  }
  if (type >= 65 && type <= 73) {
    symbology = kOrder[type - 65];
    return true;
  }
  return false;
}

bool EncodeBarcode(Symbology symbology, const std::string& text, std::vector<bool>& modules,
                   std::string& human) {
  modules.clear();
  human.clear();
  std::string data = text;
  int type = 0;
  const std::size_t n = text.size();
  switch (symbology) {
    case Symbology::kUpcA:
      if (!AllDigits(text) || (n != 11 && n != 12)) return false;
      type = n == 11 ? BARCODE_UPCA : BARCODE_UPCA_CHK;
      break;
    case Symbology::kUpcE:
      if (!AllDigits(text) || n < 6 || n > 8) return false;
      type = n == 8 ? BARCODE_UPCE_CHK : BARCODE_UPCE;
      break;
    case Symbology::kEan13:
      if (!AllDigits(text) || (n != 12 && n != 13)) return false;
      type = n == 12 ? BARCODE_EANX : BARCODE_EANX_CHK;
      break;
    case Symbology::kEan8:
      if (!AllDigits(text) || (n != 7 && n != 8)) return false;
      type = n == 7 ? BARCODE_EANX : BARCODE_EANX_CHK;
      break;
    case Symbology::kCode39:
      if (text.find('*') != std::string::npos) return false;
      type = BARCODE_CODE39;
      break;
    case Symbology::kItf:
      if (!AllDigits(text)) return false;
      type = BARCODE_C25INTER;
      break;
    case Symbology::kCodabar:
      // Start and stop characters are A to D in either case.
      if (n < 2) return false;
      for (std::size_t i : {std::size_t{0}, n - 1})
        if (data[i] >= 'a' && data[i] <= 'd') data[i] = static_cast<char>(data[i] - 'a' + 'A');
      type = BARCODE_CODABAR;
      break;
    case Symbology::kCode93:
      type = BARCODE_CODE93;
      break;
    case Symbology::kCode128:
      data = Code128Data(text);
      type = BARCODE_CODE128;
      break;
  }
  if (data.empty()) return false;
  const Symbol symbol = Encode(type, data);
  if (!symbol) return false;
  // A linear symbol's bars are the last row (EAN and UPC keep their add-on gap rows above).
  const int row = symbol->rows - 1;
  for (int x = 0; x < symbol->width; ++x) modules.push_back(ModuleSet(*symbol, row, x));
  while (!modules.empty() && !modules.back()) modules.pop_back();
  human = reinterpret_cast<const char*>(symbol->text);
  if (symbology == Symbology::kCode128) {
    // The data itself, its control characters (00..1F, 7F) shown as spaces, as printers do.
    human = data;
    for (char& c : human)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return true;
}

namespace {

bool ReadGrid(const zint_symbol& symbol, ModuleGrid& grid) {
  grid.width = symbol.width;
  grid.height = symbol.rows;
  grid.dark.assign(static_cast<std::size_t>(grid.width) * grid.height, false);
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x)
      grid.dark[static_cast<std::size_t>(y) * grid.width + x] = ModuleSet(symbol, y, x);
  return true;
}

}  // namespace

bool EncodeQr(const std::string& data, char level, ModuleGrid& grid) {
  int ecc = 2;
  if (level == 'L') ecc = 1;
  if (level == 'Q') ecc = 3;
  if (level == 'H') ecc = 4;
  const Symbol symbol = Encode(BARCODE_QRCODE, data, ecc);
  return symbol && ReadGrid(*symbol, grid);
}

bool EncodePdf417(const std::string& data, int columns, int rows, int level, bool truncated,
                  ModuleGrid& grid) {
  const Symbol symbol =
      Encode(truncated ? BARCODE_PDF417COMP : BARCODE_PDF417, data, level, columns, rows);
  return symbol && ReadGrid(*symbol, grid);
}

}  // namespace kqemu
