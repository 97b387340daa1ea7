// Code tables: ESC t (the character code table of 80..FF, render/code_pages) and ESC R (the
// international character set, the national characters of 23..7E).
#include "tools/kqemu/devices/escpos/escpos_printer.h"
#include "tools/kqemu/render/code_pages.h"

namespace kqemu {
// The national characters of ESC R in 23..7E, shared with the displays (char_grid.cpp).
char32_t DecodeCharacter(std::uint8_t code, int table, int international);
}  // namespace kqemu

namespace kqemu::escpos {

void EscposPrinter::CodeTable(const Bytes& c) {
  const int n = c[2];
  if (FindCodePage(n) != nullptr) {
    modes_.code_page = n;
  } else {
    SkipWhy("no code table " + std::to_string(n) + ", the table stays");
  }
}

void EscposPrinter::International(const Bytes& c) {
  const int n = c[2];
  modes_.international = n <= 10 ? n : 0;
  if (n > 10) SkipWhy("international set " + std::to_string(n) + " printed as USA");
}

char32_t EscposPrinter::CodePoint(std::uint8_t byte) const {
  if (byte < 0x80) return byte == 0x7F ? 0 : DecodeCharacter(byte, 0, modes_.international);
  const CodePage* page = FindCodePage(modes_.code_page);
  return page != nullptr ? page->high[byte - 0x80] : 0;
}

}  // namespace kqemu::escpos
