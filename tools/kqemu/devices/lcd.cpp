// The 2-row and 4-row LCD customer displays: whole lines written or inserted by ESC q s, text, CR.
#include <algorithm>

#include "tools/kqemu/devices/char_grid.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {
namespace {

constexpr int kColumns = 20;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kUs = 0x1F;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLineCommand = 0x71;  // ESC q s: a line follows, ended by CR
constexpr std::uint8_t kClear = 0x0D;        // US CR: clear the screen
constexpr std::uint8_t kOpenBox = 0x47;      // ESC G CR: pulse the cash box on the pole's port
// Longer lines than this are cut; the rest of such a line is reported.
constexpr std::size_t kLineCapacity = 256;

// What each selector letter does: the row it names and whether it inserts.
struct Selector {
  std::uint8_t letter;
  int row;
  bool insert;
};
constexpr Selector kTwoRow[] = {{'E', 0, false}, {'F', 1, false}, {'K', 0, true}, {'L', 1, true}};
constexpr Selector kFourRow[] = {{'A', 0, false}, {'B', 1, false}, {'C', 2, false}, {'D', 3, false},
                                 {'G', 0, true},  {'H', 1, true},  {'I', 2, true},  {'J', 3, true}};

class Lcd final : public ByteFedDevice {
  static constexpr DisplayLook kLook{{150, 190, 60}, {20, 40, 20}, {138, 176, 56}};

 public:
  Lcd(Log* log, int rows) : log_(log), grid_(rows, kColumns) {}

  void WriteOutput(const std::string& dir, bool final) override {
    (void) final;
    WriteGridOutput(dir, grid_, kLook, nullptr, -1, -1, 4);
    changed_ = false;
  }

  void View(ViewState& state) override { ShowGrid(state, grid_, kLook, nullptr, -1, -1, 4); }

 private:
  void Feed(std::uint8_t byte) override {
    const std::uint64_t position = position_++;
    if (in_line_) {
      if (byte == kCr) return selector_ == nullptr ? SkipLine() : EndLine();
      if (line_.size() < kLineCapacity) {
        line_.push_back(byte);
      } else {
        ++overflow_;
      }
      return;
    }
    if (pending_.empty() && byte != kEsc && byte != kUs) {
      stray_.Add(position, &byte, 1);
      return;
    }
    FlushStray();
    if (pending_.empty()) start_ = position;
    pending_.push_back(byte);
    if (pending_.size() < 2) return;
    if (pending_[0] == kUs) {
      if (pending_[1] != kClear) return Unknown();
      grid_.Clear();
      changed_ = true;
      pending_.clear();
      return;
    }
    if (pending_[1] == kOpenBox) {
      if (pending_.size() < 3) return;
      if (pending_[2] != kCr) return Unknown();
      log_->Note("cash box opened");
      pending_.clear();
      return;
    }
    if (pending_[1] != kLineCommand) return Unknown();
    if (pending_.size() < 3) return;
    // A letter this display does not have: its text is skipped up to the CR and reported.
    selector_ = Find(pending_[2]);
    in_line_ = true;
    line_start_ = start_;
    line_.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }

  void SkipLine() {
    in_line_ = false;
    line_.push_back(kCr);
    log_->Unknown(line_start_, line_.data(), line_.size());
    if (overflow_ > 0) log_->Note("and " + std::to_string(overflow_) + " more bytes of that line");
    overflow_ = 0;
  }

  void FlushStray() { stray_.Flush(*log_); }

  const Selector* Find(std::uint8_t letter) const {
    const Selector* begin = grid_.rows() == 2 ? std::begin(kTwoRow) : std::begin(kFourRow);
    const Selector* end = grid_.rows() == 2 ? std::end(kTwoRow) : std::end(kFourRow);
    const Selector* found =
        std::find_if(begin, end, [&](const Selector& s) { return s.letter == letter; });
    return found == end ? nullptr : found;
  }

  void EndLine() {
    in_line_ = false;
    changed_ = true;
    const int row = selector_->row;
    line_.erase(line_.begin(), line_.begin() + 3);  // the command itself
    if (selector_->insert) {
      for (int r = grid_.rows() - 1; r > row; --r) grid_.CopyRow(r - 1, r);
    }
    grid_.ClearRow(row);
    const std::size_t shown = std::min<std::size_t>(line_.size(), kColumns);
    for (std::size_t c = 0; c < shown; ++c) {
      grid_.At(row, static_cast<int>(c)) = Cell{line_[c], DecodeCharacter(line_[c], 0, 0)};
    }
    if (line_.size() > shown) {
      // The text past the last column does not fit: reported, with its position.
      log_->Unknown(line_start_ + 3 + shown, line_.data() + shown, line_.size() - shown);
    }
    if (overflow_ > 0) log_->Note("and " + std::to_string(overflow_) + " more bytes of that line");
    overflow_ = 0;
  }

  void Unknown() {
    log_->Unknown(start_, pending_.data(), pending_.size());
    pending_.clear();
  }

  Log* log_;
  CharGrid grid_;
  std::uint64_t position_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t line_start_ = 0;
  std::vector<std::uint8_t> pending_;
  StrayRun stray_;
  bool in_line_ = false;
  const Selector* selector_ = nullptr;
  std::vector<std::uint8_t> line_;
  std::size_t overflow_ = 0;
};

std::unique_ptr<Device> MakeLcd2(const DeviceOptions& options) {
  return std::make_unique<Lcd>(options.log, 2);
}
std::unique_ptr<Device> MakeLcd4(const DeviceOptions& options) {
  return std::make_unique<Lcd>(options.log, 4);
}

}  // namespace

KQEMU_DEVICE(lcd2, "2 x 20 LCD customer display (line commands)", MakeLcd2);
KQEMU_DEVICE(lcd4, "4 x 20 LCD customer display (line commands)", MakeLcd4);

}  // namespace kqemu
