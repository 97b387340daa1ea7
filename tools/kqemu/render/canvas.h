// A 1-bit picture that grows downwards: the paper of a printer, the dots of a sign.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqemu {

class Canvas {
 public:
  Canvas() = default;
  Canvas(int width, int height) { Reset(width, height); }

  void Reset(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  bool Empty() const { return height_ == 0; }

  // Grows the canvas downward to at least `height` rows (new rows white).
  void EnsureHeight(int height);
  // Makes the canvas `height` rows: the rows kept as they are, new ones white.
  void SetHeight(int height);
  // Dots outside the canvas are ignored on Set and read as white on Get.
  void Set(int x, int y, bool black = true);
  bool Get(int x, int y) const;
  void FillRect(int x, int y, int w, int h, bool black = true);
  // An outlined rectangle, one dot wide.
  void FrameRect(int x, int y, int w, int h);
  // Copies `src` with its top left at (x, y), black dots only, scaled by sx and sy.
  void Blit(const Canvas& src, int x, int y, int sx = 1, int sy = 1);
  void Clear();

  // Rows of ceil(width / 8) bytes, most significant bit leftmost, 1 = black.
  const std::vector<std::uint8_t>& bits() const { return bits_; }
  std::vector<std::uint8_t>& bits() { return bits_; }
  int stride() const { return stride_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::vector<std::uint8_t> bits_;
};

}  // namespace kqemu
