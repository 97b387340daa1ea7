// The KQ3, KQ9 and KQ71 receipt printers: 576 dots across, ESC-style line commands.
#include <algorithm>
#include <array>
#include <memory>

#include "tools/kqemu/devices/printer_base.h"
#include "tools/kqemu/render/glyphs.h"

namespace kqemu {
namespace {

enum Op {
  kInit,            // 1B 40
  kLineFeed,        // 0A
  kCarriageReturn,  // 0D
  kTab,             // 09
  kFormFeed,        // 0C
  kLineSpacing,     // 1B 33 n
  kPageLength,      // 1B 43 n
  kFeed,            // 1B 4A n
  kReverseFeed,     // 1B 4B n
  kPrintMode,       // 1B 21 n
  kCharMode,        // 1B 7E n
  kDrawerPulse,     // 1B 70 m t1 t2
  kCharSpacing,     // 1B 20 n
  kFullCut,         // 1B 69
  kPartialCut,      // 1B 6D
  kBitImage,        // 1B 2A m cL cH and that many bytes of columns
  kCharSet,         // 1B 52 n
  kFont79,          // 1B 4D
  kFont99,          // 1B 50
  kWideOn,          // 1B 0E
  kWideOff,         // 1B 14
  kWide,            // 1B 57 n
  kTall,            // 1B 68 n
  kHeight,          // 1B 78 n
  kHndOn,           // 1B 0F
  kHndOff,          // 1B 12
  kHnd,             // 1B 7B n
  kPanel,           // 1B 65 n
  kTabs,            // 1B 44 positions 00
  kBell,            // 07: drawer
  kSub,             // 1A: drawer
  kStatus,          // 1B 76
  kDownload,        // 1F 2A hb nb rows
  kDownloadEnd,     // 1D 25
  kPrintDownload,   // 1D 2F n
  kBarHeight,       // 1D 68 n
  kBarWidth,        // 1D 77 n
  kBarcode,         // 1D 6B m data
  kAlign,           // 1B 61 n
  kNul,             // 00
};

constexpr CommandShape Esc(std::uint8_t b, std::uint8_t params, int op, Tail tail = Tail::kNone) {
  return {{0x1B, b, 0}, 2, params, tail, op};
}
constexpr CommandShape Gs(std::uint8_t b, std::uint8_t params, int op, Tail tail = Tail::kNone) {
  return {{0x1D, b, 0}, 2, params, tail, op};
}
constexpr CommandShape Ctl(std::uint8_t b, int op) { return {{b, 0, 0}, 1, 0, Tail::kNone, op}; }

constexpr std::array kKq3Table = {
    Esc(0x40, 0, kInit),        Ctl(0x0A, kLineFeed),
    Ctl(0x0C, kFormFeed),       Esc(0x33, 1, kLineSpacing),
    Esc(0x43, 1, kPageLength),  Esc(0x4A, 1, kFeed),
    Esc(0x4B, 1, kReverseFeed), Esc(0x21, 1, kPrintMode),
    Esc(0x7E, 1, kCharMode),    Esc(0x70, 3, kDrawerPulse),
    Esc(0x20, 1, kCharSpacing), Esc(0x69, 0, kFullCut),
    Esc(0x6D, 0, kPartialCut),  Esc(0x2A, 3, kBitImage, Tail::kCounted),
    Esc(0x52, 1, kCharSet),
};

constexpr std::array kKq9Table = {
    Esc(0x40, 0, kInit),
    Ctl(0x0A, kLineFeed),
    Ctl(0x0D, kCarriageReturn),
    Ctl(0x09, kTab),
    Ctl(0x0C, kFormFeed),
    Esc(0x21, 1, kPrintMode),
    Esc(0x4D, 0, kFont79),
    Esc(0x50, 0, kFont99),
    Esc(0x0E, 0, kWideOn),
    Esc(0x14, 0, kWideOff),
    Esc(0x57, 1, kWide),
    Esc(0x68, 1, kTall),
    Esc(0x78, 1, kHeight),
    Esc(0x0F, 0, kHndOn),
    Esc(0x12, 0, kHndOff),
    Esc(0x7B, 1, kHnd),
    Esc(0x65, 1, kPanel),
    Esc(0x7E, 1, kCharMode),
    Esc(0x44, 0, kTabs, Tail::kUntilNul),
    Esc(0x70, 3, kDrawerPulse),
    Ctl(0x07, kBell),
    Ctl(0x1A, kSub),
    Esc(0x76, 0, kStatus),
    Esc(0x52, 1, kCharSet),
    Esc(0x43, 1, kPageLength),
    Esc(0x20, 1, kCharSpacing),
    Esc(0x2A, 3, kBitImage, Tail::kCounted),
};

constexpr std::array kKq71Table = {
    Esc(0x40, 0, kInit),
    Ctl(0x0A, kLineFeed),
    Ctl(0x0C, kFormFeed),
    Ctl(0x00, kNul),
    Esc(0x33, 1, kLineSpacing),
    Esc(0x43, 1, kPageLength),
    Esc(0x4A, 1, kFeed),
    Esc(0x4B, 1, kReverseFeed),
    Esc(0x21, 1, kPrintMode),
    Esc(0x70, 3, kDrawerPulse),
    Esc(0x20, 1, kCharSpacing),
    Esc(0x69, 0, kFullCut),
    Esc(0x6D, 0, kPartialCut),
    Esc(0x2A, 3, kBitImage, Tail::kCounted),
    Esc(0x52, 1, kCharSet),
    Esc(0x61, 1, kAlign),
    Esc(0x76, 0, kStatus),
    CommandShape{{0x1F, 0x2A, 0}, 2, 2, Tail::kDownload, kDownload},
    Gs(0x25, 0, kDownloadEnd),
    Gs(0x2F, 1, kPrintDownload),
    Gs(0x68, 1, kBarHeight),
    Gs(0x77, 1, kBarWidth),
    Gs(0x6B, 1, kBarcode, Tail::kBarcode),
};

enum class Family { kKq3, kKq9, kKq71 };

constexpr int kWidth = 576;
constexpr int kDefaultSpacing = 60;  // half dots: 30 dots, a 24-dot cell and 6 between lines

class LinePrinter : public PrinterBase {
 public:
  LinePrinter(const DeviceOptions& options, Family family, std::span<const CommandShape> table)
      : PrinterBase(options, table, kWidth), family_(family) {
    Reset();
  }

