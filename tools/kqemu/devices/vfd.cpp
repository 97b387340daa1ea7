// The 2 x 20 vacuum-fluorescent customer display: ESC/US commands, a cursor, scroll modes,
// downloaded characters, windows, macros and a clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "tools/kqemu/devices/char_grid.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/devices/vfd.h"
#include "tools/kqemu/devices/vfd_screen.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {
namespace {

constexpr int kRows = VfdScreen::kRows;
constexpr int kColumns = VfdScreen::kColumns;

// The display's command bytes.
constexpr std::uint8_t kBs = 0x08;    // cursor left
constexpr std::uint8_t kHt = 0x09;    // cursor right
constexpr std::uint8_t kLf = 0x0A;    // cursor down
constexpr std::uint8_t kHome = 0x0B;  // cursor to the top left
constexpr std::uint8_t kFf = 0x0C;    // clear
constexpr std::uint8_t kCr = 0x0D;    // cursor to the left end
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kUs = 0x1F;

// ESC commands: the byte after ESC and the command's whole length (0: length in the data).
struct Command {
  std::uint8_t code;
  int length;
};
constexpr Command kEscCommands[] = {
    {0x40, 2},  // ESC @ initialise
    {0x74, 3},  // ESC t n code table
    {0x52, 3},  // ESC R n international set
    {0x26, 5},  // ESC & 1 c n, then 5 bytes a character: download
    {0x3F, 2},  // ESC ? delete downloaded characters
    {0x25, 3},  // ESC % n downloaded set on/off
    {0x57, 8},  // ESC W n a x1 y1 x2 y2 window
    {0x3D, 3},  // ESC = n peripheral select
};
constexpr Command kUsCommands[] = {
    {0x24, 4},  // US $ x y cursor to column x, row y
    {0x0A, 2},  // US LF cursor up
    {0x0D, 2},  // US CR cursor to the right end
    {0x42, 2},  // US B cursor to the bottom left
    {0x58, 3},  // US X n brightness 1..4
    {0x45, 3},  // US E n blink interval
    {0x72, 3},  // US r n reverse characters
    {0x01, 2},  // US 1 overwrite mode
    {0x02, 2},  // US 2 vertical scroll mode
    {0x03, 2},  // US 3 horizontal scroll mode
    {0x3A, 2},  // US : macro definition start / end
    {0x5E, 4},  // US ^ n m run the macro
    {0x40, 2},  // US @ self-test
    {0x54, 4},  // US T h m set the clock
    {0x55, 2},  // US U show the clock
};

int CommandLength(const Command* table, std::size_t count, std::uint8_t code) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].code == code) return table[i].length;
  }
  return -1;
}

constexpr int kDownloadGlyphBytes = 5;
constexpr std::size_t kMacroCapacity = 256;
constexpr int kDay = 24 * 60;  // minutes

using Mode = VfdScreen::Mode;
using Window = VfdScreen::Window;

class Vfd final : public ByteFedDevice, private GlyphSource {
  static constexpr DisplayLook kLook{{12, 16, 14}, {80, 255, 210}, {24, 40, 36}};

 public:
  Vfd(Log* log, std::function<std::int64_t()> seconds) : log_(log), seconds_(std::move(seconds)) {
    Initialise();
    clock_base_ = seconds_();
  }

  void WriteOutput(const std::string& dir, bool final) override {
    (void) final;
    if (clock_shown_) ShowClock();
    WriteGridOutput(dir, screen_.grid, kLook, this, screen_.row,
                    std::min(screen_.column, screen_.window.right), brightness_);
    changed_ = false;
  }

  void View(ViewState& state) override {
    if (clock_shown_) ShowClock();
    ShowGrid(state, screen_.grid, kLook, this, screen_.row,
             std::min(screen_.column, screen_.window.right), brightness_);
  }

 private:
  bool Downloaded(const Cell& cell, Glyph& glyph) const override {
    if (!downloads_on_ || !defined_[cell.code]) return false;
    glyph = downloaded_[cell.code];
    return true;
  }

  // One byte from the line. Commands may arrive split anywhere, so they gather in `pending_`.
  void Feed(std::uint8_t byte) override {
    const std::uint64_t position = position_++;
    if (pending_.empty()) pending_start_ = position;
    pending_.push_back(byte);
    if (!Complete()) return;
    std::vector<std::uint8_t> command;
    command.swap(pending_);
    if (!selected_ && !(command.size() == 3 && command[0] == kEsc && command[1] == 0x3D)) {
      return;  // for the other device on the line
    }
    if (recording_ && !IsMacroMark(command)) {
      if (macro_.size() + command.size() <= kMacroCapacity) {
        macro_.insert(macro_.end(), command.begin(), command.end());
      } else {
        log_->Note("macro full at byte " + std::to_string(pending_start_));
      }
    }
    Execute(command, pending_start_);
  }

