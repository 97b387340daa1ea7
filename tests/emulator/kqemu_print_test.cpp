// What the library prints, as the emulated printer draws it: a BMP file downloaded into the
// KQ71 and printed comes out dot for dot; host-font text printed as KQ3GPrn bands comes out as
// one unbroken picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"
#include "tools/kqemu/render/png.h"

namespace {

namespace fs = std::filesystem;
using kq::test::KqemuProcess;
using Bytes = std::vector<std::uint8_t>;

struct Picture {
  int width = 0, height = 0;
  Bytes rgb;
  bool Black(int x, int y) const { return rgb[(static_cast<std::size_t>(y) * width + x) * 3] == 0; }
};

Picture Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes png{std::istreambuf_iterator<char>(in), {}};
  Picture p;
  EXPECT_TRUE(kqemu::DecodePng(png, p.width, p.height, p.rgb)) << path;
  return p;
}

class Printed : public kq::test::KqemuSession {
 protected:
  // Closes the port and ends the emulator, which writes what it has.
  static void Finish(KqemuProcess& emu) {
    KQClosePort(1);
    ASSERT_EQ(emu.Control("snapshot"), "ok");  // everything sent has been read
    ASSERT_EQ(emu.Control("quit"), "ok");
    ASSERT_EQ(emu.Wait(), 0);
  }
};

TEST_F(Printed, Kq71DownloadedBitmapPrintsDotForDot) {
  // 20 x 11: neither a multiple of 8 wide nor of 8 high.
  const std::vector<std::string> rows = {
      "####################", "#..................#", "#.####.......####..#",
      "#.#..#.......#..#..#", "#.####...##..####..#", "#........##.......##",
      "#..#............#..#", "#...############...#", "#..................#",
      "#.#.#.#.#.#.#.#.#.##", "####################"};
  kq::test::TempFolder files;
  const std::string bmp = files.path() + "/logo.bmp";
  {
    const Bytes file = kq::test::BmpFile(rows);
    std::ofstream(bmp, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  KqemuProcess emu("kq71");
  Open(emu);
  EXPECT_EQ(KQ71BitMapD(1, bmp.c_str()), 2);
  EXPECT_EQ(KQ71BitMapDP(1, 0), 3);
  EXPECT_EQ(KQ71BitMapDP(1, 3), 3);  // double width and height
  EXPECT_EQ(KQ3FulCut(1), 2);
  Finish(emu);

  const Picture p = Load(emu.out() + "/receipt-001.png");
  ASSERT_EQ(p.width, 576);
  // The download is 8 x 2 rows high: 11 image rows and 5 zero rows; then the same at twice the
  // size below it.
  ASSERT_EQ(p.height, 16 + 32);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 24; ++x) {
      const bool ink = y < 11 && x < 20 && rows[y][x] == '#';
      EXPECT_EQ(p.Black(x, y), ink) << x << "," << y;
      EXPECT_EQ(p.Black(2 * x, 16 + 2 * y), ink) << "double " << x << "," << y;
      EXPECT_EQ(p.Black(2 * x + 1, 16 + 2 * y + 1), ink) << "double " << x << "," << y;
    }
  }
  EXPECT_EQ(emu.Stderr(), "");  // every byte understood
}

TEST_F(Printed, Kq3GraphicTextBandsJoinWithoutGaps) {
  KqemuProcess emu("kq3");
  Open(emu);
  const int bands = KQ3GPrn("DejaVu Sans", 40, "Il|", 1);
  ASSERT_GT(bands, 2);
  Finish(emu);

  const Picture p = Load(emu.out() + "/receipt-001.png");
  // The bands are 8 dots high and fed 8 dots apart: the tall strokes of I, l and | run down
  // through every band boundary without a white row.
  int column = -1, longest = 0;
  for (int x = 0; x < 128 && x < p.width; ++x) {
    int run = 0, best = 0;
    for (int y = 0; y < p.height; ++y) {
      run = p.Black(x, y) ? run + 1 : 0;
      best = std::max(best, run);
    }
    if (best > longest) longest = best, column = x;
  }
  EXPECT_GE(longest, 20) << "column " << column;
  EXPECT_EQ(emu.Stderr(), "");
}

