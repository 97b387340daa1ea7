// Text and layout: ESC @ (initialise), ESC ! and GS ! (print mode, character size), ESC E, ESC G,
// ESC -, ESC M, ESC SP, ESC {, ESC V, GS B (styles), ESC 2, ESC 3 (line spacing), ESC a, GS L,
// GS W (justification, margin, print area), ESC $, ESC \ (print position), ESC D and HT (tabs),
// LF, CR, FF, CAN (the line), FS & and FS . (Kanji mode). Text is gathered into a line and printed
// at LF, or when the line is full.
#include <algorithm>
#include <map>
#include <utility>

#include "tools/kqemu/devices/escpos/escpos_printer.h"
#include "tools/kqemu/render/cell_font.h"
#include "tools/kqemu/render/glyphs.h"
#include "tools/kqemu/render/paper.h"

namespace kqemu::escpos {

Canvas TurnRight(const Canvas& in) {
  Canvas out(in.height(), in.width());
  for (int y = 0; y < in.height(); ++y)
    for (int x = 0; x < in.width(); ++x)
      if (in.Get(x, y)) out.Set(in.height() - 1 - y, x);
  return out;
}

Canvas TurnAround(const Canvas& in) {
  Canvas out(in.width(), in.height());
  for (int y = 0; y < in.height(); ++y)
    for (int x = 0; x < in.width(); ++x)
      if (in.Get(x, y)) out.Set(in.width() - 1 - x, in.height() - 1 - y);
  return out;
}

const Canvas& CharCell(char32_t cp, bool font_b) {
  static std::map<std::pair<char32_t, bool>, Canvas> cache;
  const auto key = std::make_pair(cp, font_b);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const FontShape shape = font_b ? kFontB : kFontA;
  Canvas cell(shape.width, shape.height);
  if (cp == 0 || (cp != U' ' && !DrawCharacter(cell, cp)))
    DrawMarkedBox(cell, 1, 2, shape.width - 2, shape.height - 4);
  return cache.emplace(key, std::move(cell)).first->second;
}

namespace {

std::vector<int> DefaultTabs() {
  std::vector<int> tabs;
  for (int c = 8; c < 256; c += 8) tabs.push_back(c);
  return tabs;
}

}  // namespace

void EscposPrinter::ResetModes() {
  modes_ = Modes{};
  modes_.tabs = DefaultTabs();
  line_.clear();
  line_x_ = 0;
  graphics_.clear();
  kanji_first_ = false;
}

void EscposPrinter::Reset(const Bytes& c) {
  (void)c;
  ResetModes();
}

void EscposPrinter::PrintMode(const Bytes& c) {
  const int n = c[2];
  if (c[0] == kGs) {  // GS !: width and height 1..8
    modes_.width = ((n >> 4) & 7) + 1;
    modes_.height = (n & 7) + 1;
    return;
  }
  modes_.font_b = n & 0x01;
  modes_.bold = n & 0x08;
  modes_.height = n & 0x10 ? 2 : 1;
  modes_.width = n & 0x20 ? 2 : 1;
  modes_.underline = n & 0x80 ? 1 : 0;
}

void EscposPrinter::TextStyle(const Bytes& c) {
  const int n = c[2];
  if (c[0] == kGs) {  // GS B
    modes_.reverse = n & 1;
    return;
  }
  switch (c[1]) {
    case 'E':
    case 'G':
      modes_.bold = n & 1;
      return;
    case '-':
      modes_.underline = (n == 1 || n == '1') ? 1 : (n == 2 || n == '2') ? 2 : 0;
      return;
    case 'M':
      modes_.font_b = n == 1 || n == '1';
      if (n != 0 && n != '0' && n != 1 && n != '1') SkipWhy("font " + std::to_string(n));
      return;
    case ' ':
      modes_.spacing = n;
      return;
    case '{':
      modes_.upside_down = n & 1;
      return;
    default:  // V
      modes_.rotated = n == 1 || n == 2 || n == '1' || n == '2';
      return;
  }
}

void EscposPrinter::LineSpacing(const Bytes& c) {
  modes_.line_spacing = c[1] == '3' ? c[2] : kDefaultSpacing;
}

void EscposPrinter::Layout(const Bytes& c) {
  if (c[0] == kEsc) {  // ESC a
    const int n = c[2];
    modes_.align = (n == 1 || n == '1') ? 1 : (n == 2 || n == '2') ? 2 : 0;
    return;
  }
  if (c[1] == 'L') {
    modes_.left_margin = static_cast<int>(Word(c, 2));
  } else {
    modes_.area_width = static_cast<int>(Word(c, 2));
  }
}

void EscposPrinter::Position(const Bytes& c) {
  if (c[1] == '$') {
    if (Word(c, 2) < AreaWidth()) line_x_ = static_cast<int>(Word(c, 2));
    return;
  }
  const int to = line_x_ + static_cast<std::int16_t>(Word(c, 2));
  if (to >= 0 && to < AreaWidth()) line_x_ = to;
}

void EscposPrinter::TabStops(const Bytes& c) {
  modes_.tabs.clear();
  for (std::size_t i = 2; i < c.size() && c[i] != 0; ++i)
    if (modes_.tabs.empty() || c[i] > modes_.tabs.back()) modes_.tabs.push_back(c[i]);
}

void EscposPrinter::LineControl(const Bytes& c) {
  switch (c[0]) {
    case kLf:
      if (Printing()) PrintLine(modes_.line_spacing);
      return;
    case kHt:
      if (Printing()) Tab();
      return;
    case kFf:
      if (Printing()) PrintLine(0);
      return;
    case kCan:
      line_.clear();
      line_x_ = 0;
      return;
    default:  // CR: the line ends at LF; CR alone moves nothing
      return;
  }
}

void EscposPrinter::KanjiMode(const Bytes& c) { modes_.kanji = c[1] == '&'; }

void EscposPrinter::Text(std::uint8_t byte) {
  if (kanji_first_) {
    kanji_first_ = false;
    if (Printing()) AddBox(24, 24);
    return;
  }
  if (!Printing()) return NotPrinting();
  if (modes_.kanji && byte >= 0x80) {
    kanji_first_ = true;
    if (!told_kanji_) Note("Kanji characters are drawn as boxes");
    told_kanji_ = true;
    return;
  }
  AddChar(byte);
}

int EscposPrinter::AreaWidth() const {
  return std::max(0, std::min(modes_.area_width, width_ - modes_.left_margin));
}

// Puts a picture on the line at the print position, after the line when it does not fit.
void EscposPrinter::Place(Canvas picture, int advance) {
  Place(std::make_shared<const Canvas>(std::move(picture)), advance);
}

void EscposPrinter::Place(std::shared_ptr<const Canvas> picture, int advance) {
  if (line_x_ + picture->width() > AreaWidth() && line_x_ > 0) PrintLine(modes_.line_spacing);
  line_.push_back({line_x_, std::move(picture)});
  line_x_ += advance;
}

std::shared_ptr<const Canvas> EscposPrinter::StyledChar(std::uint8_t byte) {
  const char32_t cp = CodePoint(byte);
  // Everything the picture depends on, in one key: the code point (21 bits), the font, the
  // scales 1..8, bold, underline 0..2, reverse, rotation and the spacing 0..255.
  const std::uint64_t key =
      std::uint64_t{cp} | std::uint64_t{modes_.font_b} << 21 |
      std::uint64_t(modes_.width - 1) << 22 | std::uint64_t(modes_.height - 1) << 25 |
      std::uint64_t{modes_.bold} << 28 | std::uint64_t(modes_.underline) << 29 |
      std::uint64_t{modes_.reverse} << 31 | std::uint64_t{modes_.rotated} << 32 |
      std::uint64_t(modes_.spacing) << 33;
  const bool keyed = modes_.width >= 1 && modes_.width <= 8 && modes_.height >= 1 &&
                     modes_.height <= 8 && modes_.underline >= 0 && modes_.underline <= 3 &&
                     modes_.spacing >= 0 && modes_.spacing <= 255;
  if (keyed) {
    auto found = styled_.find(key);
    if (found != styled_.end()) return found->second;
  }
  const FontShape shape = Shape();
  const Canvas& cell = CharCell(cp, modes_.font_b);
  const int w = shape.width * modes_.width, h = shape.height * modes_.height;
  const int spacing = modes_.spacing * modes_.width;
  Canvas picture(w + spacing, h);
  picture.Blit(cell, 0, 0, modes_.width, modes_.height);
  if (modes_.bold) picture.Blit(cell, modes_.width, 0, modes_.width, modes_.height);
  if (modes_.reverse) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w + spacing; ++x) picture.Set(x, y, !picture.Get(x, y));
  }
  if (modes_.underline > 0 && !modes_.reverse)
    picture.FillRect(0, h - modes_.underline, w + spacing, modes_.underline);
  if (modes_.rotated) picture = TurnRight(picture);
  auto made = std::make_shared<const Canvas>(std::move(picture));
  if (keyed) styled_.emplace(key, made);
  return made;
}