  static bool IsMacroMark(const std::vector<std::uint8_t>& command) {
    return command.size() == 2 && command[0] == kUs && command[1] == 0x3A;
  }

  // Whether `pending_` holds a whole command (or a byte to be reported).
  bool Complete() const {
    if (pending_[0] != kEsc && pending_[0] != kUs) return true;
    if (pending_.size() < 2) return false;
    int length = pending_[0] == kEsc
                     ? CommandLength(kEscCommands, std::size(kEscCommands), pending_[1])
                     : CommandLength(kUsCommands, std::size(kUsCommands), pending_[1]);
    if (length < 0) return true;
    if (pending_[0] == kEsc && pending_[1] == 0x26 && pending_.size() >= 5) {
      length = 5 + kDownloadGlyphBytes * pending_[4];
    }
    return static_cast<int>(pending_.size()) >= length;
  }

  void Execute(const std::vector<std::uint8_t>& c, std::uint64_t at) {
    changed_ = true;
    if (clock_shown_) {
      ShowClock();
      clock_shown_ = false;  // any data ends the clock; its last time stays on the screen
    }
    const std::uint8_t first = c[0];
    if (first != kEsc && first != kUs) {
      switch (first) {
        case kBs:
          return screen_.Left();
        case kHt:
          return screen_.Right();
        case kLf:
          return screen_.Down();
        case kHome:
          return screen_.MoveTo(screen_.window.left, screen_.window.top);
        case kFf:
          return screen_.ClearWindow();
        case kCr:
          return screen_.MoveTo(screen_.window.left, screen_.row);
        default:
          if (first < 0x20) return Unknown(at, c);
          return Write(first);
      }
    }
    if (first == kEsc && !ExecuteEsc(c)) return Unknown(at, c);
    if (first == kUs && !ExecuteUs(c)) return Unknown(at, c);
  }

  bool ExecuteEsc(const std::vector<std::uint8_t>& c) {
    switch (c[1]) {
      case 0x40:
        Initialise();
        return true;
      case 0x74:
        if (!KnownCodeTable(c[2])) log_->Note("code table " + std::to_string(c[2]) + " shown as 0");
        table_ = c[2];
        return true;
      case 0x52:
        if (c[2] > 10) return false;
        international_ = c[2];
        return true;
      case 0x26: {
        if (c[2] != 1) return false;
        for (int i = 0; i < c[4]; ++i) {
          const int code = (c[3] + i) & 0xFF;
          Glyph glyph{};
          // On the wire a column byte has its top dot in bit 7.
          for (int x = 0; x < kDownloadGlyphBytes; ++x) {
            const std::uint8_t column = c[5 + i * kDownloadGlyphBytes + x];
            for (int y = 0; y < 8; ++y) {
              if (column & (0x80 >> y)) glyph[x] |= static_cast<std::uint8_t>(1 << y);
            }
          }
          downloaded_[code] = glyph;
          defined_[code] = true;
        }
        return true;
      }
      case 0x3F:
        defined_.fill(false);
        return true;
      case 0x25:
        downloads_on_ = (c[2] & 1) != 0;
        return true;
      case 0x57:
        return SetWindow(c[2], c[3], c[4], c[5], c[6], c[7]);
      case 0x3D:
        selected_ = (c[2] & 2) != 0;
        if (!selected_) log_->Note("deselected: the data that follows is for another device");
        return true;
    }
    return false;
  }

  bool ExecuteUs(const std::vector<std::uint8_t>& c) {
    switch (c[1]) {
      case 0x24: {
        const int x = screen_.window.left + c[2] - 1, y = screen_.window.top + c[3] - 1;
        if (c[2] < 1 || c[3] < 1 || x > screen_.window.right || y > screen_.window.bottom)
          return false;
        screen_.MoveTo(x, y);
        return true;
      }
      case 0x0A:
        return screen_.Up(), true;
      case 0x0D:
        return screen_.MoveTo(screen_.window.right, screen_.row), true;
      case 0x42:
        return screen_.MoveTo(screen_.window.left, screen_.window.bottom), true;
      case 0x58:
        if (c[2] < 1 || c[2] > 4) return false;
        brightness_ = c[2];
        return true;
      case 0x45:
        return blink_ = c[2], true;
      case 0x72:
        return reverse_ = (c[2] & 1) != 0, true;
      case 0x01:
        return screen_.mode = Mode::kOverwrite, true;
      case 0x02:
        return screen_.mode = Mode::kVertical, true;
      case 0x03:
        return screen_.mode = Mode::kHorizontal, true;
      case 0x3A:
        if (running_macro_) return false;
        recording_ = !recording_;
        if (recording_) macro_.clear();
        return true;
      case 0x5E:
        return RunMacro(c[3]);
      case 0x40:
        SelfTest();
        return true;
      case 0x54:
        if (c[2] > 23 || c[3] > 59) return false;
        clock_minutes_ = c[2] * 60 + c[3];
        clock_base_ = seconds_();
        return true;
      case 0x55:
        screen_.grid.Clear();
        clock_shown_ = true;
        ShowClock();
        return true;
    }
    return false;
  }

