// The D304 dot-matrix sign: 240 x 64 dots, showing one image at a time.
//
// An image is ESC Z b a v r, then r rows. The fifth byte v is the row's byte count for a text
// image and its width in dots for a bitmap image, and both arrive the same way, so the sign
// tells them apart by the data: a width of 30 dots or more is a bitmap width (a text row holds at
// most 29 bytes); below that, once r rows of (v + 7) / 8 bytes have come, the image is shown as a
// bitmap, and replaced by the text reading when the data goes on to r rows of v bytes. A new
// ESC Z right after the bitmap's rows settles the bitmap reading.
#include <algorithm>
#include <array>

#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {
namespace {

constexpr int kWidth = 240;
constexpr int kHeight = 64;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kImage = 0x5A;  // ESC Z b a v r
constexpr std::size_t kHeaderSize = 6;
constexpr int kMaxTextRowBytes = 29;

// Picture geometry: each dot a lit square on a dark panel.
constexpr int kDot = 4;
constexpr int kPitch = 5;
constexpr int kMargin = 10;
constexpr std::uint8_t kBackground[3] = {16, 8, 4};
constexpr std::uint8_t kLit[3] = {255, 170, 20};
constexpr std::uint8_t kUnlit[3] = {48, 26, 10};

class D304 final : public ByteFedDevice {
 public:
  explicit D304(Log* log) : log_(log) {}

  void WriteOutput(const std::string& dir, bool final) override {
    FlushStray();
    if (final && receiving_ && !tentative_) {
      log_->Note("image incomplete: " + std::to_string(data_.size()) + " of " +
                 std::to_string(LongSize()) + " bytes");
      Show(row_bytes_long_, width_long_);
    }
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Draw(width, height, rgb);
    WriteFileAtomic(dir + "/sign.png", EncodePngRgb(width, height, rgb));
    changed_ = false;
  }

  void View(ViewState& state) override {
    FlushStray();
    state.kind = ViewState::Kind::kSign;
    state.switches = {Fault::kCtsOff};
    Draw(state.width, state.height, state.rgb);
    state.lit = 0;
    for (const auto& row : panel_)
      state.lit += static_cast<int>(std::count(row.begin(), row.end(), true));
  }

 private:
  // The panel as sign.png shows it: lit and unlit dots on the background.
  void Draw(int& width, int& height, std::vector<std::uint8_t>& rgb) const {
    width = 2 * kMargin + kWidth * kPitch - (kPitch - kDot);
    height = 2 * kMargin + kHeight * kPitch - (kPitch - kDot);
    rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
    for (std::size_t i = 0; i < rgb.size(); i += 3)
      std::copy(kBackground, kBackground + 3, &rgb[i]);
    // Each panel row is drawn once as a line of pixels and copied to the dot's other lines.
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> line(rgb.begin(), rgb.begin() + stride);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* colour = panel_[y][x] ? kLit : kUnlit;
        for (int px = 0; px < kDot; ++px) {
          std::uint8_t* pixel = &line[(static_cast<std::size_t>(kMargin + x * kPitch + px)) * 3];
          pixel[0] = colour[0];
          pixel[1] = colour[1];
          pixel[2] = colour[2];
        }
      }
      for (int py = 0; py < kDot; ++py) {
        std::copy(line.begin(), line.end(),
                  rgb.begin() + static_cast<std::ptrdiff_t>((kMargin + y * kPitch + py) * stride));
      }
    }
  }

  std::size_t ShortSize() const { return static_cast<std::size_t>(rows_) * row_bytes_short_; }
  std::size_t LongSize() const { return static_cast<std::size_t>(rows_) * row_bytes_long_; }

  void Feed(std::uint8_t byte) override {
    const std::uint64_t position = position_++;
    if (!receiving_) return Header(byte, position);
    data_.push_back(byte);
    if (tentative_ && data_.size() == ShortSize() + 2 && data_[ShortSize()] == kEsc &&
        data_[ShortSize() + 1] == kImage) {
      // The next image has begun: the last one was a bitmap.
      receiving_ = tentative_ = false;
      header_.assign({kEsc, kImage});
      header_start_ = position - 1;
      data_.clear();
      return;
    }
    if (data_.size() == ShortSize() && row_bytes_short_ != row_bytes_long_) {
      Show(row_bytes_short_, width_short_);
      tentative_ = true;
    }
    if (data_.size() == LongSize()) {
      Show(row_bytes_long_, width_long_);
      receiving_ = tentative_ = false;
      data_.clear();
    }
  }

  void Header(std::uint8_t byte, std::uint64_t position) {
    if (header_.empty()) header_start_ = position;
    header_.push_back(byte);
    const bool prefix_ok = header_[0] == kEsc && (header_.size() < 2 || header_[1] == kImage);
    if (!prefix_ok) {
      const bool restart = header_.size() == 2 && header_[1] == kEsc;
      stray_.Add(header_start_, header_.data(), header_.size() - (restart ? 1 : 0));
      header_.clear();
      if (restart) {
        header_.push_back(kEsc);
        header_start_ = position;
      }
      return;
    }
    FlushStray();
    if (header_.size() < kHeaderSize) return;
    const int v = header_[4];
    rows_ = header_[5];
    header_.clear();
    // The long reading: v bytes a row (text image); the short one: v dots a row (bitmap).
    row_bytes_short_ = (v + 7) / 8;
    width_short_ = v;
    if (v > kMaxTextRowBytes) {
      row_bytes_long_ = row_bytes_short_;
      width_long_ = v;
    } else {
      row_bytes_long_ = v;
      width_long_ = 8 * v;
    }
    receiving_ = true;
    tentative_ = false;
    data_.clear();
    if (LongSize() == 0) {
      Show(0, 0);
      receiving_ = false;
    }
  }

  void FlushStray() { stray_.Flush(*log_); }

  // Puts the received rows on the panel, read as `row_bytes` bytes a row of which `width` dots
  // are shown; the image starts at the top left and what lies beyond the panel is not shown.
  void Show(int row_bytes, int width) {
    for (auto& row : panel_) row.fill(false);
    for (int y = 0; y < std::min(rows_, kHeight); ++y) {
      for (int x = 0; x < std::min(width, kWidth); ++x) {
        const std::size_t index = static_cast<std::size_t>(y) * row_bytes + x / 8;
        if (index < data_.size() && (data_[index] & (0x80 >> (x % 8)))) panel_[y][x] = true;
      }
    }
    if (rows_ > kHeight || width > kWidth) {
      log_->Note("image of " + std::to_string(width) + " x " + std::to_string(rows_) +
                 " dots cut to the panel");
    }
    changed_ = true;
  }

  Log* log_;
  std::uint64_t position_ = 0;
  std::uint64_t header_start_ = 0;
  std::vector<std::uint8_t> header_;
  StrayRun stray_;
  bool receiving_ = false;
  bool tentative_ = false;
  int rows_ = 0;
  int row_bytes_short_ = 0, width_short_ = 0;
  int row_bytes_long_ = 0, width_long_ = 0;
  std::vector<std::uint8_t> data_;
  std::array<std::array<bool, kWidth>, kHeight> panel_{};
};

std::unique_ptr<Device> MakeD304(const DeviceOptions& options) {
  return std::make_unique<D304>(options.log);
}

}  // namespace

KQEMU_DEVICE(d304, "D304 dot-matrix sign, 240 x 64 dots", MakeD304);

}  // namespace kqemu
