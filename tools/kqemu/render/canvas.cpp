#include "tools/kqemu/render/canvas.h"

#include <algorithm>
#include <cstring>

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

void Canvas::SetHeight(int height) {
  height_ = std::max(height, 0);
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

namespace {

std::uint64_t Load(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);  // most significant byte leftmost, like the dots
}

void Store(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// ORs the `from_bytes` bytes of one row, moved right by `shift` (0..7) dots, into the
// `to_bytes` bytes at `to` (with `room` bytes to the row's end): eight bytes at a time, the
// rest byte by byte.
void OrRow(std::uint8_t* to, int to_bytes, const std::uint8_t* from, int from_bytes, int shift,
           int room) {
  if (from_bytes < 8 && room >= 8) {
    // A character's row: one word, read and written once.
    std::uint64_t v = 0;
    for (int b = 0; b < from_bytes; ++b) v |= static_cast<std::uint64_t>(from[b]) << (56 - 8 * b);
    v >>= shift;
    if (v != 0) Store(to, Load(to) | v);
    return;
  }
  int k = 0;
  for (; k + 8 <= from_bytes && k + 8 <= to_bytes; k += 8) {
    std::uint64_t v = Load(from + k) >> shift;
    if (shift != 0 && k > 0) v |= static_cast<std::uint64_t>(from[k - 1]) << (64 - shift);
    if (v != 0) Store(to + k, Load(to + k) | v);
  }
  for (; k < to_bytes; ++k) {
    unsigned v = k < from_bytes ? from[k] >> shift : 0;
    if (shift != 0 && k > 0 && k - 1 < from_bytes) v |= (from[k - 1] << (8 - shift)) & 0xFF;
    to[k] |= static_cast<std::uint8_t>(v);
  }
}

// A row of `width` dots with each dot made `sx` wide, up to `limit` dots.
void WidenRow(const std::uint8_t* from, int width, int sx, int limit,
              std::vector<std::uint8_t>& out) {
  std::fill(out.begin(), out.end(), 0);
  for (int x = 0; x < width; ++x) {
    if (!(from[x / 8] & (0x80 >> (x % 8)))) continue;
    for (int d = x * sx; d < std::min((x + 1) * sx, limit); ++d)
      out[d / 8] |= static_cast<std::uint8_t>(0x80 >> (d % 8));
  }
}

}  // namespace

void Canvas::Blit(const Canvas& src, int x, int y, int sx, int sy) {
  if (x < 0 || sx < 1 || sy < 1) {
    for (int yy = 0; yy < src.height(); ++yy)
      for (int xx = 0; xx < src.width(); ++xx)
        if (src.Get(xx, yy)) FillRect(x + xx * sx, y + yy * sy, sx, sy);
    return;
  }
  // Whole rows, moved into place by words; a scaled row is widened first (from its dots alone)
  // and used sy times. An unscaled one is copied as its bytes are and leaves no dot in the
  // bits past the right edge.
  const bool scaled = sx > 1 || sy > 1;
  const int shift = x % 8, first = x / 8;
  const std::uint8_t last_mask =
      width_ % 8 == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - width_ % 8));
  std::vector<std::uint8_t> wide;
  int from_bytes = src.stride_;
  if (scaled) {
    from_bytes = (src.width_ * sx + 7) / 8;
    wide.resize(static_cast<std::size_t>(from_bytes));
  }
  const int to_bytes = std::max(0, std::min(stride_ - first, from_bytes + (shift != 0 ? 1 : 0)));
  for (int yy = 0; yy < src.height(); ++yy) {
    const int top = y + yy * sy;
    if (top + sy <= 0 || top >= height_) continue;
    const std::uint8_t* from = src.bits_.data() + static_cast<std::size_t>(yy) * src.stride_;
    if (scaled) {
      WidenRow(from, src.width_, sx, width_ - x, wide);
      from = wide.data();
    }
    for (int row = std::max(top, 0); row < std::min(top + sy, height_); ++row) {
      std::uint8_t* to = bits_.data() + static_cast<std::size_t>(row) * stride_;
      if (to_bytes > 0) OrRow(to + first, to_bytes, from, from_bytes, shift, stride_ - first);
      if (!scaled && stride_ > 0) to[stride_ - 1] &= last_mask;
    }
  }
}

void Canvas::Clear() { std::fill(bits_.begin(), bits_.end(), 0); }

}  // namespace kqemu
