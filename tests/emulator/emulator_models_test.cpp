// The printer models on their own: golden byte streams against golden pictures, the status
// replies under every fault, the log of bytes not understood, and the pictures' canvas and PNGs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/emulator/model_support.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kqemu::Fault;

const fs::path kGolden = KQEMU_GOLDEN_DIR;

// Reads a stream file: hex pairs, "quoted text" and # comments.
Bytes ReadStream(const fs::path& path) {
  std::ifstream in(path);
  Bytes out;
  std::string line;
  while (std::getline(in, line)) {
    for (std::size_t i = 0; i < line.size();) {
      const char c = line[i];
      if (c == '#') break;
      if (c == '"') {
        const std::size_t end = line.find('"', i + 1);
        out.insert(out.end(), line.begin() + static_cast<long>(i) + 1,
                   line.begin() + static_cast<long>(end));
        i = end + 1;
      } else if (std::isxdigit(static_cast<unsigned char>(c))) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        i += 2;
      } else {
        ++i;
      }
    }
  }
  return out;
}

using kq::test::ReadFile;
using kq::test::TempDir;

struct Model {
  std::vector<std::string> log;
  kqemu::Log logger{"test"};
  std::unique_ptr<kqemu::Device> device;
  kqemu::Faults faults;

  explicit Model(const std::string& name) {
    logger.SetQuiet(true);
    logger.Collect(&log);
    kqemu::DeviceOptions options;
    options.log = &logger;
    device = kqemu::MakeDevice(name, options);
  }
  // Feeds the bytes in pieces of 1, 2, 3, ... bytes, so that commands are split everywhere.
  Bytes Feed(const Bytes& bytes) { return kq::test::FeedInPieces(*device, faults, bytes); }
};

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, PicturesMatchPixelForPixel) {
  const std::string name = GetParam();
  Model model(name);
  ASSERT_TRUE(model.device);
  model.Feed(ReadStream(kGolden / (name + ".stream")));
  TempDir out;
  model.device->WriteOutput(out.path(), true);

  const bool regenerate = std::getenv("KQEMU_REGENERATE") != nullptr;
  int pictures = 0;
  for (int n = 1;; ++n) {
    char file[32];
    std::snprintf(file, sizeof file, "receipt-%03d.png", n);
    char golden[64];
    std::snprintf(golden, sizeof golden, "%s-%03d.png", name.c_str(), n);
    const bool made = fs::exists(out.path() / file);
    if (regenerate) {
      if (made) {
        fs::copy_file(out.path() / file, kGolden / golden, fs::copy_options::overwrite_existing);
      } else {
        fs::remove(kGolden / golden);
      }
    }
    if (!made) {
      EXPECT_FALSE(fs::exists(kGolden / golden)) << golden << " was not made";
      break;
    }
    ++pictures;
    ASSERT_TRUE(fs::exists(kGolden / golden)) << "no golden " << golden;
    int w1, h1, w2, h2;
    Bytes rgb1, rgb2;
    ASSERT_TRUE(kqemu::DecodePng(ReadFile(out.path() / file), w1, h1, rgb1)) << file;
    ASSERT_TRUE(kqemu::DecodePng(ReadFile(kGolden / golden), w2, h2, rgb2)) << golden;
    ASSERT_EQ(w1, w2) << golden;
    ASSERT_EQ(h1, h2) << golden;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < rgb1.size(); i += 3) differ += rgb1[i] != rgb2[i];
    EXPECT_EQ(differ, 0u) << golden << ": pixels differ";
    // Something was printed: the picture is not blank.
    std::size_t ink = 0;
    for (std::size_t i = 0; i < rgb1.size(); i += 3) ink += rgb1[i] == 0;
    EXPECT_GT(ink, 100u) << golden;
  }
  EXPECT_GE(pictures, 1);
}

INSTANTIATE_TEST_SUITE_P(Printers, Golden, ::testing::Values("p20", "kq3", "kq7", "kq71", "kq9"));

