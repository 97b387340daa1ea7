#include "tools/kqemu/render/canvas.h"

#include <algorithm>

namespace kqemu {

void Canvas::Reset(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  stride_ = (width_ + 7) / 8;
  bits_.assign(static_cast<std::size_t>(stride_) * height_, 0);
}

void Canvas::EnsureHeight(int height) {
  if (height <= height_) return;
  height_ = height;
  bits_.resize(static_cast<std::size_t>(stride_) * height_, 0);
}

void Canvas::Set(int x, int y, bool black) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::uint8_t& byte = bits_[static_cast<std::size_t>(y) * stride_ + x / 8];
  const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (x % 8));
  byte = black ? (byte | mask) : (byte & ~mask);
}

bool Canvas::Get(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return (bits_[static_cast<std::size_t>(y) * stride_ + x / 8] & (0x80 >> (x % 8))) != 0;
}

void Canvas::FillRect(int x, int y, int w, int h, bool black) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height_);
  if (x0 >= x1) return;
  // A row of dots is a run of bytes with partial ones at its ends.
  const int b0 = x0 / 8, b1 = (x1 - 1) / 8;
  const auto head = static_cast<std::uint8_t>(0xFF >> (x0 % 8));
  const auto tail = static_cast<std::uint8_t>(0xFF << (7 - (x1 - 1) % 8));
  for (int yy = y0; yy < y1; ++yy) {
    std::uint8_t* row = bits_.data() + static_cast<std::size_t>(yy) * stride_;
    for (int b = b0; b <= b1; ++b) {
      std::uint8_t mask = 0xFF;
      if (b == b0) mask &= head;
      if (b == b1) mask &= tail;
      row[b] = black ? (row[b] | mask) : (row[b] & ~mask);
    }
  }
}

void Canvas::FrameRect(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  FillRect(x, y, w, 1);
  FillRect(x, y + h - 1, w, 1);
  FillRect(x, y, 1, h);
  FillRect(x + w - 1, y, 1, h);
}

void Canvas::Blit(const Canvas& src, int x, int y, int sx, int sy) {
  if (sx == 1 && sy == 1 && x >= 0) {
    // Unscaled: whole bytes, shifted into place, row by row.
    const int shift = x % 8, first = x / 8;
    const std::uint8_t last_mask =
        width_ % 8 == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - width_ % 8));
    for (int yy = 0; yy < src.height(); ++yy) {
      const int row = y + yy;
      if (row < 0 || row >= height_) continue;
      const std::uint8_t* from = src.bits_.data() + static_cast<std::size_t>(yy) * src.stride_;
      std::uint8_t* to = bits_.data() + static_cast<std::size_t>(row) * stride_;
      for (int i = 0; i < src.stride_ && first + i < stride_; ++i) {
        if (from[i] == 0) continue;
        to[first + i] |= static_cast<std::uint8_t>(from[i] >> shift);
        if (shift != 0 && first + i + 1 < stride_)
          to[first + i + 1] |= static_cast<std::uint8_t>(from[i] << (8 - shift));
      }
      if (stride_ > 0) to[stride_ - 1] &= last_mask;
    }
    return;
  }
  for (int yy = 0; yy < src.height(); ++yy)
    for (int xx = 0; xx < src.width(); ++xx)
      if (src.Get(xx, yy)) FillRect(x + xx * sx, y + yy * sy, sx, sy);
}

void Canvas::Clear() { std::fill(bits_.begin(), bits_.end(), 0); }

}  // namespace kqemu