void EscposPrinter::AddChar(std::uint8_t byte) {
  std::shared_ptr<const Canvas> picture = StyledChar(byte);
  const int advance = modes_.rotated ? picture->width()
                                     : Shape().width * modes_.width + modes_.spacing * modes_.width;
  Place(std::move(picture), advance);
}

void EscposPrinter::AddBox(int w, int h) {
  Canvas box(w, h);
  DrawMarkedBox(box, 1, 2, w - 2, h - 4);
  Place(std::move(box), w);
}

void EscposPrinter::Tab() {
  const int column_width = (Shape().width + modes_.spacing) * modes_.width;
  for (int column : modes_.tabs) {
    const int x = column * column_width;
    if (x > line_x_) {
      if (x < AreaWidth()) line_x_ = x;
      return;
    }
  }
}

int EscposPrinter::LineHeight() const {
  int height = 0;
  for (const Item& item : line_) height = std::max(height, item.picture->height());
  return height;
}

// Prints the line gathered so far and feeds `feed` dots, or the line's height when more.
void EscposPrinter::PrintLine(int feed) {
  if (marked_) {
    marked_ = false;
    paper_->MarginMark(line_.empty() ? Shape().height : LineHeight());
  }
  if (line_.empty()) {
    line_x_ = 0;
    paper_->Feed(feed);
    return;
  }
  int right = 0;
  for (const Item& item : line_) right = std::max(right, item.x + item.picture->width());
  const int height = LineHeight();
  const int area = AreaWidth();
  int shift = 0;
  if (modes_.align == 1) shift = std::max(0, (area - right) / 2);
  if (modes_.align == 2) shift = std::max(0, area - right);
  Canvas line(area, height);
  for (const Item& item : line_)  // characters of every size stand on one base line
    line.Blit(*item.picture, item.x + shift, height - item.picture->height());
  if (modes_.upside_down) line = TurnAround(line);
  PutBlock(line, 0, std::max(feed, height));
  line_.clear();
  line_x_ = 0;
}

// A picture of the print area's width or less, `shift` dots in, then a feed of `feed` dots
// from its top.
void EscposPrinter::PutBlock(const Canvas& picture, int shift, int feed) {
  const int top = paper_->y();
  paper_->SetX(modes_.left_margin + std::max(0, shift));
  paper_->Image(picture);
  paper_->MoveTo(0, top + feed);
}

// A picture printed at once, aligned like the text: images and symbols.
void EscposPrinter::PutAligned(const Canvas& picture) {
  PrintLine(0);
  const int area = AreaWidth();
  int shift = 0;
  if (modes_.align == 1) shift = (area - picture.width()) / 2;
  if (modes_.align == 2) shift = area - picture.width();
  if (modes_.upside_down) {
    PutBlock(TurnAround(picture), area - picture.width() - shift, picture.height());
    return;
  }
  PutBlock(picture, shift, picture.height());
}

}  // namespace kqemu::escpos
