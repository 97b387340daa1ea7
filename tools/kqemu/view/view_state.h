// What the live view shows of a device: taken from the model by the emulator's loop between two
// reads of the line, from the same canvas and the same drawing the output files come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/canvas.h"

namespace kqemu {

class CharGrid;
class GlyphSource;
struct DisplayLook;

struct ViewState {
  enum class Kind { kPrinter, kDisplay, kSign, kInfrared };
  Kind kind = Kind::kPrinter;
  // The faults the device reacts to, in the order the page shows them.
  std::vector<Fault> switches;
  // A printer: the receipt in progress and the number of receipts cut (receipt-001.png on).
  Canvas paper;
  int receipts = 0;
  // A printer's drawer: kicked open by the host (or held open by the drawer-open fault).
  bool drawer_open = false;
  // A display: its lines as text. A display or a sign: its picture (RGB, as its PNG draws it)
  // and, for a sign, the number of lit dots.
  std::vector<std::string> lines;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  int lit = 0;
  // The infrared adapter: its speed.
  unsigned speed = 0;
};

// A display's state: its lines and the picture display.png shows (RenderGrid's arguments).
void ShowGrid(ViewState& state, const CharGrid& grid, const DisplayLook& look,
              const GlyphSource* downloaded, int cursor_row, int cursor_column, int level);

// The faults every receipt printer reacts to.
inline std::vector<Fault> PrinterSwitches() {
  return {Fault::kPaperOut, Fault::kPaperLow, Fault::kCoverOpen, Fault::kDrawerOpen,
          Fault::kOffline,  Fault::kSilent,   Fault::kCtsOff};
}

}  // namespace kqemu
