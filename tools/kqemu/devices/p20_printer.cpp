// The P20 station printer: a receipt station (R) and a journal station (J) side by side, 288
// dots each, B addressing both; a stored header printed at the top of every receipt; a stamp.
#include <algorithm>
#include <array>
#include <memory>

#include "tools/kqemu/devices/printer_base.h"
#include "tools/kqemu/render/glyphs.h"
#include "tools/kqemu/render/png.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {
namespace {

enum Op {
  kOpenBox,  // 1B 47 0D
  kCut,      // 1B 43 0D
  kStamp,    // 1B 53 0D
  kReset,    // 1B 52 0D
  kCutAt,    // 1B 56 s 0D
  kFeed,     // 1B 4C s d 0D
  kPrint,    // 1B 50 s d text 0D; 0E before a character prints it enlarged
  kHeader,   // 1B 73 L, L bytes of lines ending in 0A
  kStatus,   // 1B 4F 0D
  kIsOpen,   // 1B 3F 0D
};

constexpr std::array<CommandShape, 10> kTable = {{
    {{0x1B, 0x47, 0x0D}, 3, 0, Tail::kNone, kOpenBox},
    {{0x1B, 0x43, 0x0D}, 3, 0, Tail::kNone, kCut},
    {{0x1B, 0x53, 0x0D}, 3, 0, Tail::kNone, kStamp},
    {{0x1B, 0x52, 0x0D}, 3, 0, Tail::kNone, kReset},
    {{0x1B, 0x56, 0}, 2, 2, Tail::kNone, kCutAt},
    {{0x1B, 0x4C, 0}, 2, 3, Tail::kNone, kFeed},
    {{0x1B, 0x50, 0}, 2, 2, Tail::kUntilCr, kPrint},
    {{0x1B, 0x73, 0}, 2, 1, Tail::kLength, kHeader},
    {{0x1B, 0x4F, 0x0D}, 3, 0, Tail::kNone, kStatus},
    {{0x1B, 0x3F, 0x0D}, 3, 0, Tail::kNone, kIsOpen},
}};

constexpr int kStationWidth = 288;  // 24 characters
constexpr int kGap = 16;
constexpr int kLinePitch = 30;

class P20Printer : public PrinterBase {
 public:
  explicit P20Printer(const DeviceOptions& options)
      : PrinterBase(options, kTable, kStationWidth), journal_(kStationWidth) {}

  // A station that has run its maximum length cuts on its own (see Paper); both stations are cut
  // there together, so that a receipt never cut still goes to the files piece by piece and the
  // pictures do not pile up in memory.
  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               std::vector<std::uint8_t>& reply) override {
    PrinterBase::Receive(data, size, faults, reply);
    while (!own_paper_.cut().empty() || !journal_.cut().empty()) {
      const bool receipt_cut = !own_paper_.cut().empty();
      const bool journal_cut = !journal_.cut().empty();
      const Canvas receipt = receipt_cut ? own_paper_.cut().front() : own_paper_.Current();
      const Canvas journal = journal_cut ? journal_.cut().front() : journal_.Current();
      cut_.push_back(Picture(receipt, journal));
      if (receipt_cut) {
        own_paper_.cut().erase(own_paper_.cut().begin());
      } else {
        own_paper_.Cut();
        own_paper_.cut().clear();
      }
      if (journal_cut) {
        journal_.cut().erase(journal_.cut().begin());
      } else {
        journal_.Cut();
        journal_.cut().clear();
      }
    }
  }

  bool Changed() const override { return !cut_.empty(); }

  void View(ViewState& state) override {
    state.kind = ViewState::Kind::kPrinter;
    state.switches = PrinterSwitches();
    state.paper = Picture(own_paper_.Current(), journal_.Current());
    state.receipts = written_ + static_cast<int>(cut_.size());
  }

  void WriteOutput(const std::string& dir, bool final) override {
    for (const Canvas& c : cut_) {
      char name[32];
      std::snprintf(name, sizeof name, "/receipt-%03d.png", ++written_);
      WritePng(dir + name, c);
    }
    cut_.clear();
    if (final && (!own_paper_.Blank() || !journal_.Blank())) {
      char name[32];
      std::snprintf(name, sizeof name, "/receipt-%03d.png", written_ + 1);
      WritePng(dir + name, Picture(own_paper_.Current(), journal_.Current()));
    }
  }

 protected:
  void Text(std::uint8_t byte) override {
    // Text outside a print command goes to the receipt station.
    Start(own_paper_);
    own_paper_.Char(byte, TextStyle{});
  }

