/*
 * Draws an emulated receipt onto a growing 1-bit canvas and turns cut receipts into numbered PNG
 * files. Printing methods draw at (x_, y_) and raise line_height_ and used_; ending the line then
 * moves y_ down. x_ counts from the print area, so drawing adds margin_, while y_ is a canvas row.
 * Cut moves the canvas into a list that ReceiptFiles empties, either directly in Write or through
 * Hold, which keeps encoded pictures until the next Write.
 */
#include "tools/kqemu/render/paper.h"

#include <algorithm>
#include <cstdio>

#include "tools/kqemu/render/glyphs.h"
#include "tools/kqemu/render/png.h"

namespace kqemu {

Paper::Paper(int width, int margin) : width_(width), margin_(margin), canvas_(width, 0) {}

void Paper::Ensure(int bottom) {
  if (bottom > canvas_.height()) {
    // Grow in steps so that a long receipt is not copied row by row.
    canvas_.EnsureHeight(std::max(bottom, canvas_.height() + 1024));
  }
}

void Paper::Char(std::uint8_t code, const TextStyle& style, int spacing) {
  const int w = kCellWidth * style.width, h = kCellHeight * style.height;
  // A cell that would cross the right edge starts a new line: at x_ 564 on 576 dots, a
  // double-width cell of 24 wraps. At x_ 0 it stays, since wrapping could not make room. NewLine
  // can change y_ or even cut, so Ensure must come after it.
  if (x_ + w > print_width() && x_ > 0) NewLine(0);
  Ensure(y_ + h);
  const Canvas& glyph = Glyph(code);
  const int left = margin_ + x_;
  canvas_.Blit(glyph, left, y_, style.width, style.height);
  if (style.bold) canvas_.Blit(glyph, left + style.width, y_, style.width, style.height);
  // At double height h is 48, so the underline fills rows 44 and 45 of the cell.
  if (style.underline) canvas_.FillRect(left, y_ + h - 2 * style.height, w, style.height);
  line_height_ = std::max(line_height_, h);
  Mark(y_ + h);
  x_ += w + spacing;
}

void Paper::UnknownBox() {
  if (x_ + kCellWidth > print_width() && x_ > 0) NewLine(0);
  Ensure(y_ + kCellHeight);
  DrawMarkedBox(canvas_, margin_ + x_ + 1, y_ + 2, kCellWidth - 2, kCellHeight - 4);
  line_height_ = std::max(line_height_, kCellHeight);
  Mark(y_ + kCellHeight);
  x_ += kCellWidth;
}

void Paper::MarginMark(int height) {
  // A margin of 8 gives a mark 4 dots wide that starts 2 dots in; anything narrower gets none.
  if (margin_ < 8) return;
  const int w = std::min(kCellWidth, margin_ - 4), h = std::max(8, std::min(height, kCellHeight));
  Ensure(y_ + h);
  DrawMarkedBox(canvas_, (margin_ - w) / 2, y_ + 2, w, h - 4);
  Mark(y_ + h);
}

void Paper::Image(const Canvas& image, int sx, int sy) {
  const int h = image.height() * sy;
  Ensure(y_ + h);
  // Dots beyond the right edge fall off the paper.
  canvas_.Blit(image, margin_ + x_, y_, sx, sy);
  // Whatever the image left in the right margin is cleared again, so the margin stays white.
  canvas_.FillRect(print_width() + margin_, y_, margin_, h, false);
  line_height_ = std::max(line_height_, h);
  Mark(y_ + h);
  x_ += image.width() * sx;
}

void Paper::Barcode(std::uint8_t type, const std::string& text, int height, int module, int hri,
                    int align) {
  if (x_ > 0) NewLine(0);
  std::vector<bool> modules;
  std::string human = text;
  Symbology symbology;
  const bool encoded =
      SymbologyOf(type, symbology) && EncodeBarcode(symbology, text, modules, human);
  if (human.empty()) human = text;
  module = std::max(1, module);
  height = std::max(1, height);
  // Ten modules are reserved on each side. With 95 modules of 2 dots, bars take 190 and the total
  // is 230; centred on 576 dots, left is 173 and the bars start 20 further in.
  const int quiet = 10 * module;
  int bars_width = encoded ? static_cast<int>(modules.size()) * module : 0;
  if (!encoded) bars_width = std::min(print_width(), 24 * kCellWidth);
  const int text_width = static_cast<int>(human.size()) * kCellWidth;
  const int total = std::max(bars_width + 2 * quiet, text_width);
  int left = 0;
  if (align == 1) left = std::max(0, (print_width() - total) / 2);
  if (align == 2) left = std::max(0, print_width() - total);
  auto put_text = [&]() {
    const int start = left + std::max(0, (total - text_width) / 2);
    x_ = start;
    for (char c : human) Char(static_cast<std::uint8_t>(c), TextStyle{});
    NewLine(0);
  };
  if (hri & 1) put_text();
  // Text above the bars has already moved y_, so room is made only now.
  Ensure(y_ + height);
  const int bars_left = margin_ + left + std::max(0, (total - bars_width) / 2);
  if (encoded) {
    for (std::size_t i = 0; i < modules.size(); ++i)
      if (modules[i])
        canvas_.FillRect(bars_left + static_cast<int>(i) * module, y_, module, height);
  } else {
    // A symbology this printer does not know, or text it cannot encode: a marked box.
    DrawMarkedBox(canvas_, bars_left, y_, bars_width, height);
  }
  canvas_.FillRect(print_width() + margin_, y_, margin_, height, false);
  Mark(y_ + height);
  y_ += height;
  x_ = 0;
  line_height_ = 0;
  // Data that could not be encoded is always spelled out below its box, whatever hri says.
  if (hri & 2 || !encoded) put_text();
}

void Paper::NewLine(int spacing) {
  // A 48-dot line with a spacing of 30 still moves down 48, so tall characters are not
  // overprinted.
  y_ += std::max(spacing, line_height_);
  x_ = 0;
  line_height_ = 0;
  Limit();
}

void Paper::Feed(int dots) {
  // line_height_ is ignored here: Feed(0) returns to the top of the same line, and later
  // characters print over it.
  y_ += std::max(dots, 0);
  x_ = 0;
  line_height_ = 0;
  Limit();
}

void Paper::MoveTo(int x, int y) {
  x_ = std::max(0, x);
  y_ = std::max(0, y);
  line_height_ = 0;
  Limit();
}

Canvas Paper::Current() const {
  // Feeding moves y_ without growing the canvas, while Ensure grows it beyond need. The height
  // therefore includes trailing feed, and only rows that exist are copied.
  const int height = std::max(used_, y_);
  Canvas out(width_, height);
  const int rows = std::min(height, canvas_.height());
  std::copy(canvas_.bits().begin(),
            canvas_.bits().begin() + static_cast<long>(rows) * canvas_.stride(),
            out.bits().begin());
  return out;
}

void Paper::Cut() {
  if (!Blank()) {
    // The paper itself becomes the picture, cut to the receipt's length.
    canvas_.SetHeight(std::max(used_, y_));
    cut_.push_back(std::move(canvas_));
  }
  // The canvas may just have been moved from, so it is reset before anything prints on it.
  canvas_.Reset(width_, 0);
  x_ = y_ = line_height_ = used_ = 0;
}

std::string ReceiptFiles::Name(const std::string& dir, int number) const {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%03d.png", stem_.c_str(), number);
  return dir + "/" + name;
}

void ReceiptFiles::Hold(Paper& paper) {
  for (const Canvas& picture : paper.cut()) held_.push_back(EncodePng(picture));
  paper.cut().clear();
  paper.cut().shrink_to_fit();
}

void ReceiptFiles::Write(const std::string& dir, Paper& paper, bool final) {
  // Held pictures were cut before those still in the paper, so writing them first keeps the
  // numbers in cutting order.
  for (const std::vector<std::uint8_t>& png : held_) WriteFileAtomic(Name(dir, ++written_), png);
  held_.clear();
  for (const Canvas& picture : paper.cut()) WritePng(Name(dir, ++written_), picture);
  paper.cut().clear();
  if (final && !paper.Blank()) WritePng(Name(dir, written_ + 1), paper.Current());
}

}  // namespace kqemu