// A bit image sent by the library in each mode goes out as the count and that many bytes, and the
// printer reads the count as bytes: ten columns come out ten wide (twenty in the single-density
// modes), and the text sent after the image prints as text on the next line, not as more image.
TEST_F(Printed, BitImagesOfEveryModePrintTheirColumnsAndNoMore) {
  using BitMap = int (*)(int, int, const unsigned char*, int);
  struct Case {
    const char* device;
    BitMap bitmap;
    int mode;
    int width;  // dots across
    int rows;
  };
  const Case cases[] = {
      {"kq3", KQ3BitMap, 0, 20, 8},     {"kq3", KQ3BitMap, 1, 10, 8},
      {"kq3", KQ3BitMap, 32, 20, 24},   {"kq3", KQ3BitMap, 33, 10, 24},
      {"kq71", KQ71BitMap, 33, 10, 24}, {"kq9", KQ9BitMap, 33, 10, 24},
      {"kq9", KQ9BitMap, 1, 10, 8},
  };
  constexpr int kColumns = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " mode " + std::to_string(c.mode));
    KqemuProcess emu(c.device);
    Open(emu);
    const int count = kColumns * c.rows / 8;
    const Bytes image(static_cast<std::size_t>(count), 0xFF);
    EXPECT_EQ(c.bitmap(1, c.mode, image.data(), count), count);
    EXPECT_EQ(KQSendStr(1, "\nTEXT\n"), 6);
    Bytes expected = {0x1B, 0x2A, static_cast<std::uint8_t>(c.mode),
                      static_cast<std::uint8_t>(count), 0};
    expected.resize(expected.size() + image.size(), 0xFF);
    for (const char ch : std::string("\nTEXT\n")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(emu.Received(expected.size()), expected);
    Finish(emu);

    const Picture p = Load(emu.out() + "/receipt-001.png");
    ASSERT_GT(p.height, c.rows);
    int right = -1, bottom = -1;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < p.width; ++x)
        if (p.Black(x, y)) right = std::max(right, x), bottom = std::max(bottom, y);
    EXPECT_EQ(right, c.width - 1);
    EXPECT_EQ(bottom, c.rows - 1);
    for (int y = 0; y < c.rows; ++y) EXPECT_TRUE(p.Black(0, y) && p.Black(c.width - 1, y)) << y;
    // The text's letters, on the line under it.
    int text = 0;
    for (int y = c.rows; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) text += p.Black(x, y);
    EXPECT_GT(text, 20);
    // Every byte understood (the sanitizers' own report may follow on stderr).
    EXPECT_EQ(emu.Stderr().find("not understood"), std::string::npos) << emu.Stderr();
  }
}

// The KQ7 paces bitmap rows by CTS, which only the RFC 2217 server has: with CTS on every row
// goes and the picture comes out whole at the cursor; with cts-off the library gives up (-10).
TEST_F(Printed, Kq7BitmapPacedByCtsOverRfc2217) {
  const std::vector<std::string> rows = {"#.#.#.#.#.#.#.#.#.#.#.#.", "########################",
                                         "#......................#", "#..####..........####..#",
                                         "#......................#", "########################"};
  kq::test::TempFolder files;
  const std::string bmp = files.path() + "/stamp.bmp";
  {
    const Bytes file = kq::test::BmpFile(rows);
    std::ofstream(bmp, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  KqemuProcess emu("kq7", {"--rfc2217", "0"}, /*link=*/false);
  const std::string prefix = "kqemu: kq7 on ";
  ASSERT_EQ(emu.first_line().substr(0, prefix.size()), prefix) << emu.Stderr();
  kq::test::PointCom1At(emu.first_line().substr(prefix.size()));
  ASSERT_EQ(KQOpenPort(1, "115200,N,8,1"), 1);

  EXPECT_EQ(KQ7BitMap(1, 0, 2, bmp.c_str()), 3);  // the last row's 3 bytes
  EXPECT_EQ(GetKqStaNum(10), 24);
  EXPECT_EQ(GetKqStaNum(12), 6);
  EXPECT_EQ(KQ7Cut(1), 2);

  ASSERT_EQ(emu.Fault("cts-off", true), "ok");
  EXPECT_EQ(KQ7BitMap(1, 0, 0, bmp.c_str()), -10);
  Finish(emu);

  const Picture p = Load(emu.out() + "/receipt-001.png");
  ASSERT_EQ(p.width, 640);
  // ESC $ 02 00: column 2 (24 dots in), row 0.
  ASSERT_GE(p.height, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 24; ++x) EXPECT_EQ(p.Black(24 + x, y), rows[y][x] == '#') << x << "," << y;
}

}  // namespace