TEST(PrinterWidth, EachFamilyPrintsAtItsDotWidth) {
  const struct {
    const char* device;
    Bytes bytes;
    int width;
  } cases[] = {
      {"kq3", {'A', 0x1B, 0x69}, 576},
      {"kq9", {'A', 0x0C}, 576},
      {"kq71", {'A', 0x1B, 0x69}, 576},
      {"kq7", {'A', 0x1B, 0x69}, 640},
      {"p20", {0x1B, 0x50, 0x52, 0x30, 'A', 0x0D, 0x1B, 0x43, 0x0D}, 592},
  };
  for (const auto& c : cases) {
    Model model(c.device);
    model.Feed(c.bytes);
    TempDir out;
    model.device->WriteOutput(out.path(), false);
    int w, h;
    Bytes rgb;
    ASSERT_TRUE(kqemu::DecodePng(ReadFile(out.path() / "receipt-001.png"), w, h, rgb)) << c.device;
    EXPECT_EQ(w, c.width) << c.device;
    EXPECT_FALSE(fs::exists(out.path() / "receipt-002.png")) << c.device;
  }
}

// The bytes each family answers to its status requests under each fault.
TEST(StatusReplies, EveryFaultAsTheFamilyReportsIt) {
  const Bytes p20_status = {0x1B, 0x4F, 0x0D}, p20_open = {0x1B, 0x3F, 0x0D};
  const Bytes esc_v = {0x1B, 0x76}, kq7_status = {0x1B, 0x4F}, cover = {0x1B, 0x43};
  auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
  const struct {
    const char* device;
    std::vector<Fault> faults;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"p20", {}, p20_status, text("OK\r")},
      {"p20", {Fault::kPaperOut}, p20_status, text("PE\r")},
      {"p20", {Fault::kPaperLow}, p20_status, text("PL\r")},
      {"p20", {Fault::kCoverOpen}, p20_status, text("CO\r")},
      {"p20", {Fault::kOffline}, p20_status, text("OF\r")},
      {"p20",
       {Fault::kPaperOut, Fault::kPaperLow, Fault::kCoverOpen, Fault::kDrawerOpen, Fault::kOffline},
       p20_status,
       text("PEPLCODOOF\r")},
      {"p20", {}, p20_open, text("0\r")},
      {"p20", {Fault::kDrawerOpen}, p20_open, text("1\r")},
      {"kq9", {}, esc_v, {0x00}},
      {"kq9", {Fault::kPaperLow}, esc_v, {0x01}},
      {"kq9", {Fault::kPaperOut}, esc_v, {0x04}},
      {"kq9", {Fault::kOffline}, esc_v, {0x08}},
      {"kq9", {Fault::kDrawerOpen}, esc_v, {0x10}},
      {"kq9", {Fault::kCoverOpen}, esc_v, {0x20}},
      {"kq71", {Fault::kPaperLow, Fault::kPaperOut}, esc_v, {0x05}},
      {"kq7", {}, kq7_status, text("OK\n")},
      {"kq7", {Fault::kPaperOut, Fault::kCoverOpen}, kq7_status, text("PECO\n")},
      {"kq7", {}, cover, {0x00}},
      {"kq7", {Fault::kCoverOpen}, cover, {0x01}},
      // The block check: everything since the reset, the request included (1B XOR 59).
      {"kq7", {}, {0x1B, 0x40, 0x1B, 0x59}, {0x42}},
      {"kq7", {}, {'A', 0x1B, 0x40, 'B', 0x1B, 0x59}, {0x42 ^ 'B'}},
      {"kq7", {Fault::kBadChecksum}, {0x1B, 0x40, 0x1B, 0x59}, {0xBD}},
      // A code line is answered 01 when printed, 00 when the printer cannot print.
      {"kq7", {}, {0x1B, 0x50, 'X', 0x0D}, {0x01}},
      {"kq7", {Fault::kPaperOut}, {0x1B, 0x50, 'X', 0x0D}, {0x00}},
      // Printing commands get no answer.
      {"kq3", {Fault::kPaperOut}, {'A', 0x0A, 0x1B, 0x69}, {}},
  };
  for (const auto& c : cases) {
    Model model(c.device);
    for (Fault f : c.faults) model.faults.Set(f, true);
    EXPECT_EQ(model.Feed(c.request), c.reply)
        << c.device << " request of " << c.request.size() << " bytes";
  }
}

TEST(StatusReplies, Kq7EscCAloneIsTheCoverQueryAndWithParametersBigText) {
  Model model("kq7");
  model.faults.Set(Fault::kCoverOpen, true);
  Bytes reply = model.Feed({0x1B, 0x63});
  EXPECT_TRUE(reply.empty());  // it could still be big text
  model.device->Idle(model.faults, reply);
  EXPECT_EQ(reply, Bytes{0x01});

  reply = model.Feed({0x1B, 0x63, 2, 2, 0, 0, 0, 'H', 'I', 0x00});
  model.device->Idle(model.faults, reply);
  EXPECT_TRUE(reply.empty());
}

