// Where the line printers part ways: the commands one family takes and another logs as not
// understood, and what ESC a moves on the KQ71.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/kqemu_process.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Printer {
  std::vector<std::string> log;
  kqemu::Log logger{"test"};
  std::unique_ptr<kqemu::Device> device;
  kqemu::Faults faults;

  explicit Printer(const std::string& name) {
    logger.SetQuiet(true);
    logger.Collect(&log);
    kqemu::DeviceOptions options;
    options.log = &logger;
    device = kqemu::MakeDevice(name, options);
  }
  void Feed(const Bytes& bytes) {
    Bytes reply;
    device->Receive(bytes.data(), bytes.size(), faults, reply);
  }
  bool Understood() const {
    for (const std::string& line : log)
      if (line.find("not understood") != std::string::npos) return false;
    return true;
  }
};

TEST(Families, EachTakesItsOwnCommandsAndLogsTheOthers) {
  struct Case {
    const char* command;
    Bytes bytes;
    bool kq3, kq9, kq71;
  } cases[] = {
      {"ESC 3 n", {0x1B, 0x33, 40}, true, false, true},
      {"ESC J n", {0x1B, 0x4A, 16}, true, false, true},
      {"ESC K n", {0x1B, 0x4B, 16}, true, false, true},
      {"ESC i", {0x1B, 0x69}, true, false, true},
      {"ESC m", {0x1B, 0x6D}, true, false, true},
      {"CR", {0x0D}, false, true, false},
      {"HT", {0x09}, false, true, false},
      {"ESC ~ 02", {0x1B, 0x7E, 0x02}, true, true, false},
      {"ESC a 1", {0x1B, 0x61, 0x01}, false, false, true},
      {"ESC v", {0x1B, 0x76}, false, true, true},
  };
  for (const Case& c : cases) {
    for (const auto& [model, takes] :
         {std::pair{"kq3", c.kq3}, std::pair{"kq9", c.kq9}, std::pair{"kq71", c.kq71}}) {
      SCOPED_TRACE(std::string(model) + " " + c.command);
      Printer p(model);
      Bytes bytes = c.bytes;
      bytes.push_back('A');  // something understood after it ends a run of stray bytes
      bytes.push_back(0x0A);
      p.Feed(bytes);
      EXPECT_EQ(p.Understood(), takes);
    }
  }
}

// The leftmost black column of what the printer has printed so far.
int LeftmostInk(kqemu::Device& device) {
  kq::test::TempFolder dir;
  device.WriteOutput(dir.path(), true);
  std::ifstream in(dir.path() + "/receipt-001.png", std::ios::binary);
  const Bytes png{std::istreambuf_iterator<char>(in), {}};
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  if (!kqemu::DecodePng(png, width, height, rgb)) return -1;
  for (int x = 0; x < width; ++x)
    for (int y = 0; y < height; ++y)
      if (rgb[(static_cast<std::size_t>(y) * width + x) * 3] == 0) return x;
  return -1;
}

TEST(Kq71, EscACentresTheDownloadedImageButNotBitImages) {
  const Bytes centre = {0x1B, 0x61, 0x01};
  // ESC * 33: 24 dots high, 16 columns of 3 bytes, all black.
  Bytes bit_image = {0x1B, 0x2A, 33, 16 * 3, 0};
  bit_image.insert(bit_image.end(), 16 * 3, 0xFF);
  bit_image.push_back(0x0A);
  // A 16 x 8 image downloaded (1F 2A hb nb rows) and printed (GS / 0).
  Bytes download = {0x1F, 0x2A, 1, 2};
  download.insert(download.end(), 16, 0xFF);
  download.insert(download.end(), {0x1D, 0x25, 0x1D, 0x2F, 0x00});

  Printer bits("kq71");
  bits.Feed(centre);
  bits.Feed(bit_image);
  EXPECT_EQ(LeftmostInk(*bits.device), 0);

  Printer image("kq71");
  image.Feed(centre);
  image.Feed(download);
  EXPECT_EQ(LeftmostInk(*image.device), (576 - 16) / 2);
  EXPECT_TRUE(bits.Understood() && image.Understood());
}

}  // namespace
