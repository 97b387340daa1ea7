// The VFD's screen: its 2 x 20 cells, the cursor, the window it writes in and the scroll mode
// that decides where the cursor goes past the window's edges. The device (vfd.cpp) reads the
// commands and moves this.
#pragma once

#include "tools/kqemu/devices/char_grid.h"

namespace kqemu {

struct VfdScreen {
  static constexpr int kRows = 2;
  static constexpr int kColumns = 20;
  enum class Mode { kOverwrite, kVertical, kHorizontal };
  struct Window {
    int left = 0, top = 0, right = kColumns - 1, bottom = kRows - 1;
  };

  void MoveTo(int to_column, int to_row);
  // Blanks the window and puts the cursor at its top left.
  void ClearWindow();
  // Moves the window's rows up (down) by one and blanks its bottom (top) row.
  void ScrollUp();
  void ScrollDown();
  // Puts `cell` at the cursor and moves the cursor on as the mode says.
  void Write(const Cell& cell);
  // The cursor keys, within the window.
  void Left();
  void Right();
  void Down();
  void Up();

  CharGrid grid{kRows, kColumns};
  int row = 0, column = 0;  // a column past the window's right end only in horizontal mode
  Mode mode = Mode::kOverwrite;
  Window window;
};

}  // namespace kqemu