TEST(UnknownBytes, LoggedInHexWithTheirPosition) {
  Model model("kq3");
  model.Feed({'a', 'b', 0x05, 'c', 0x1B, 0xEE, 0x0A});
  ASSERT_EQ(model.log.size(), 2u);
  EXPECT_EQ(model.log[0], "kqemu: test: not understood at byte 2: 05");
  EXPECT_EQ(model.log[1], "kqemu: test: not understood at byte 4: 1B EE");
}

TEST(UnknownBytes, ImageModesAndSymbologiesThePrinterLacks) {
  Model model("kq71");
  model.Feed({0x1B, 0x2A, 0x07, 0x01, 0x00, 0xFF, 0x1D, 0x6B, 0x09, 'x', 0x00});
  ASSERT_EQ(model.log.size(), 2u);
  EXPECT_NE(model.log[0].find("at byte 0: 1B 2A 07 01 00"), std::string::npos) << model.log[0];
  EXPECT_NE(model.log[1].find("at byte 6: 1D 6B 09"), std::string::npos) << model.log[1];
}

TEST(Png, RoundTripsACanvas) {
  kqemu::Canvas canvas(13, 3);
  canvas.Set(0, 0);
  canvas.Set(12, 2);
  canvas.FillRect(4, 1, 3, 1);
  int w, h;
  Bytes rgb;
  ASSERT_TRUE(kqemu::DecodePng(kqemu::EncodePng(canvas), w, h, rgb));
  ASSERT_EQ(w, 13);
  ASSERT_EQ(h, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 13; ++x)
      EXPECT_EQ(rgb[(y * 13 + x) * 3] == 0, canvas.Get(x, y)) << x << "," << y;
}

// A canvas of dots from a simple generator, about a third of them black.
kqemu::Canvas Dots(int width, int height, unsigned seed) {
  kqemu::Canvas canvas(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0) canvas.Set(x, y);
    }
  return canvas;
}

// Blit against the dot-by-dot copy it stands for: every shift within a word, scaled or not,
// sources narrower than a word (seven full bytes among them, which a shift spills into an
// eighth), one and several words wide, cut off at every edge.
TEST(Canvas, BlitCopiesEveryBlackDotScaledAndClipped) {
  struct Case {
    int src_width, sx, sy;
  };
  const Case cases[] = {{5, 1, 1},  {12, 1, 1}, {24, 1, 1}, {56, 1, 1}, {70, 1, 1}, {150, 1, 1},
                        {12, 2, 1}, {12, 1, 2}, {12, 3, 2}, {70, 2, 2}, {9, 8, 8}};
  for (const Case& c : cases) {
    const kqemu::Canvas src = Dots(c.src_width, 7, static_cast<unsigned>(c.src_width));
    for (int x = 0; x < 310; x += 3)
      for (int y : {-5, 0, 3, 36}) {
        kqemu::Canvas got = Dots(301, 40, 7);
        kqemu::Canvas want = got;
        got.Blit(src, x, y, c.sx, c.sy);
        for (int yy = 0; yy < src.height(); ++yy)
          for (int xx = 0; xx < src.width(); ++xx)
            if (src.Get(xx, yy))
              for (int d = 0; d < c.sx * c.sy; ++d)
                want.Set(x + xx * c.sx + d % c.sx, y + yy * c.sy + d / c.sx);
        ASSERT_EQ(got.bits(), want.bits()) << "source " << c.src_width << " wide x" << c.sx << " y"
                                           << c.sy << " at " << x << "," << y;
      }
  }
}

// A picture large enough to be deflated in pieces side by side still reads back dot for dot
// (zlib checks the joined stream and its checksum).
TEST(Png, RoundTripsAPictureDeflatedInPieces) {
  const kqemu::Canvas canvas = Dots(640, 12000, 3);
  int w, h;
  Bytes rgb;
  ASSERT_TRUE(kqemu::DecodePng(kqemu::EncodePng(canvas), w, h, rgb));
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 12000);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(rgb[(static_cast<std::size_t>(y) * w + x) * 3] == 0, canvas.Get(x, y))
          << x << "," << y;
}

}  // namespace
