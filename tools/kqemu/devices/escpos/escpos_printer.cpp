// A generic ESC/POS receipt printer, 80 mm (576 dots, 48 columns of font A) or 58 mm (384 dots,
// 32 columns): the command set that POS software and receipt generators send to any such
// printer. Text is gathered into a line and printed at LF (or when the line is full), with its
// alignment, sizes, styles and rotation; images, barcodes and 2D symbols print at once. Commands
// it does not act on are skipped by their length, so that the bytes after them stay in step.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/devices/printer_base.h"
#include "tools/kqemu/render/barcode.h"
#include "tools/kqemu/render/cell_font.h"
#include "tools/kqemu/render/code_pages.h"
#include "tools/kqemu/render/glyphs.h"
#include "tools/kqemu/render/paper.h"

namespace kqemu {

// The national characters of ESC R in 23..7E, shared with the displays (char_grid.cpp).
char32_t DecodeCharacter(std::uint8_t code, int table, int international);

namespace {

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
// The last bytes of a command are kept apart as well: the length rules of FS q and ESC & read
// the header of each item as it arrives, which in a long command lies past what is kept.
constexpr std::size_t kRecent = 8;

struct FontShape {
  int width, height;
};
constexpr FontShape kFontA{12, 24};
constexpr FontShape kFontB{9, 17};

// The 90 and 180 degree turns of a picture.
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

// A character cell per font and code point, rendered once (render/cell_font).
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

std::vector<int> DefaultTabs() {
  std::vector<int> tabs;
  for (int c = 8; c < 256; c += 8) tabs.push_back(c);
  return tabs;
}

// How long a command is, from its first bytes: `need` bytes must be there before asking again,
// and when `complete` the command is exactly `need` bytes long. `need` < 0: no command this
// printer knows starts so.
struct Length {
  long need;
  bool complete;
};
constexpr Length Fixed(long n) { return {n, true}; }
constexpr Length More(long n) { return {n, false}; }
constexpr Length kNoCommand{-1, false};

// The bytes of the command being read as its length rules see them: its first kMaxKept bytes and
// its last kRecent ones. The rules ask only for those (a rule that walks items, as FS q does,
// keeps its place in a Walk instead of reading the earlier items again).
class Seen {
 public:
  Seen(const Bytes& kept, const std::array<std::uint8_t, kRecent>& recent, std::size_t size)
      : kept_(kept), recent_(recent), size_(size) {}
  std::size_t size() const { return size_; }
  std::uint8_t operator[](std::size_t i) const {
    return i < kept_.size() ? kept_[i] : recent_[i % kRecent];
  }
  std::uint8_t back() const { return (*this)[size_ - 1]; }