 protected:
  void Reset() {
    mode_ = 0;
    char_mode_ = 0;
    wide_ = tall_ = false;
    height_ = 1;
    spacing_units_ = kDefaultSpacing;
    char_spacing_ = 0;
    align_ = 0;
    bar_height_ = 162;
    bar_module_ = 3;
    tabs_.clear();
  }

  TextStyle Style() const {
    TextStyle s;
    if (family_ == Family::kKq71) {
      // KQ71 print mode: 01 double height, 20 double width, 08 bold, 80 underline.
      s.height = (mode_ & 0x01) ? 2 : 1;
    } else {
      // KQ3 and KQ9 print mode: 10 double height, 20 double width, 08 bold, 80 underline; 01
      // selects the small font, printed here in the same cell.
      s.height = (mode_ & 0x10) ? 2 : 1;
    }
    s.width = (mode_ & 0x20) ? 2 : 1;
    if (wide_) s.width = 2;
    if (tall_) s.height = std::max(s.height, 2);
    // Character mode 02 enlarges characters to double height (the mode KQ3 big text uses).
    if (char_mode_ == 0x02) s.height = std::max(s.height, 2);
    s.height = std::max(s.height, height_);
    s.bold = (mode_ & 0x08) != 0;
    s.underline = (mode_ & 0x80) != 0;
    return s;
  }

  void Text(std::uint8_t byte) override { paper().Char(byte, Style(), char_spacing_ / 2); }

  void Cut() {
    paper().Cut();
    feed_remainder_ = 0;
  }

  // The count in the header is the number of image bytes that follow: one a column of 8 dots,
  // three a column of 24 (a last column short of bytes is white below what came).
  void BitImage(const std::uint8_t* p, const std::vector<std::uint8_t>& data) {
    const int mode = p[0];
    const int count = p[1] + 256 * p[2];
    const bool tall = mode >= 32;
    if (mode != 0 && mode != 1 && mode != 32 && mode != 33) {
      BadParameter(reader());
      return;
    }
    if (!Printing()) return;
    const int rows = tall ? 24 : 8;
    const int per_column = rows / 8;
    const int columns = (count + per_column - 1) / per_column;
    // Columns beyond the paper's width fall off it; a stream cut short leaves them white.
    const int shown = std::min(columns, kWidth);
    Canvas image(shown, rows);
    for (int c = 0; c < shown; ++c) {
      for (int k = 0; k < rows; ++k) {
        const std::size_t at = static_cast<std::size_t>(c) * per_column + k / 8;
        if (at < data.size() && (data[at] & (0x80 >> (k % 8)))) image.Set(c, k);
      }
    }
    // Modes 0 and 32 are single density: each column two dots wide.
    paper().Image(image, (mode == 0 || mode == 32) ? 2 : 1, 1);
  }

  void PrintDownload(int n) {
    if (!Printing()) return;
    if (download_.Empty()) {
      Note("1D 2F: no image downloaded");
      return;
    }
    const int sx = (n & 1) ? 2 : 1, sy = (n & 2) ? 2 : 1;
    if (paper().x() > 0) paper().NewLine(0);
    const int w = download_.width() * sx;
    if (align_ == 1) paper().SetX(std::max(0, (kWidth - w) / 2));
    if (align_ == 2) paper().SetX(std::max(0, kWidth - w));
    paper().Image(download_, sx, sy);
    paper().NewLine(0);
  }

