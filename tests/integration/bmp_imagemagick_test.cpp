// BMP files made by ImageMagick from PBM pictures, read through the POSIX backend: every row the
// reader produces must equal the picture's row, whatever colour table the tool chose to write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/library_state.h"
#include "platform/platform.h"
#include "raster/bmp_reader.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/imagemagick.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

class BmpImageMagickTest : public ImageMagickTest {
 protected:
  void ExpectRows(const std::string& name, const std::vector<std::string>& picture) {
    SCOPED_TRACE(name);
    const std::string path = Convert(name, PictureOf(picture));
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