 private:
  const Bytes& kept_;
  const std::array<std::uint8_t, kRecent>& recent_;
  std::size_t size_;
};

// Where a length rule that walks the items of a command (FS q images, ESC & characters) is.
struct Walk {
  int item = 0;
  std::size_t at = 0;
};

template <class B>
long Word(const B& c, std::size_t i) {
  return c[i] | (c[i + 1] << 8);
}

// ESC ( x, GS ( x, FS ( x: pL pH and that many bytes.
Length Parenthesized(const Seen& c) {
  if (c.size() < 5) return More(5);
  return Fixed(5 + Word(c, 3));
}

// Up to and with a NUL, at most `limit` bytes in all.
Length UntilNul(const Seen& c, std::size_t from, std::size_t limit) {
  if (c.size() > from && c.back() == 0) return Fixed(static_cast<long>(c.size()));
  if (c.size() >= limit) return Fixed(static_cast<long>(c.size()));
  return More(static_cast<long>(c.size()) + 1);
}

Length EscLength(const Seen& c, Walk& walk) {
  if (c.size() < 2) return More(2);
  switch (c[1]) {
    case '@':
    case '2':
    case '<':
    case 'i':
    case 'm':
    case 'L':
    case 'S':
    case 'v':
    case kFf:
      return Fixed(2);
    case ' ':
    case '!':
    case '%':
    case '-':
    case '3':
    case '=':
    case '?':
    case 'E':
    case 'G':
    case 'J':
    case 'K':
    case 'M':
    case 'R':
    case 'T':
    case 'U':
    case 'V':
    case 'a':
    case 'd':
    case 'e':
    case 'r':
    case 't':
    case 'u':
    case '{':
      return Fixed(3);
    case '$':
    case '\\':
    case 'c':
      return Fixed(4);
    case 'p':
      return Fixed(5);
    case 'W':
      return Fixed(10);
    case '(':
      return Parenthesized(c);
    case 'D':
      return UntilNul(c, 2, 2 + 33);
    case '*':
      if (c.size() < 5) return More(5);
      return Fixed(5 + Word(c, 3) * (c[2] >= 32 ? 3 : 1));
    case '&': {
      // ESC & y c1 c2, then for each character: its width x and y * x bytes.
      if (c.size() < 5) return More(5);
      const int y = c[2], count = c[4] - c[3] + 1;
      if (walk.at == 0) walk.at = 5;
      for (; walk.item < count; ++walk.item) {
        if (c.size() < walk.at + 1) return More(static_cast<long>(walk.at + 1));
        walk.at += 1 + static_cast<std::size_t>(y) * c[walk.at];
      }
      return Fixed(static_cast<long>(walk.at));
    }
    case 'Z':  // ESC Z m n k dL dH: a QR code of dL + 256 dH bytes
      if (c.size() < 7) return More(7);
      return Fixed(7 + Word(c, 5));
    default:
      return kNoCommand;
  }
}

Length GsLength(const Seen& c) {
  if (c.size() < 2) return More(2);
  switch (c[1]) {
    case ':':
    case 'c':
      return Fixed(2);
    case '!':
    case 'B':
    case 'E':
    case 'H':
    case 'I':
    case 'T':
    case 'a':
    case 'b':
    case 'f':
    case 'h':
    case 'j':
    case 'r':
    case 'w':
    case '/':
    case 'Z':
      return Fixed(3);
    case '$':
    case 'L':
    case 'W':
    case '\\':
    case 'P':
      return Fixed(4);
    case '^':
      return Fixed(5);
    case 'V':
      if (c.size() < 3) return More(3);
      return Fixed(c[2] == 0 || c[2] == 1 || c[2] == 48 || c[2] == 49 ? 3 : 4);
    case 'g':
      return Fixed(6);
    case 'z':
      return Fixed(5);
    case '(':
      return Parenthesized(c);
    case '8':
      if (c.size() < 7) return More(7);
      return Fixed(7 + (c[3] | (c[4] << 8) | (c[5] << 16) | (static_cast<long>(c[6]) << 24)));
    case '*':
      if (c.size() < 4) return More(4);
      return Fixed(4 + 8L * c[2] * c[3]);
    case 'v':
      if (c.size() < 3) return More(3);
      if (c[2] != '0') return kNoCommand;
      if (c.size() < 8) return More(8);
      return Fixed(8 + Word(c, 4) * Word(c, 6));
    case 'k': {
      if (c.size() < 3) return More(3);
      const int m = c[2];
      if (m <= 6) return UntilNul(c, 3, 3 + 256);
      // A symbology this printer does not know: GS k m alone, and what follows is read anew.
      if (m < 65 || m > 79) return Fixed(3);
      if (c.size() < 4) return More(4);
      const long n = c[3];
      if (m != 73 || n == 0) return Fixed(4 + n);
      // CODE128 data starts with its code set, {A, {B or {C: without one the command ends at
      // its count, and the bytes after that are ordinary data (a count forgotten by the host).
      if (n < 2) return Fixed(4);
      if (c.size() < 6) return More(6);
      if (c[4] != '{' || c[5] < 'A' || c[5] > 'C') return Fixed(4);
      return Fixed(4 + n);
    }
    case 'C':
      if (c.size() < 3) return More(3);
      if (c[2] == '0' || c[2] == 0) return Fixed(5);
      if (c[2] == '1' || c[2] == 1) return Fixed(9);
      if (c[2] == '2' || c[2] == 2) return Fixed(5);
      return kNoCommand;
    default:
      return kNoCommand;
  }
}

Length FsLength(const Seen& c, Walk& walk) {
  if (c.size() < 2) return More(2);
  switch (c[1]) {
    case '&':
    case '.':
      return Fixed(2);
    case '!':
    case '-':
    case 'C':
    case 'W':
      return Fixed(3);
    case 'S':
    case 'p':
      return Fixed(4);
    case '2':
      return Fixed(4 + 72);
    case '(':
      return Parenthesized(c);
    case 'g':
      if (c.size() < 3) return More(3);
      if (c[2] == '2') return Fixed(10);
      if (c[2] != '1') return kNoCommand;
      if (c.size() < 10) return More(10);
      return Fixed(10 + Word(c, 8));
    case 'q': {
      // FS q n, then n images of xL xH yL yH and x * y * 8 bytes.
      if (c.size() < 3) return More(3);
      if (walk.at == 0) walk.at = 3;
      for (; walk.item < c[2]; ++walk.item) {
        if (c.size() < walk.at + 4) return More(static_cast<long>(walk.at + 4));
        walk.at += 4 + 8 * static_cast<std::size_t>(Word(c, walk.at)) * Word(c, walk.at + 2);
      }
      return Fixed(static_cast<long>(walk.at));
    }
    default:
      return kNoCommand;
  }
}

// The real-time commands. DLE DC4 fn: the pulse (fn 1, m t) and fn 2 (a b) have two bytes more,
// fn 7 one, fn 8 seven; other functions none.
template <class B>
Length DleLength(const B& c) {
  if (c.size() < 2) return More(2);
  if (c[1] != kEot && c[1] != kEnq && c[1] != kDc4) return kNoCommand;
  if (c.size() < 3) return More(3);
  switch (c[1]) {
    case kEot:
      return Fixed(c[2] == 7 || c[2] == 8 ? 4 : 3);
    case kEnq:
      return Fixed(3);
    default:
      switch (c[2]) {
        case 1:
        case 2:
          return Fixed(5);
        case 7:
          return Fixed(4);
        case 8:
          return Fixed(10);
        default:
          return Fixed(3);
      }
  }
}

Length CommandLengthOf(const Seen& c, Walk& walk) {
  switch (c[0]) {
    case kEsc:
      return EscLength(c, walk);
    case kGs:
      return GsLength(c);
    case kFs:
      return FsLength(c, walk);
    default:
      return DleLength(c);
  }
}

// "GS ( k" and the like: the command's kind, for the log.
std::string KindName(const Bytes& c) {
  static const std::map<std::uint8_t, const char*> kPrefix = {
      {kEsc, "ESC"}, {kGs, "GS"}, {kFs, "FS"}, {kDle, "DLE"}};
  std::string name = kPrefix.at(c[0]);
  auto byte = [](std::uint8_t b) {
    if (b > 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", b);
    return std::string(hex);
  };
  if (c.size() > 1) name += " " + byte(c[1]);
  if (c.size() > 2 && (c[1] == '(' || c[1] == '8' || c[0] == kDle)) name += " " + byte(c[2]);
  return name;
}

int PrintWidth(const DeviceOptions& options) { return options.width > 0 ? options.width : 576; }

class EscposPrinter : public ReceiptPrinter {
 public:
  explicit EscposPrinter(const DeviceOptions& options)
      : ReceiptPrinter(options, PrintWidth(options) + 2 * kPaperMargin, kPaperMargin),
        width_(PrintWidth(options)) {
    Reset();
  }

  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               Bytes& reply) override {
    TakeFaults(faults);
    pending_reply_ = &reply;
    for (std::size_t i = 0; i < size; ++i, ++position_) {
      const bool in_data = !command_.empty();
      const bool carried = RealTime(data[i], in_data);
      Feed(data[i], position_, carried, reply);
      HoldCut();
    }
    AutomaticStatus(faults, reply);
  }

  // A new host: the command it was in the middle of is gone with the old one, and the printer
  // reads on from its last whole command with the settings that had.
  void NewConnection() override {
    command_.clear();
    realtime_.clear();
    kanji_first_ = false;
  }

  void Tick(const Faults& faults, Bytes& reply) override {
    ReceiptPrinter::Tick(faults, reply);
    AutomaticStatus(faults, reply);
  }

  void WriteOutput(const std::string& dir, bool final) override {
    // Paper fed after the last cut with nothing on it is no receipt.
    if (final) {
      const Canvas uncut = paper_->Current();
      final = std::any_of(uncut.bits().begin(), uncut.bits().end(), [](auto b) { return b != 0; });
    }
    files_.Write(dir, *paper_, final);
  }

 private:
  // ---- the byte stream ----------------------------------------------------------------------

  // DLE EOT, DLE ENQ and DLE DC4 act the moment they arrive, also inside another command's data
  // (where their bytes stay that data): a host asks for the status while an image is on its
  // way. True when `byte` goes on with such a command that began inside a command's data.
  bool RealTime(std::uint8_t byte, bool in_data) {
    if (!realtime_.empty()) {
      realtime_.push_back(byte);
      const Length length = DleLength(realtime_);
      if (length.need >= 0) {
        const bool carried = realtime_in_data_;
        if (realtime_.size() >= static_cast<std::size_t>(length.need)) {
          RealTimeCommand();
          realtime_.clear();
        }
        return carried;
      }
      realtime_.clear();
    }
    if (byte == kDle) {
      realtime_.assign(1, byte);
      realtime_in_data_ = in_data;
      realtime_start_ = position_;
    }
    return false;
  }

  void RealTimeCommand() {
    const Bytes& c = realtime_;
    const std::size_t size = c.size();
    if (c[1] == kEot && c[2] >= 1 && c[2] <= 4) return Answer({StatusByte(c[2])});
    if (c[1] == kDc4 && c[2] == 1) return KickDrawer(c[3], c[4] * 100, c[4] * 100);
    Skipped(KindName(c), realtime_start_, size, "");
  }

  // `carried`: the byte belongs to a real-time command begun inside the data before (and has
  // been acted on); at the top of the stream it is no text.
  void Feed(std::uint8_t byte, std::uint64_t position, bool carried, Bytes& reply) {
    if (!command_.empty()) {
      ++command_size_;
      if (command_.size() < kMaxKept) command_.push_back(byte);
      recent_[(command_size_ - 1) % kRecent] = byte;
      if (command_size_ < need_) return;
      if (!complete_) {
        const Length length = CommandLengthOf(Seen(command_, recent_, command_size_), walk_);
        if (length.need < 0) return NotACommand();
        need_ = static_cast<std::size_t>(length.need);
        complete_ = length.complete;
        if (command_size_ < need_ || !complete_) return;
      }
      // A command can end before the bytes read to learn its length (GS k with CODE128 data
      // that selects no code set): those are read again, as what follows the command.
      Bytes again;
      if (command_size_ > need_) {
        again.assign(command_.begin() + static_cast<long>(need_), command_.end());
        command_.resize(need_);
        command_size_ = need_;
      }
      Command(reply);
      command_.clear();
      const std::uint64_t next = command_start_ + need_;
      for (std::size_t i = 0; i < again.size(); ++i) Feed(again[i], next + i, false, reply);
      return;
    }
    if (carried) return;
    if (kanji_first_) {
      kanji_first_ = false;
      if (printing_) AddBox(24, 24);
      return;
    }
    switch (byte) {
      case kEsc:
      case kGs:
      case kFs:
      case kDle:
        command_.assign(1, byte);
        recent_[0] = byte;
        command_start_ = position;
        command_size_ = 1;
        need_ = 2;
        complete_ = false;
        walk_ = Walk{};
        return;
      case kLf:
        if (printing_) PrintLine(modes_.line_spacing);
        return;
      case kCr:  // the line ends at LF; CR alone moves nothing
        return;
      case kHt:
        if (printing_) Tab();
        return;
      case kFf:
        if (printing_) PrintLine(0);
        return;
      case kCan:
        line_.clear();
        line_x_ = 0;
        return;
      default:
        break;
    }
    if (byte < 0x20) {  // a control code of no meaning here: one byte long, like all of them
      char kind[16];
      std::snprintf(kind, sizeof kind, "control %02X", byte);
      Skipped(kind, position, 1, "");
      return;
    }
    if (!printing_) {
      NotPrinting();
      return;
    }
    if (modes_.kanji && byte >= 0x80) {
      kanji_first_ = true;
      if (!told_kanji_) log_->Note("Kanji characters are drawn as boxes");
      told_kanji_ = true;
      return;
    }
    AddChar(byte);
  }

  // The bytes read as a command start turn out to be none: they are reported, marked in the
  // margin beside the line they came in (which they leave as it is), and the printer reads on
  // after them.
  void NotACommand() {
    log_->Unknown(command_start_, command_.data(), command_.size());
    if (printing_) marked_ = true;
    command_.clear();
  }

  // The command read is one this printer does not act on (or not with these parameters).
  void Skip(const std::string& why = "") {
    Skipped(KindName(command_), command_start_, command_size_, why);
  }
  void Skipped(const std::string& kind, std::uint64_t start, std::size_t size,
               const std::string& why) {
    if (!skipped_kinds_.insert(kind).second) return;
    log_->Note("skipped at byte " + std::to_string(start) + ": " + kind + " (" +
               std::to_string(size) + (size == 1 ? " byte)" : " bytes)") +
               (why.empty() ? "" : ": " + why));
  }

  // ---- commands -----------------------------------------------------------------------------

  void Command(Bytes& reply) {
    if (command_size_ > command_.size()) return Skip("too large to keep");
    const Bytes& c = command_;
    switch (c[0]) {
      case kEsc:
        return Esc(c);
      case kGs:
        return Gs(c, reply);
      case kFs:
        return FsCommand(c);
      default:
        return Dle(c, reply);
    }
  }

  void Esc(const Bytes& c) {
    const int n = c.size() > 2 ? c[2] : 0;
    switch (c[1]) {
      case '@':
        Reset();
        return;
      case '!':
        modes_.font_b = n & 0x01;
        modes_.bold = n & 0x08;
        modes_.height = n & 0x10 ? 2 : 1;
        modes_.width = n & 0x20 ? 2 : 1;
        modes_.underline = n & 0x80 ? 1 : 0;
        return;
      case 'E':
      case 'G':
        modes_.bold = n & 1;
        return;
      case '-':
        modes_.underline = (n == 1 || n == '1') ? 1 : (n == 2 || n == '2') ? 2 : 0;
        return;
      case 'M':
        modes_.font_b = n == 1 || n == '1';
        if (n != 0 && n != '0' && n != 1 && n != '1') Skip("font " + std::to_string(n));
        return;
      case ' ':
        modes_.spacing = n;
        return;
      case '2':
        modes_.line_spacing = kDefaultSpacing;
        return;
      case '3':
        modes_.line_spacing = n;
        return;
      case 'a':
        modes_.align = (n == 1 || n == '1') ? 1 : (n == 2 || n == '2') ? 2 : 0;
        return;
      case '$':
        if (Word(c, 2) < AreaWidth()) line_x_ = static_cast<int>(Word(c, 2));
        return;
      case '\\': {
        const int to = line_x_ + static_cast<std::int16_t>(Word(c, 2));
        if (to >= 0 && to < AreaWidth()) line_x_ = to;
        return;
      }
      case '{':
        modes_.upside_down = n & 1;
        return;
      case 'V':
        modes_.rotated = n == 1 || n == 2 || n == '1' || n == '2';
        return;
      case 't':
        if (FindCodePage(n) != nullptr) {
          modes_.code_page = n;
        } else {
          Skip("no code table " + std::to_string(n) + ", the table stays");
        }
        return;
      case 'R':
        modes_.international = n <= 10 ? n : 0;
        if (n > 10) Skip("international set " + std::to_string(n) + " printed as USA");
        return;
      case 'D':
        modes_.tabs.clear();
        for (std::size_t i = 2; i < c.size() && c[i] != 0; ++i)
          if (modes_.tabs.empty() || c[i] > modes_.tabs.back()) modes_.tabs.push_back(c[i]);
        return;
      case 'J':
        if (printing_) PrintLine(n);
        return;
      case 'd':
        if (!printing_) return;
        PrintLine(n == 0 ? 0 : modes_.line_spacing);
        for (int i = 1; i < n; ++i) paper_->Feed(modes_.line_spacing);
        return;
      case 'K':
      case 'e':
        if (!printing_) return;
        PrintLine(0);
        paper_->MoveTo(0, paper_->y() - (c[1] == 'e' ? n * modes_.line_spacing : n));
        return;
      case 'i':
      case 'm':
        return Cut();
      case 'p':  // t1, t2 in 2 ms units
        return KickDrawer(n, c[3] * 2, c[4] * 2);
      case 'Z':
        return EscZ(c);
      case 'v':
        return Answer({PaperSensorByte()});
      case 'u':
        return Answer({static_cast<std::uint8_t>(DrawerOpen() ? 0x01 : 0x00)});
      case '*':
        return BitImage(c);
      default:
        return Skip();
    }
  }

  void Gs(const Bytes& c, Bytes& reply) {
    const int n = c.size() > 2 ? c[2] : 0;
    switch (c[1]) {
      case '!':
        modes_.width = ((n >> 4) & 7) + 1;
        modes_.height = (n & 7) + 1;
        return;
      case 'B':
        modes_.reverse = n & 1;
        return;
      case 'L':
        modes_.left_margin = static_cast<int>(Word(c, 2));
        return;
      case 'W':
        modes_.area_width = static_cast<int>(Word(c, 2));
        return;
      case 'H':
        modes_.hri = n & 3;
        return;
      case 'f':
        modes_.hri_font_b = n == 1 || n == '1';
        return;
      case 'h':
        modes_.bar_height = std::max(1, n);
        return;
      case 'w':
        modes_.bar_module = std::clamp(n, 1, 6);
        return;
      case 'V':
        if (printing_ && c.size() == 4) {  // feed n dots first (103, 104: cut where it is)
          PrintLine(0);
          paper_->Feed(n >= 103 ? 0 : c[3]);
        }
        return Cut();
      case 'k':
        return Barcode(c);
      case 'v':
        return Raster(c, 8, Word(c, 4) * 8, Word(c, 6), n & 1 ? 2 : 1, n & 2 ? 2 : 1);
      case '(':
        if (c[2] == 'k') return Symbol(c);
        if (c[2] == 'L') return Graphics(c, 5);
        return Skip();
      case '8':
        if (c[2] == 'L') return Graphics(c, 7);
        return Skip();
      case 'a':
        asb_mask_ = n & 0x0F;
        asb_sent_ = false;
        if (asb_mask_ != 0) {
          AutomaticStatus(*faults_, reply);
        }
        return;
      case 'r':
        if (n == 1 || n == '1') return Answer({RollSensorByte()});
        if (n == 2 || n == '2')
          return Answer({static_cast<std::uint8_t>(DrawerOpen() ? 0x01 : 0x00)});
        return Skip();
      case 'I':
        return PrinterId(n);
      default:
        return Skip();
    }
  }

  void FsCommand(const Bytes& c) {
    switch (c[1]) {
      case '&':
        modes_.kanji = true;
        return;
      case '.':
        modes_.kanji = false;
        return;
      default:
        return Skip();
    }
  }

  // DLE EOT, ENQ and DC4 have been acted on as they came (RealTime); here they are only read.
  void Dle(const Bytes& c, Bytes& reply) {
    (void)c;
    (void)reply;
  }

  // ---- status -------------------------------------------------------------------------------

  // The printer stops, and says it is offline, with its cover open or out of paper too.
  bool Offline() const {
    return Has(Fault::kOffline) || Has(Fault::kCoverOpen) || Has(Fault::kPaperOut);
  }

  // DLE EOT n: bits 1 and 4 are always set.
  std::uint8_t StatusByte(int n) const {
    std::uint8_t b = 0x12;
    switch (n) {
      case 1:  // printer: drawer pin 3, offline
        if (DrawerOpen()) b |= 0x04;
        if (Offline()) b |= 0x08;
        break;
      case 2:  // offline cause: cover open, stopped at paper end
        if (Has(Fault::kCoverOpen)) b |= 0x04;
        if (Has(Fault::kPaperOut)) b |= 0x20;
        break;
      case 3:  // errors: none
        break;
      case 4:  // paper sensors: near end, end (an empty roll is past its near-end mark too)
        if (Has(Fault::kPaperLow) || Has(Fault::kPaperOut)) b |= 0x0C;
        if (Has(Fault::kPaperOut)) b |= 0x60;
        break;
    }
    return b;
  }

  // GS r 1 and ESC v: near end in bits 0 and 1, end in bits 2 and 3.
  std::uint8_t RollSensorByte() const {
    std::uint8_t b = 0;
    if (Has(Fault::kPaperLow) || Has(Fault::kPaperOut)) b |= 0x03;
    if (Has(Fault::kPaperOut)) b |= 0x0C;
    return b;
  }
  std::uint8_t PaperSensorByte() const { return RollSensorByte(); }

  // The four bytes of automatic status back.
  std::array<std::uint8_t, 4> AsbStatus() const {
    std::array<std::uint8_t, 4> s{0x10, 0x00, 0x00, 0x00};
    if (DrawerOpen()) s[0] |= 0x04;
    if (Offline()) s[0] |= 0x08;
    if (Has(Fault::kCoverOpen)) s[0] |= 0x20;
    s[2] = RollSensorByte();
    return s;
  }

  // Sends the status when GS a has just enabled it, or when an item it watches has changed.
  void AutomaticStatus(const Faults& faults, Bytes& reply) {
    faults_ = &faults;
    if (asb_mask_ == 0) return;
    const std::array<std::uint8_t, 4> now = AsbStatus();
    auto watched = [this](const std::array<std::uint8_t, 4>& s) {
      std::array<std::uint8_t, 4> w{};
      if (asb_mask_ & 0x01) w[0] |= s[0] & 0x04;
      if (asb_mask_ & 0x02) w[0] |= s[0] & 0x08;
      if (asb_mask_ & 0x04) {
        w[0] |= s[0] & 0x20;
        w[1] = s[1];
      }
      if (asb_mask_ & 0x08) w[2] = s[2];
      return w;
    };
    if (asb_sent_ && watched(now) == watched(asb_last_)) return;
    asb_sent_ = true;
    asb_last_ = now;
    reply.insert(reply.end(), now.begin(), now.end());
  }

  void Answer(std::initializer_list<std::uint8_t> bytes) {
    pending_reply_->insert(pending_reply_->end(), bytes.begin(), bytes.end());
  }

  void PrinterId(int n) {
    auto text = [this](const std::string& s) {
      pending_reply_->push_back(0x5F);
      pending_reply_->insert(pending_reply_->end(), s.begin(), s.end());
      pending_reply_->push_back(0x00);
    };
    switch (n) {
      case 1:
      case '1':  // model
        return Answer({0x20});
      case 2:
      case '2':  // type: autocutter, no multi-byte characters
        return Answer({0x02});
      case 3:
      case '3':  // firmware version
        return Answer({0x10});
      case 'A':
        return text("1.00 KQEMU");
      case 'B':
        return text("KQ");
      case 'C':
        return text(width_ >= 576 ? "KQEMU ESCPOS 80" : "KQEMU ESCPOS 58");
      case 'D':
        return text("KQEMU0001");
      case 'E':
        return text("PC437");
      default:
        return Skip("no such ID " + std::to_string(n));
    }
  }

  // ---- text ---------------------------------------------------------------------------------

  struct Item {
    int x;
    Canvas picture;
  };

  FontShape Shape() const { return modes_.font_b ? kFontB : kFontA; }
  int AreaWidth() const {
    return std::max(0, std::min(modes_.area_width, width_ - modes_.left_margin));
  }

  char32_t CodePoint(std::uint8_t byte) const {
    if (byte < 0x80) return byte == 0x7F ? 0 : DecodeCharacter(byte, 0, modes_.international);
    const CodePage* page = FindCodePage(modes_.code_page);
    return page != nullptr ? page->high[byte - 0x80] : 0;
  }

  // Puts a picture on the line at the print position, after the line when it does not fit.
  void Place(Canvas picture, int advance) {
    if (line_x_ + picture.width() > AreaWidth() && line_x_ > 0) PrintLine(modes_.line_spacing);
    line_.push_back({line_x_, std::move(picture)});
    line_x_ += advance;
  }

  void AddChar(std::uint8_t byte) {
    const FontShape shape = Shape();
    const Canvas& cell = CharCell(CodePoint(byte), modes_.font_b);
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
    if (modes_.rotated) {
      Canvas turned = TurnRight(picture);
      const int advance = turned.width();
      Place(std::move(turned), advance);
      return;
    }
    Place(std::move(picture), w + spacing);
  }

  void AddBox(int w, int h) {
    Canvas box(w, h);
    DrawMarkedBox(box, 1, 2, w - 2, h - 4);
    Place(std::move(box), w);
  }

  void Tab() {
    const int column_width = (Shape().width + modes_.spacing) * modes_.width;
    for (int column : modes_.tabs) {
      const int x = column * column_width;
      if (x > line_x_) {
        if (x < AreaWidth()) line_x_ = x;
        return;
      }
    }
  }

  int LineHeight() const {
    int height = 0;
    for (const Item& item : line_) height = std::max(height, item.picture.height());
    return height;
  }

  // Prints the line gathered so far and feeds `feed` dots, or the line's height when more.
  void PrintLine(int feed) {
    if (marked_) {
      marked_ = false;
      paper_->MarginMark(line_.empty() ? Shape().height : LineHeight());
    }
    if (line_.empty()) {
      line_x_ = 0;
      paper_->Feed(feed);
      return;
    }
    int right = 0, height = 0;
    for (const Item& item : line_) {
      right = std::max(right, item.x + item.picture.width());
      height = std::max(height, item.picture.height());
    }
    const int area = AreaWidth();
    int shift = 0;
    if (modes_.align == 1) shift = std::max(0, (area - right) / 2);
    if (modes_.align == 2) shift = std::max(0, area - right);
    Canvas line(area, height);
    for (const Item& item : line_)  // characters of every size stand on one base line
      line.Blit(item.picture, item.x + shift, height - item.picture.height());
    if (modes_.upside_down) line = TurnAround(line);
    PutBlock(line, 0, std::max(feed, height));
    line_.clear();
    line_x_ = 0;
  }

  // A picture of the print area's width or less, `shift` dots in, then a feed of `feed` dots
  // from its top.
  void PutBlock(const Canvas& picture, int shift, int feed) {
    const int top = paper_->y();
    paper_->SetX(modes_.left_margin + std::max(0, shift));
    paper_->Image(picture);
    paper_->MoveTo(0, top + feed);
  }

  // A picture printed at once, aligned like the text: images and symbols.
  void PutAligned(const Canvas& picture) {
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

  // ---- images -------------------------------------------------------------------------------

  // ESC * m nL nH: columns of 8 or 24 dots; the 8-dot modes have a third of the vertical
  // density and the single-density modes half the horizontal one.
  void BitImage(const Bytes& c) {
    const int mode = c[2];
    if (mode != 0 && mode != 1 && mode != 32 && mode != 33)
      return Skip("mode " + std::to_string(mode));
    if (!printing_) return NotPrinting();
    const int columns = static_cast<int>(Word(c, 3));
    const int bytes = mode >= 32 ? 3 : 1;
    const int sx = (mode == 0 || mode == 32) ? 2 : 1, sy = mode >= 32 ? 1 : 3;
    Canvas picture(columns * sx, 24);
    for (int col = 0; col < columns; ++col)
      for (int b = 0; b < bytes; ++b) {
        const std::uint8_t v = c[5 + col * bytes + b];
        for (int bit = 0; bit < 8; ++bit)
          if (v & (0x80 >> bit)) picture.FillRect(col * sx, (b * 8 + bit) * sy, sx, sy);
      }
    Place(std::move(picture), columns * sx);
  }

  // Rows of (width + 7) / 8 bytes from `offset`, scaled and printed aligned; dots beyond the
  // print area fall off the paper.
  void Raster(const Bytes& c, std::size_t offset, long width, long height, int sx, int sy) {
    if (!printing_) return NotPrinting();
    if (width <= 0 || height <= 0) return;
    const long stride = (width + 7) / 8;
    const long shown = std::min<long>(width, (AreaWidth() + sx - 1) / sx);
    Canvas picture(static_cast<int>(shown) * sx, static_cast<int>(height) * sy);
    for (long y = 0; y < height; ++y)
      for (long x = 0; x < shown; ++x) {
        const std::size_t i = offset + static_cast<std::size_t>(y * stride + x / 8);
        if (i < c.size() && (c[i] & (0x80 >> (x % 8))))
          picture.FillRect(static_cast<int>(x) * sx, static_cast<int>(y) * sy, sx, sy);
      }
    PutAligned(picture);
  }

  // GS ( L and GS 8 L: the graphics buffer. `at` is where m fn start.
  void Graphics(const Bytes& c, std::size_t at) {
    if (c.size() < at + 2) return Skip();
    const int fn = c[at + 1];
    if (fn == 112 && c.size() >= at + 10) {
      // m fn a bx by c xL xH yL yH data
      if (c[at + 2] != 48) return Skip("multi-tone graphics");
      graphics_.assign(c.begin() + static_cast<long>(at), c.end());
      return;
    }
    if (fn == 50 || fn == 2) {
      if (graphics_.size() < 10) return;
      const Bytes g = std::move(graphics_);
      graphics_.clear();
      Raster(g, 10, Word(g, 6), Word(g, 8), g[3] == 2 ? 2 : 1, g[4] == 2 ? 2 : 1);
      return;
    }
    Skip("function " + std::to_string(fn));
  }

  // ---- symbols ------------------------------------------------------------------------------

  // Human readable text under or over a symbol, centred on `width` dots.
  Canvas HriLine(const std::string& text, int width) const {
    const FontShape shape = modes_.hri_font_b ? kFontB : kFontA;
    Canvas line(std::max(width, static_cast<int>(text.size()) * shape.width), shape.height);
    int x = (line.width() - static_cast<int>(text.size()) * shape.width) / 2;
    for (char ch : text) {
      line.Blit(CharCell(static_cast<unsigned char>(ch), modes_.hri_font_b), x, 0);
      x += shape.width;
    }
    return line;
  }

  void Barcode(const Bytes& c) {
    const std::uint8_t type = c[2];
    const std::size_t from = type <= 6 ? 3 : 4;
    if (c.size() < from) return Skip("barcode type " + std::to_string(type));
    std::string text(c.begin() + static_cast<long>(from), c.end());
    if (type <= 6 && !text.empty() && text.back() == '\0') text.pop_back();
    Symbology symbology;
    if (!SymbologyOf(type, symbology)) return Skip("barcode type " + std::to_string(type));
    if (type > 6 && c.size() < from + c[3])
      return Skip("CODE128 data selects no code set ({A, {B, {C): read as text");
    if (!printing_) return NotPrinting();
    std::vector<bool> modules;
    std::string human;
    const int module = modes_.bar_module;
    Canvas bars;
    if (EncodeBarcode(symbology, text, modules, human)) {
      bars.Reset(static_cast<int>(modules.size()) * module, modes_.bar_height);
      for (std::size_t i = 0; i < modules.size(); ++i)
        if (modules[i]) bars.FillRect(static_cast<int>(i) * module, 0, module, modes_.bar_height);
    } else {
      log_->Note("barcode at byte " + std::to_string(command_start_) +
                 " cannot be encoded: " + text);
      bars.Reset(std::min(AreaWidth(), 24 * kFontA.width), modes_.bar_height);
      DrawMarkedBox(bars, 0, 0, bars.width(), bars.height());
      human = text;
    }
    const bool above = modes_.hri & 1, below = (modes_.hri & 2) || modules.empty();
    const Canvas over = HriLine(above ? human : "", bars.width());
    const Canvas under = HriLine(below ? human : "", bars.width());
    const int w = std::max({bars.width(), over.width(), under.width()});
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
  void Symbol(const Bytes& c) {
    if (c.size() < 7) return Skip();
    const int cn = c[5], fn = c[6];
    const int p = c.size() > 7 ? c[7] : 0;
    const int p2 = c.size() > 8 ? c[8] : 0;
    // A value out of range leaves the setting as it was.
    auto out_of_range = [this](const char* what, int value) {
      Skip(std::string(what) + " " + std::to_string(value) + " out of range, the setting stays");
    };
    if (cn == 49) {
      switch (fn) {
        case 65:  // model
          if (p == 49) Skip("QR model 1 is printed as model 2");
          if (p != 49 && p != 50) Skip("QR model " + std::to_string(p) + " is printed as model 2");
          return;
        case 67:
          if (p < 1 || p > 16) return out_of_range("QR module size", p);
          modes_.qr_module = p;
          return;
        case 69:
          if (p < 48 || p > 51) return out_of_range("QR error correction", p);
          modes_.qr_level = "LMQH"[p - 48];
          return;
        case 80:
          if (c.size() < 8) return Skip("QR data without its m byte");
          qr_data_.assign(c.begin() + 8, c.end());
          return;
        case 81:
          return PrintQr();
        default:
          return Skip("QR function " + std::to_string(fn));
      }
    }
    if (cn == 48) {
      switch (fn) {
        case 65:
          if (p > 30) return out_of_range("PDF417 columns", p);
          modes_.pdf_columns = p;
          return;
        case 66:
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
          if (c.size() < 8) return Skip("PDF417 data without its m byte");
          pdf_data_.assign(c.begin() + 8, c.end());
          return;
        case 81:
          return PrintPdf417();
        default:
          return Skip("PDF417 function " + std::to_string(fn));
      }
    }
    Skip("symbol " + std::to_string(cn));
  }

  // ESC Z m n k dL dH data: a QR code of version m (0: as small as fits; drawn as small as fits
  // in any case), error correction n ('L', 'M', 'Q', 'H'), modules of k dots.
  void EscZ(const Bytes& c) {
    const int level = c[3], module = c[4];
    const char* levels = "LMQH";
    const char* found = level != 0 ? std::strchr(levels, level) : nullptr;
    if (found == nullptr || module < 1 || module > 8)
      return Skip("error correction " + std::to_string(level) + ", module " +
                  std::to_string(module));
    if (!printing_) return NotPrinting();
    ModuleGrid grid;
    const std::string data(c.begin() + 7, c.end());
    if (data.empty() || !EncodeQr(data, *found, grid)) {
      log_->Note("QR code at byte " + std::to_string(command_start_) + " not printed");
      return;
    }
    PutGrid(grid, module, module);
  }

  void PutGrid(const ModuleGrid& grid, int sx, int sy) {
    Canvas picture(grid.width * sx, grid.height * sy);
    for (int y = 0; y < grid.height; ++y)
      for (int x = 0; x < grid.width; ++x)
        if (grid.Get(x, y)) picture.FillRect(x * sx, y * sy, sx, sy);
    PutAligned(picture);
  }

  void PrintQr() {
    if (!printing_) return NotPrinting();
    ModuleGrid grid;
    if (qr_data_.empty() || !EncodeQr(qr_data_, modes_.qr_level, grid)) {
      log_->Note("QR code at byte " + std::to_string(command_start_) + " not printed: " +
                 (qr_data_.empty() ? "no data stored" : "the data does not fit"));
      return;
    }
    PutGrid(grid, modes_.qr_module, modes_.qr_module);
  }

  void PrintPdf417() {
    if (!printing_) return NotPrinting();
    ModuleGrid grid;
    if (pdf_data_.empty() || !EncodePdf417(pdf_data_, modes_.pdf_columns, modes_.pdf_rows,
                                           modes_.pdf_level, modes_.pdf_truncated, grid)) {
      log_->Note("PDF417 at byte " + std::to_string(command_start_) + " not printed");
      return;
    }
    PutGrid(grid, modes_.pdf_module, modes_.pdf_module * modes_.pdf_row_height);
  }

  // ---- paper --------------------------------------------------------------------------------

  void Cut() {
    if (!printing_) return NotPrinting();
    PrintLine(0);
    paper_->Cut();
  }

  void Reset() {
    modes_ = Modes{};
    modes_.tabs = DefaultTabs();
    line_.clear();
    line_x_ = 0;
    graphics_.clear();
    kanji_first_ = false;
  }

  const int width_;
  Modes modes_;
  bool told_kanji_ = false;

  Bytes command_;  // the command being read, its first kMaxKept bytes
  std::size_t command_size_ = 0;
  std::size_t need_ = 0;
  bool complete_ = false;
  std::uint64_t command_start_ = 0;
  std::array<std::uint8_t, kRecent> recent_{};  // its last bytes
  Walk walk_;
  std::uint64_t position_ = 0;
  Bytes realtime_;  // a real-time command being read
  bool realtime_in_data_ = false;
  std::uint64_t realtime_start_ = 0;
  bool marked_ = false;  // bytes not understood came with the line being gathered
  std::set<std::string> skipped_kinds_;
  bool kanji_first_ = false;

  std::vector<Item> line_;
  int line_x_ = 0;
  Bytes graphics_;
  std::string qr_data_, pdf_data_;

  int asb_mask_ = 0;
  bool asb_sent_ = false;
  std::array<std::uint8_t, 4> asb_last_{};
  Bytes* pending_reply_ = nullptr;
};

std::unique_ptr<Device> MakeEscpos(const DeviceOptions& options) {
  return std::make_unique<EscposPrinter>(options);
}

}  // namespace

KQEMU_DEVICE(escpos, "generic ESC/POS receipt printer, 80 mm (--width 384: 58 mm)", MakeEscpos);

}  // namespace kqemu
