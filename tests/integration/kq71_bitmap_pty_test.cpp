// The bitmap download to a pseudo-terminal, from BMP files that ImageMagick made out of PBM
// pictures: the rows the printer receives are the PBM's own rows, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/imagemagick.h"
#include "tests/support/kq_test.h"
#include "tests/support/pty_device.h"

namespace kq::test {
namespace {

using Pbm = PbmPicture;

Pbm MakePbm(int width, int height, bool (*black)(int x, int y)) {
  Pbm pbm{width, height, {}};
  for (int y = 0; y < height; ++y) {
    Bytes row(static_cast<std::size_t>((width + 7) / 8), 0);
    for (int x = 0; x < width; ++x)
      if (black(x, y))
        row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    pbm.rows.push_back(row);
  }
  return pbm;
}

class Kq71BitmapPty : public ImageMagickTest {
 protected:
  void TearDown() override {
    KQClosePort(1);
    ImageMagickTest::TearDown();
  }

  // Downloads the picture to a pseudo-terminal on COM1 and checks what the printer got.
  void ExpectDownload(const std::string& name, const Pbm& pbm) {
    SCOPED_TRACE(name);
    const std::string path = Convert(name, pbm);
    PtyDevice printer(1);
    printer.Serve();
    ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);

    EXPECT_EQ(KQ71BitMapD(1, path.c_str()), 2);

    const int row_bytes = (pbm.width + 7) / 8;
    const int groups = (pbm.height + 7) / 8;
    const std::size_t total = 4 + static_cast<std::size_t>(groups * 8 * row_bytes) + 2;
    const Bytes got = printer.WaitFor(total, 5000);
    KQClosePort(1);
    ASSERT_EQ(got.size(), total);

    EXPECT_EQ(ToHex(Bytes(got.begin(), got.begin() + 4)),
              ToHex({0x1F, 0x2A, static_cast<std::uint8_t>(groups),
                     static_cast<std::uint8_t>(row_bytes)}));
    auto at = got.begin() + 4;
    for (int y = 0; y < groups * 8; ++y, at += row_bytes) {
      const Bytes sent(at, at + row_bytes);
      const Bytes expected = y < pbm.height ? pbm.rows[static_cast<std::size_t>(y)]
                                            : Bytes(static_cast<std::size_t>(row_bytes), 0);
      EXPECT_EQ(ToHex(sent), ToHex(expected)) << "row " << y + 1;
    }
    EXPECT_EQ(ToHex(Bytes(at, got.end())), "1D 25");
    EXPECT_EQ(GetKqStaNum(10), groups);
    EXPECT_EQ(GetKqStaNum(11), row_bytes);
  }
};

TEST_F(Kq71BitmapPty, MixedPicturesArriveAsThePbmRows) {
  ExpectDownload("mixed",
                 MakePbm(37, 13, [](int x, int y) { return ((x / 3 + y) % 4 == 0) != (x == y); }));
  ExpectDownload("wide", MakePbm(200, 17, [](int x, int y) { return (x * y) % 7 < 2; }));
  ExpectDownload("column", MakePbm(1, 9, [](int, int y) { return y % 2 == 0; }));
}

// ImageMagick writes these with colour tables of its own choosing (an all-white picture with
// index 0 white); the printer must still get no ink and all ink.
TEST_F(Kq71BitmapPty, AllWhiteAndAllBlackPictures) {
  ExpectDownload("white", MakePbm(24, 8, [](int, int) { return false; }));
  ExpectDownload("black", MakePbm(20, 5, [](int, int) { return true; }));
}

}  // namespace
}  // namespace kq::test