  void Unknown(std::uint64_t at, const std::vector<std::uint8_t>& c) {
    log_->Unknown(at, c.data(), c.size());
  }

  void Initialise() {
    screen_.grid.Clear();
    screen_.window = Window{};
    for (Window& w : windows_) w = Window{};
    window_set_.fill(false);
    screen_.row = screen_.column = 0;
    screen_.mode = Mode::kOverwrite;
    brightness_ = 4;
    blink_ = 0;
    reverse_ = false;
    table_ = 0;
    international_ = 0;
    defined_.fill(false);
    downloads_on_ = false;
    selected_ = true;
    recording_ = false;
  }

  void SelfTest() {
    Initialise();
    static constexpr char kLine1[] = "VFD 2x20 SELF-TEST  ";
    for (int c = 0; c < kColumns; ++c) {
      screen_.grid.At(0, c) = Cell{static_cast<std::uint8_t>(kLine1[c]), char32_t(kLine1[c])};
      const std::uint8_t code = static_cast<std::uint8_t>(0x30 + c);
      screen_.grid.At(1, c) = Cell{code, char32_t(code)};
    }
  }

  bool SetWindow(int number, int set, int x1, int y1, int x2, int y2) {
    if (number < 1 || number > 4) return false;
    if (set == 0) {
      window_set_[number - 1] = false;
      if (current_window_ == number) {
        current_window_ = 0;
        screen_.window = Window{};
      }
      return true;
    }
    if (set != 1 || x1 < 1 || y1 < 1 || x2 > kColumns || y2 > kRows || x1 > x2 || y1 > y2) {
      return false;
    }
    windows_[number - 1] = Window{x1 - 1, y1 - 1, x2 - 1, y2 - 1};
    window_set_[number - 1] = true;
    current_window_ = number;
    screen_.window = windows_[number - 1];
    screen_.MoveTo(screen_.window.left, screen_.window.top);
    return true;
  }

  bool RunMacro(int repeats) {
    if (running_macro_ || recording_) return false;
    running_macro_ = true;
    const std::vector<std::uint8_t> macro = macro_;
    for (int i = 0; i < std::max(repeats, 1); ++i) {
      for (std::uint8_t byte : macro) Feed(byte);
    }
    running_macro_ = false;
    return true;
  }

  void ShowClock() {
    const std::int64_t elapsed = (seconds_() - clock_base_) / 60;
    const int minutes = static_cast<int>(((clock_minutes_ + elapsed) % kDay + kDay) % kDay);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    for (int i = 0; i < 5; ++i) {
      screen_.grid.At(kRows - 1, kColumns - 5 + i) =
          Cell{static_cast<std::uint8_t>(text[i]), char32_t(text[i])};
    }
  }

  // A character at the cursor, as the selected tables read its byte.
  void Write(std::uint8_t code) {
    screen_.Write(Cell{code, DecodeCharacter(code, table_, international_), reverse_});
  }

  Log* log_;
  std::function<std::int64_t()> seconds_;
  VfdScreen screen_;
  std::uint64_t position_ = 0;
  std::uint64_t pending_start_ = 0;
  std::vector<std::uint8_t> pending_;

  int brightness_ = 4;
  int blink_ = 0;
  bool reverse_ = false;
  int table_ = 0;
  int international_ = 0;
  std::array<Glyph, 256> downloaded_{};
  std::array<bool, 256> defined_{};
  bool downloads_on_ = false;
  std::array<Window, 4> windows_{};
  std::array<bool, 4> window_set_{};
  int current_window_ = 0;
  bool selected_ = true;
  std::vector<std::uint8_t> macro_;
  bool recording_ = false;
  bool running_macro_ = false;
  int clock_minutes_ = 0;
  std::int64_t clock_base_ = 0;
  bool clock_shown_ = false;
};

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Device> MakeVfd(const DeviceOptions& options) {
  return std::make_unique<Vfd>(options.log, SteadySeconds);
}

}  // namespace

std::unique_ptr<Device> MakeVfdWithClock(Log* log, std::function<std::int64_t()> seconds) {
  return std::make_unique<Vfd>(log, std::move(seconds));
}

KQEMU_DEVICE(vfd, "2 x 20 VFD customer display", MakeVfd);

}  // namespace kqemu
