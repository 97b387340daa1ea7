// BMP files made by ImageMagick from PBM pictures, read through the POSIX backend: every row the
// reader produces must equal the picture's row, whatever colour table the tool chose to write.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "platform/platform.h"
#include "raster/bmp_reader.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

constexpr const char* kConvert = "/usr/bin/convert";

class BmpImageMagickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kConvert, X_OK) != 0) GTEST_SKIP() << kConvert << " is not installed";
    ResetLibraryState();
    platform::SetPlatform(nullptr);
    char dir_template[] = "/tmp/kq-bmp-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    ResetLibraryState();
  }

  // Writes the picture as a plain PBM (1 = black) and has ImageMagick turn it into a bilevel
  // BMP; returns the BMP's path.
  std::string Convert(const std::string& name, const std::vector<std::string>& picture) {
    const std::string pbm = dir_ + "/" + name + ".pbm";
    const std::string bmp = dir_ + "/" + name + ".bmp";
    std::string text =
        "P1\n" + std::to_string(picture[0].size()) + " " + std::to_string(picture.size()) + "\n";
    for (const std::string& row : picture) {
      for (char c : row) text += c == '#' ? "1 " : "0 ";
      text += "\n";
    }
    EXPECT_TRUE(WriteFile(pbm, Bytes(text.begin(), text.end())));
    const std::string command =
        std::string(kConvert) + " " + pbm + " -type bilevel BMP3:" + bmp + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return bmp;
  }

  void ExpectRows(const std::string& name, const std::vector<std::string>& picture) {
    SCOPED_TRACE(name);
    const std::string path = Convert(name, picture);
    raster::BmpReader bmp;
    ASSERT_EQ(bmp.Open(path.c_str(), raster::kPrinterBmpLimits), raster::kBmpOpened);
    ASSERT_EQ(bmp.Width(), static_cast<int>(picture[0].size()));
    ASSERT_EQ(bmp.Height(), static_cast<int>(picture.size()));
    for (int i = 1; i <= bmp.Height(); ++i) {
      bmp.ReadRow(i);
      const std::uint8_t* row = raster::RowBuffer();
      EXPECT_EQ(ToHex(Bytes(row, row + bmp.RowBytes())),
                ToHex(InkRow(picture[static_cast<std::size_t>(i - 1)])))
          << "row " << i;
    }
  }

  std::string dir_;
};

std::vector<std::string> Mixed(int width, int height) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) row += ((x / 3 + y) % 4 == 0) != (x == y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST_F(BmpImageMagickTest, MixedPicturesReadAsDrawn) {
  for (const auto& [w, h] : {std::pair{1, 3}, std::pair{12, 5}, std::pair{33, 7}, std::pair{64, 4},
                             std::pair{240, 64}, std::pair{301, 9}}) {
    ExpectRows("mixed-" + std::to_string(w) + "x" + std::to_string(h), Mixed(w, h));
  }
}

TEST_F(BmpImageMagickTest, AllWhiteAndAllBlackPicturesReadAsDrawn) {
  // ImageMagick writes these with a table of one colour first (white, white/black) or twice
  // (black, black): the sense must follow the table.
  for (int w : {5, 16, 45}) {
    ExpectRows("white-" + std::to_string(w), SolidPicture(w, 3, '.'));
    ExpectRows("black-" + std::to_string(w), SolidPicture(w, 3, '#'));
  }
}

}  // namespace
}  // namespace kq::test