  // The stations a station letter addresses: R receipt, J journal, anything else both.
  template <typename F>
  void Stations(std::uint8_t s, F f) {
    if (s != 'J') f(own_paper_);
    if (s != 'R') f(journal_);
  }

  void Start(Paper& paper) {
    if (&paper == &own_paper_ && own_paper_.Blank() && !header_.empty()) {
      for (std::uint8_t b : header_) {
        if (b == 0x0A) {
          own_paper_.NewLine(kLinePitch);
        } else {
          own_paper_.Char(b, TextStyle{});
        }
      }
    }
  }

  void Command(const CommandReader& r, std::vector<std::uint8_t>& reply) override {
    const std::uint8_t* p = r.params();
    switch (r.shape().op) {
      case kOpenBox:
        Note("cash box opened");
        break;
      case kCut:
        if (Printing()) Cut();
        break;
      case kCutAt:
        if (p[1] != 0x0D) return BadParameter(r);
        if (Printing()) Cut();
        break;
      case kStamp:
        if (!Printing()) break;
        Start(own_paper_);
        if (own_paper_.x() > 0) own_paper_.NewLine(0);
        {
          Canvas stamp(120, 40);
          stamp.FrameRect(0, 0, 120, 40);
          stamp.FrameRect(2, 2, 116, 36);
          const char* word = "STAMP";
          for (int i = 0; word[i]; ++i)
            stamp.Blit(Glyph(static_cast<std::uint8_t>(word[i])), 30 + i * 12, 8);
          own_paper_.SetX((kStationWidth - 120) / 2);
          own_paper_.Image(stamp);
          own_paper_.NewLine(kLinePitch);
        }
        break;
      case kReset:
        break;
      case kFeed:
        if (p[2] != 0x0D) return BadParameter(r);
        if (Printing()) {
          Stations(p[0], [&](Paper& paper) {
            for (int i = 0; i < p[1] - '0' && i < 64; ++i) paper.NewLine(kLinePitch);
          });
        }
        break;
      case kPrint: {
        if (!Printing()) break;
        const std::vector<std::uint8_t>& text = r.data();
        // The digit is the number of lines fed after the text; the line ends in any case.
        const int lines = std::clamp(p[1] - '0', 1, 64);
        Stations(p[0], [&](Paper& paper) {
          Start(paper);
          for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == 0x0E && i + 1 < text.size()) {
              TextStyle big{2, 2, false, false};
              paper.Char(text[++i], big);
              if (text[i] >= 0x80 && i + 1 < text.size() && text[i + 1] >= 0x80)
                paper.Char(text[++i], big);
            } else if (text[i] < 0x20) {
              paper.UnknownBox();
              std::uint8_t b = text[i];
              log_->Unknown(r.start() + 4 + i, &b, 1);
            } else {
              paper.Char(text[i], TextStyle{});
            }
          }
          for (int i = 0; i < lines; ++i) paper.NewLine(kLinePitch);
        });
        break;
      }
      case kHeader:
        header_ = r.data();
        break;
      case kStatus: {
        const std::string status = StatusText(faults()) + "\r";
        reply.insert(reply.end(), status.begin(), status.end());
        break;
      }
      case kIsOpen:
        reply.push_back(faults().Has(Fault::kDrawerOpen) ? '1' : '0');
        reply.push_back(0x0D);
        break;
    }
  }

 private:
  void Cut() {
    if (own_paper_.Blank() && journal_.Blank()) return;
    cut_.push_back(Picture(own_paper_.Current(), journal_.Current()));
    own_paper_.Cut();
    journal_.Cut();
    own_paper_.cut().clear();
    journal_.cut().clear();
  }

  // Receipt station left, journal right, a dotted line between them.
  static Canvas Picture(const Canvas& receipt, const Canvas& journal) {
    const int h = std::max({receipt.height(), journal.height(), 1});
    Canvas out(2 * kStationWidth + kGap, h);
    out.Blit(receipt, 0, 0);
    out.Blit(journal, kStationWidth + kGap, 0);
    for (int y = 0; y < h; y += 4) out.FillRect(kStationWidth + kGap / 2, y, 1, 2);
    return out;
  }

  Paper journal_;
  std::vector<std::uint8_t> header_;
  std::vector<Canvas> cut_;
  int written_ = 0;
};

std::unique_ptr<Device> MakeP20(const DeviceOptions& o) { return std::make_unique<P20Printer>(o); }

}  // namespace

KQEMU_DEVICE(p20, "P20 station printer: receipt and journal, 288 dots each, header, stamp",
             MakeP20);

}  // namespace kqemu
