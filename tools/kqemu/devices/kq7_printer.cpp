// The KQ7 printer: 640 dots across, text placed at a cursor cell, raster images, a cover query,
// a status text and a block check of everything received since the last reset.
#include <algorithm>
#include <array>
#include <memory>

#include "tools/kqemu/devices/printer_base.h"
#include "tools/kqemu/render/glyphs.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {
namespace {

enum Op {
  kInit,      // 1B 40: also starts a new block check
  kCoverBig,  // 1B 63: the cover query alone, or big text c1..c5 text 00
  kCover,     // 1B 43: the cover query
  kCheck,     // 1B 59: answers the block check
  kLineFeed,  // 0A
  kReturn,    // 0D
  kMove,      // 1B 24 column row
  kMode,      // 1B 21 style width height
  kCode,      // 1B 50 text 0D: printed, answered 01 (00 when it could not be printed)
  kBarcode,   // 1D 6B type height module hri column, text 00
  kEject,     // 1B 0C
  kStatus,    // 1B 4F: status text ending in 0A
  kCut,       // 1B 69
  kRaster,    // 1B 2A wL wH hL hH rows
};

constexpr std::array<CommandShape, 14> kTable = {{
    {{0x1B, 0x40, 0}, 2, 0, Tail::kNone, kInit},
    {{0x1B, 0x63, 0}, 2, 5, Tail::kUntilNul, kCoverBig},
    {{0x1B, 0x43, 0}, 2, 0, Tail::kNone, kCover},
    {{0x1B, 0x59, 0}, 2, 0, Tail::kNone, kCheck},
    {{0x0A, 0, 0}, 1, 0, Tail::kNone, kLineFeed},
    {{0x0D, 0, 0}, 1, 0, Tail::kNone, kReturn},
    {{0x1B, 0x24, 0}, 2, 2, Tail::kNone, kMove},
    {{0x1B, 0x21, 0}, 2, 3, Tail::kNone, kMode},
    {{0x1B, 0x50, 0}, 2, 0, Tail::kUntilCr, kCode},
    {{0x1D, 0x6B, 0}, 2, 5, Tail::kUntilNul, kBarcode},
    {{0x1B, 0x0C, 0}, 2, 0, Tail::kNone, kEject},
    {{0x1B, 0x4F, 0}, 2, 0, Tail::kNone, kStatus},
    {{0x1B, 0x69, 0}, 2, 0, Tail::kNone, kCut},
    {{0x1B, 0x2A, 0}, 2, 4, Tail::kRaster, kRaster},
}};

constexpr int kWidth = 640;
constexpr int kLinePitch = 30;  // dots from one text line to the next

int Scale(std::uint8_t n) { return std::clamp<int>(n, 1, 8); }

class Kq7Printer : public PrinterBase {
 public:
  explicit Kq7Printer(const DeviceOptions& options) : PrinterBase(options, kTable, kWidth) {}

  void View(ViewState& state) override {
    PrinterBase::View(state);
    state.switches.push_back(Fault::kBadChecksum);
  }

  // ESC c with nothing behind it for a moment is the cover query, not the start of big text.
  void Idle(const Faults& faults, std::vector<std::uint8_t>& reply) override {
    const std::vector<std::uint8_t>& pending = reader().pending();
    if (pending.size() == 2 && pending[0] == 0x1B && pending[1] == 0x63) {
      reader().Abandon();
      reply.push_back(faults.Has(Fault::kCoverOpen) ? 0x01 : 0x00);
    }
  }

 protected:
  void Byte(std::uint8_t byte) override { check_ ^= byte; }

  void Text(std::uint8_t byte) override { paper().Char(byte, style_); }

  void Command(const CommandReader& r, std::vector<std::uint8_t>& reply) override {
    const std::uint8_t* p = r.params();
    const std::string text(r.data().begin(), r.data().end());
    switch (r.shape().op) {
      case kInit:
        check_ = 0;
        style_ = TextStyle{};
        break;
      case kCover:
        reply.push_back(faults().Has(Fault::kCoverOpen) ? 0x01 : 0x00);
        break;
      case kCoverBig: {
        if (!Printing()) break;
        // c1 width, c2 height (1..8), c3 style bits (08 bold, 80 underline), c4 column, c5 row.
        TextStyle big{Scale(p[0]), Scale(p[1]), (p[2] & 0x08) != 0, (p[2] & 0x80) != 0};
        paper().MoveTo(p[3] * kCellWidth, p[4] * kLinePitch);
        for (char c : text) paper().Char(static_cast<std::uint8_t>(c), big);
        break;
      }
      case kCheck:
        reply.push_back(faults().Has(Fault::kBadChecksum) ? static_cast<std::uint8_t>(~check_)
                                                          : check_);
        break;
      case kLineFeed:
        if (Printing()) paper().NewLine(kLinePitch);
        break;
      case kReturn:
        if (Printing()) paper().CarriageReturn();
        break;
      case kMove:
        if (Printing()) paper().MoveTo(p[0] * kCellWidth, p[1] * kLinePitch);
        break;
      case kMode:
        // m1 style bits (08 bold, 80 underline), m2 width, m3 height (0 and 1 are normal).
        style_ = TextStyle{Scale(p[1]), Scale(p[2]), (p[0] & 0x08) != 0, (p[0] & 0x80) != 0};
        break;
      case kCode:
        if (Printing()) {
          for (char c : text) paper().Char(static_cast<std::uint8_t>(c), style_);
          paper().NewLine(kLinePitch);
        }
        reply.push_back(Printing() ? 0x01 : 0x00);
        break;
      case kBarcode:
        // type, bar height in dots (0: 80), module width (0: 2), text above 1 / below 2, column.
        if (Symbology s; !SymbologyOf(p[0], s)) {
          log_->Unknown(r.start(), r.unknown().data(), r.unknown().size());
        }
        if (Printing()) {
          if (paper().x() > 0) paper().NewLine(0);
          paper().SetX(p[4] * kCellWidth);
          paper().Barcode(p[0], text, p[1] == 0 ? 80 : p[1], p[2] == 0 ? 2 : std::min<int>(p[2], 6),
                          p[3] & 3);
        }
        break;
      case kEject:
      case kCut:
        if (Printing()) paper().Cut();
        break;
      case kStatus: {
        const std::string status = StatusText(faults()) + "\n";
        reply.insert(reply.end(), status.begin(), status.end());
        break;
      }
      case kRaster: {
        if (!Printing()) break;
        const int w = p[0] + 256 * p[1], nb = (w + 7) / 8;
        const std::vector<std::uint8_t>& d = r.data();
        // Dots beyond the paper's width fall off it; rows beyond what was kept are not drawn.
        const int h =
            std::min<int>(p[2] + 256 * p[3], nb > 0 ? static_cast<int>(d.size()) / nb : 0);
        const int shown = std::min(w, kWidth);
        Canvas image(shown, h);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < shown; ++x)
            if (d[static_cast<std::size_t>(y) * nb + x / 8] & (0x80 >> (x % 8))) image.Set(x, y);
        paper().Image(image);
        paper().NewLine(0);
        break;
      }
    }
  }

 private:
  std::uint8_t check_ = 0;
  TextStyle style_;
};

std::unique_ptr<Device> MakeKq7(const DeviceOptions& o) { return std::make_unique<Kq7Printer>(o); }

}  // namespace

KQEMU_DEVICE(kq7, "KQ7 printer, 640 dots, cover, status text, block check, raster images", MakeKq7);

}  // namespace kqemu
