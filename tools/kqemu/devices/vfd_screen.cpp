/*
 * Moves the cursor and shifts cells inside the current window, whose edges are inclusive. Writes
 * and cursor keys share row, column and mode; at an edge the mode decides between wrapping,
 * scrolling and staying put.
 */
#include "tools/kqemu/devices/vfd_screen.h"

namespace kqemu {

// Takes grid coordinates counted from 0 and checks no bounds, so callers must keep them inside the
// window.
void VfdScreen::MoveTo(int to_column, int to_row) {
  column = to_column;
  row = to_row;
}

void VfdScreen::ClearWindow() {
  for (int r = window.top; r <= window.bottom; ++r) {
    for (int c = window.left; c <= window.right; ++c) grid.At(r, c) = Cell{};
  }
  MoveTo(window.left, window.top);
}

// Moves the window's rows up by one and blanks its bottom row.
void VfdScreen::ScrollUp() {
  // Top row first, so that each row is copied before it is overwritten.
  for (int r = window.top; r < window.bottom; ++r) {
    for (int c = window.left; c <= window.right; ++c) grid.At(r, c) = grid.At(r + 1, c);
  }
  for (int c = window.left; c <= window.right; ++c) grid.At(window.bottom, c) = Cell{};
}

void VfdScreen::ScrollDown() {
  // Bottom row first, or the top row would overwrite rows not yet copied.
  for (int r = window.bottom; r > window.top; --r) {
    for (int c = window.left; c <= window.right; ++c) grid.At(r, c) = grid.At(r - 1, c);
  }
  for (int c = window.left; c <= window.right; ++c) grid.At(window.top, c) = Cell{};
}

void VfdScreen::Write(const Cell& cell) {
  if (column > window.right) {
    // Only horizontal scroll mode leaves the cursor past the right end: the row moves left.
    for (int c = window.left; c < window.right; ++c) grid.At(row, c) = grid.At(row, c + 1);
    grid.At(row, window.right) = cell;
    return;
  }
  grid.At(row, column) = cell;
  // In horizontal mode a write at column 19 of the full window leaves the cursor at 20; the next
  // write shifts the row.
  if (column < window.right || mode == Mode::kHorizontal) {
    ++column;
    return;
  }
  column = window.left;
  if (row < window.bottom) {
    ++row;
  } else if (mode == Mode::kVertical) {
    ScrollUp();
  } else {
    row = window.top;
  }
}

void VfdScreen::Left() {
  // From 20 in the full window this gives 19, then the step below 18.
  if (column > window.right) column = window.right;
  if (column > window.left) {
    --column;
  } else if (row > window.top) {
    --row;
    column = window.right;
  } else if (mode == Mode::kOverwrite) {
    MoveTo(window.right, window.bottom);
  }
}

void VfdScreen::Right() {
  if (column < window.right) {
    ++column;
    return;
  }
  if (mode == Mode::kHorizontal) return;
  column = window.left;
  Down();
}

// In horizontal mode the cursor stays on the bottom row.
void VfdScreen::Down() {
  if (row < window.bottom) {
    ++row;
  } else if (mode == Mode::kVertical) {
    ScrollUp();
  } else if (mode == Mode::kOverwrite) {
    row = window.top;
  }
}

void VfdScreen::Up() {
  if (row > window.top) {
    --row;
  } else if (mode == Mode::kVertical) {
    ScrollDown();
  } else if (mode == Mode::kOverwrite) {
    row = window.bottom;
  }
}

}  // namespace kqemu
