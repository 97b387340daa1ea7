// The paper of an emulated receipt printer: a growing 1-bit canvas with a print position, and
// the pictures of the receipts cut so far.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kqemu/render/barcode.h"
#include "tools/kqemu/render/canvas.h"

namespace kqemu {

struct TextStyle {
  int width = 1;  // horizontal scale of the 12 x 24 cell
  int height = 1;
  bool bold = false;
  bool underline = false;
};

class Paper {
 public:
  // `width` in dots; `margin` blank dots left and right of the print area.
  Paper(int width, int margin = 0);

  int width() const { return width_; }
  int print_width() const { return width_ - 2 * margin_; }
  int x() const { return x_; }
  int y() const { return y_; }

  // Prints one character at the print position and moves right; wraps at the right edge.
  void Char(std::uint8_t code, const TextStyle& style, int spacing = 0);
  // A marked box one cell wide for a byte not understood.
  void UnknownBox();
  // The same mark in the left margin beside the line at the print position, `height` dots
  // high: it shows where bytes were not understood and moves nothing on the line.
  void MarginMark(int height);
  // Places `image` (black dots) at the print position scaled by sx, sy, and moves right.
  void Image(const Canvas& image, int sx = 1, int sy = 1);
  // A barcode at the print position: bars `height` dots high, `module` dots a module, the human
  // readable text above (hri bit 1) and/or below (bit 2). Moves to the next line.
  void Barcode(std::uint8_t type, const std::string& text, int height, int module, int hri,
               int align = 0);
  // Ends the line: down by max(spacing, the line's height), back to the left margin.
  void NewLine(int spacing);
  // Down by `dots` from the current line's top, back to the left margin.
  void Feed(int dots);
  // Back to the left margin on the same line.
  void CarriageReturn() { x_ = 0; }
  void MoveTo(int x, int y);
  void SetX(int x) { x_ = x; }
  bool Blank() const { return used_ == 0 && y_ == 0; }

  // Ends the current receipt; its picture waits in cut() for the receipt files.
  void Cut();
  // The picture of the current receipt as far as it is printed.
  Canvas Current() const;
  std::vector<Canvas>& cut() { return cut_; }
  const std::vector<Canvas>& cut() const { return cut_; }

 private:
  void Ensure(int bottom);
  // A receipt longer than this is cut by the printer itself (4 m of paper at 8 dots a mm).
  static constexpr int kMaxHeight = 32768;
  void Limit() {
    if (y_ >= kMaxHeight) Cut();
  }
  void Mark(int bottom) {
    if (bottom > used_) used_ = bottom;
  }

  int width_;
  int margin_;
  Canvas canvas_;
  int x_ = 0;  // from the left margin
  int y_ = 0;  // top of the current line
  int line_height_ = 0;
  int used_ = 0;  // lowest row with ink, + 1
  std::vector<Canvas> cut_;
};

// Writes receipt-NNN.png files for a printer: each cut picture once, and on `final` the paper
// not yet cut under the next number (rewritten, not counted, so later cuts reuse it).
class ReceiptFiles {
 public:
  explicit ReceiptFiles(std::string stem = "receipt") : stem_(std::move(stem)) {}
  void Write(const std::string& dir, Paper& paper, bool final);
  int written() const { return written_; }
  // Encodes the pictures cut so far and frees them, for the next Write: a printer that cuts
  // sheets faster than they are written keeps them as small as their files.
  void Hold(Paper& paper);
  int held() const { return static_cast<int>(held_.size()); }

 private:
  std::string Name(const std::string& dir, int number) const;
  std::string stem_;
  int written_ = 0;
  std::vector<std::vector<std::uint8_t>> held_;
};

}  // namespace kqemu