  void Command(const CommandReader& r, std::vector<std::uint8_t>& reply) override {
    const std::uint8_t* p = r.params();
    switch (r.shape().op) {
      case kInit:
        Reset();
        break;
      case kNul:
        break;  // fill byte: ignored, as by any printer
      case kLineFeed:
        if (Printing()) paper().NewLine(spacing_units_ / 2);
        break;
      case kCarriageReturn:
        if (Printing()) paper().CarriageReturn();
        break;
      case kTab: {
        if (!Printing()) break;
        const int column = paper().x() / kCellWidth;
        int next = (column / 8 + 1) * 8;
        for (std::uint8_t t : tabs_) {
          if (t > column) {
            next = t;
            break;
          }
        }
        paper().SetX(next * kCellWidth);
        break;
      }
      case kFormFeed:
        // The end of a form: the page so far becomes one picture.
        if (Printing()) Cut();
        break;
      case kLineSpacing:
        spacing_units_ = p[0];
        break;
      case kFeed:
        FeedUnits(p[0]);
        break;
      case kReverseFeed:
        if (Printing()) paper().MoveTo(0, paper().y() - p[0] / 2);
        break;
      case kPrintMode:
        mode_ = p[0];
        break;
      case kCharMode:
        char_mode_ = p[0];
        break;
      case kDrawerPulse:
        Note("cash box pulse");
        break;
      case kBell:
      case kSub:
        Note("cash box opened");
        break;
      case kCharSpacing:
        char_spacing_ = p[0];
        break;
      case kFullCut:
      case kPartialCut:
        if (Printing()) Cut();
        break;
      case kBitImage:
        BitImage(p, r.data());
        break;
      case kPageLength:
      case kCharSet:
      case kFont79:
      case kFont99:
      case kHndOn:
      case kHndOff:
      case kHnd:
      case kPanel:
        // Accepted settings that change nothing on the emulated paper.
        break;
      case kWideOn:
        wide_ = true;
        break;
      case kWideOff:
        wide_ = false;
        break;
      case kWide:
        wide_ = (p[0] & 1) != 0;
        break;
      case kTall:
        tall_ = (p[0] & 1) != 0;
        break;
      case kHeight:
        height_ = p[0] == 0x30 ? 2 : p[0] == 0x32 ? 4 : 1;
        break;
      case kTabs:
        tabs_.assign(r.data().begin(), r.data().end());
        std::sort(tabs_.begin(), tabs_.end());
        break;
      case kStatus:
        reply.push_back(StatusByte(faults()));
        break;
      case kDownload: {
        const int hb = p[0], nb = p[1];
        download_.Reset(nb * 8, hb * 8);
        const std::vector<std::uint8_t>& d = r.data();
        for (int y = 0; y < hb * 8; ++y)
          for (int x = 0; x < nb * 8; ++x)
            if (d[static_cast<std::size_t>(y) * nb + x / 8] & (0x80 >> (x % 8)))
              download_.Set(x, y);
        break;
      }
      case kDownloadEnd:
        break;
      case kPrintDownload:
        PrintDownload(p[0]);
        break;
      case kBarHeight:
        bar_height_ = std::max<int>(1, p[0]);
        break;
      case kBarWidth:
        bar_module_ = std::clamp<int>(p[0], 1, 6);
        break;
      case kBarcode:
        if (Symbology s; !SymbologyOf(p[0], s)) {
          log_->Unknown(r.start(), r.unknown().data(), r.unknown().size());
        }
        if (Printing()) {
          paper().Barcode(p[0], std::string(r.data().begin(), r.data().end()), bar_height_,
                          bar_module_, 2, align_);
        }
        break;
      case kAlign:
        align_ = p[0] <= 2 ? p[0] : (p[0] >= '0' && p[0] <= '2' ? p[0] - '0' : 0);
        break;
    }
  }

 private:
  Family family_;
  std::uint8_t mode_ = 0;
  std::uint8_t char_mode_ = 0;
  bool wide_ = false;
  bool tall_ = false;
  int height_ = 1;
  int spacing_units_ = kDefaultSpacing;
  int char_spacing_ = 0;
  int align_ = 0;
  int bar_height_ = 162;
  int bar_module_ = 3;
  std::vector<std::uint8_t> tabs_;
  Canvas download_;
};

std::unique_ptr<Device> MakeKq3(const DeviceOptions& o) {
  return std::make_unique<LinePrinter>(o, Family::kKq3, kKq3Table);
}
std::unique_ptr<Device> MakeKq9(const DeviceOptions& o) {
  return std::make_unique<LinePrinter>(o, Family::kKq9, kKq9Table);
}
std::unique_ptr<Device> MakeKq71(const DeviceOptions& o) {
  return std::make_unique<LinePrinter>(o, Family::kKq71, kKq71Table);
}

}  // namespace

KQEMU_DEVICE(kq3, "KQ3 receipt printer, 576 dots", MakeKq3);
KQEMU_DEVICE(kq9, "KQ9 receipt printer, 576 dots, status byte", MakeKq9);
KQEMU_DEVICE(kq71, "KQ71 receipt printer, 576 dots, downloaded image, barcodes", MakeKq71);

}  // namespace kqemu
