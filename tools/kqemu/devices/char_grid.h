// The character grid of a customer display (VFD or LCD): what it holds, its text and its picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kqemu {

// One character cell: the byte the display received and the character its tables made of it.
struct Cell {
  std::uint8_t code = 0x20;
  char32_t ch = U' ';
  bool reverse = false;
};

// A 5 x 8 dot pattern, one byte a column from the left, bit 0 the top dot.
using Glyph = std::array<std::uint8_t, 5>;

class CharGrid {
 public:
  CharGrid(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  Cell& At(int row, int column) { return cells_[Index(row, column)]; }
  const Cell& At(int row, int column) const { return cells_[Index(row, column)]; }
  void Clear();
  void ClearRow(int row);
  void CopyRow(int from, int to);

  // The grid as UTF-8 text, one line a row, every line `columns` characters wide.
  std::string Text() const;

 private:
  std::size_t Index(int row, int column) const {
    return static_cast<std::size_t>(row) * columns_ + column;
  }
  int rows_;
  int columns_;
  std::vector<Cell> cells_;
};

// The colours of a display's picture.
struct DisplayLook {
  std::array<std::uint8_t, 3> background;
  std::array<std::uint8_t, 3> lit;
  std::array<std::uint8_t, 3> unlit;
};

// Picks the dot pattern of a cell; returns false to draw the display's built-in glyph.
class GlyphSource {
 public:
  virtual ~GlyphSource() = default;
  virtual bool Downloaded(const Cell& cell, Glyph& glyph) const = 0;
};

// Draws the grid as lit dots, 5 x 7 a character (8 rows with the cursor line), into RGB pixels.
// `cursor_row` < 0 draws no cursor; `level` 1..4 dims the lit dots.
void RenderGrid(const CharGrid& grid, const DisplayLook& look, const GlyphSource* downloaded,
                int cursor_row, int cursor_column, int level, int& width, int& height,
                std::vector<std::uint8_t>& rgb);

// Writes the display's output files into `dir`: display.txt (the grid's Text) and display.png
// (the picture RenderGrid draws with the same arguments).
void WriteGridOutput(const std::string& dir, const CharGrid& grid, const DisplayLook& look,
                     const GlyphSource* downloaded, int cursor_row, int cursor_column, int level);

// The built-in 5 x 7 pattern of a character; false for characters the display has no glyph for
// (drawn as a box).
bool BuiltInGlyph(char32_t ch, Glyph& glyph);

// Code tables: 0 PC437, 16 WPC1252; international sets 0..10 replace twelve ASCII positions.
char32_t DecodeCharacter(std::uint8_t code, int table, int international);
bool KnownCodeTable(int table);

}  // namespace kqemu
