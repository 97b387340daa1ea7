// The infrared adapter's speed negotiation and the display pictures, on the models directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/emulator/display_model.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace kqemu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using Model = DisplayModel;

TEST(Infrared, EchoesTheProbeOnlyAtItsSpeedAndChangesSpeedOnCommand) {
  Model ir("ir", 38400);
  struct Step {
    unsigned line_speed;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> reply;
  };
  const Step steps[] = {
      {9600, {0x0F}, {}},                   // wrong speed: no echo
      {38400, {0x0F}, {0x0F}},              // its speed: echo
      {38400, {0x0E}, {}},                  // not the probe: relayed, no echo
      {38400, {0x07, '6', 0x51}, {}},       // to 115200
      {38400, {0x0F}, {}},                  // the old speed no longer answers
      {115200, {0x0F}, {0x0F}},             // the new one does
      {115200, {0x07, '9', 0x0F}, {0x0F}},  // an unknown code: reported, then a probe
      {115200, {0x07, '2', 0x51}, {}},      // to 9600
      {9600, {0x0F}, {0x0F}},
  };
  for (const Step& step : steps) {
    ir.device().LineSpeed(step.line_speed);
    EXPECT_EQ(ir.Send(step.sent), step.reply) << step.line_speed << " " << int(step.sent[0]);
  }
  EXPECT_EQ(ir.Output("ir.txt"), "speed 9600\nlink 1 bytes\n0E\n");
  ASSERT_EQ(ir.lines().size(), 5u);  // 0F at 9600, 0F at 38400, 07 39, and the two speed notes
  EXPECT_EQ(ir.lines()[0], "kqemu: ir: not understood at byte 0: 0F");
}

TEST(Infrared, SilentAdapterDoesNotEcho) {
  Model ir("ir", 9600);
  ir.device().LineSpeed(9600);
  ir.faults().Set(Fault::kSilent, true);
  EXPECT_TRUE(ir.Send(Bytes{0x0F}).empty());
}

// Number of pixels in the picture that differ between two renderings.
std::size_t Differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); i += 3) {
    n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
  }
  return n;
}

TEST(VfdPicture, ShowsTextDownloadedCharactersAndBrightness) {
  Model vfd("vfd");
  int width = 0, height = 0;
  const std::vector<std::uint8_t> blank = vfd.Picture(width, height);
  EXPECT_GT(width, 20 * 5);
  EXPECT_GT(height, 2 * 7);
  vfd.Send(Bytes{'A'});
  const std::vector<std::uint8_t> table_a = vfd.Picture(width, height);
  EXPECT_GT(Differing(blank, table_a), 10u);
  // A downloaded pattern for 'A' (a filled block) replaces the table's glyph while enabled.
  vfd.Send(Bytes{0x1B, 0x26, 0x01, 'A', 0x01, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x1B, 0x25, 0x01});
  const std::vector<std::uint8_t> block = vfd.Picture(width, height);
  EXPECT_GT(Differing(table_a, block), 5u);
  vfd.Send(Bytes{0x1B, 0x3F});  // deleted: the table's glyph again
  EXPECT_EQ(Differing(table_a, vfd.Picture(width, height)), 0u);
  vfd.Send(Bytes{0x1F, 0x58, 0x01});  // dimmer: the lit dots change colour, the rest does not
  const std::size_t dimmed = Differing(table_a, vfd.Picture(width, height));
  EXPECT_GT(dimmed, 10u);
  EXPECT_LT(dimmed, Differing(blank, table_a));
  EXPECT_EQ(vfd.Output("display.txt"), "A                   \n                    \n");
}

TEST(LcdPicture, HasOneRowOfCellsALine) {
  Model lcd2("lcd2"), lcd4("lcd4");
  int w2 = 0, h2 = 0, w4 = 0, h4 = 0;
  lcd2.Picture(w2, h2);
  lcd4.Picture(w4, h4);
  EXPECT_EQ(w2, w4);
  EXPECT_GT(h4, h2 + h2 / 2);
}

}  // namespace
}  // namespace kqemu
