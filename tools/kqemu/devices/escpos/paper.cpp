// Paper and cuts: ESC J, ESC d (print and feed dots, lines), ESC K, ESC e (feed back), ESC i,
// ESC m, GS V (cut; GS V m n feeds first, a mode it does not have cuts nothing). A receipt longer
// than the printer's longest is cut by the paper itself (render/paper) and written like any other.
#include "tools/kqemu/devices/escpos/escpos_printer.h"

namespace kqemu::escpos {

void EscposPrinter::Feed(const Bytes& c) {
  if (!Printing()) return;
  const int n = c[2];
  switch (c[1]) {
    case 'J':
      PrintLine(n);
      return;
    case 'd':
      PrintLine(n == 0 ? 0 : modes_.line_spacing);
      for (int i = 1; i < n; ++i) paper_->Feed(modes_.line_spacing);
      return;
    default:  // K, e: back by dots, by lines
      PrintLine(0);
      paper_->MoveTo(0, paper_->y() - (c[1] == 'e' ? n * modes_.line_spacing : n));
      return;
  }
}

void EscposPrinter::CutPaper(const Bytes& c) {
  if (c[0] == kGs && c.size() == 4) {  // GS V m n: feed n dots first (103, 104: cut here)
    const int m = c[2];
    if (m != 65 && m != 66 && m != 97 && m != 98 && m != 103 && m != 104)
      return SkipWhy("no cut mode " + std::to_string(m) + ", not cut");
    if (Printing()) {
      PrintLine(0);
      paper_->Feed(m >= 103 ? 0 : c[3]);
    }
  }
  Cut();
}

void EscposPrinter::Cut() {
  if (!Printing()) return NotPrinting();
  PrintLine(0);
  paper_->Cut();
}

}  // namespace kqemu::escpos
