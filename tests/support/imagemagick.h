// BMP files made by a real tool: ImageMagick turns a PBM picture the test writes into a bilevel
// BMP, so that the reader meets the colour tables and layouts that tools in the field produce.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_platform.h"

namespace kq::test {

// A picture as raw PBM rows: top row first, each (width + 7) / 8 bytes, most significant bit
// leftmost, 1 = black, bits beyond the width 0 (the printer's own row format).
struct PbmPicture {
  int width = 0;
  int height = 0;
  std::vector<Bytes> rows;
};

// The picture of text rows ('#' ink, anything else blank), all rows as wide as the first.
PbmPicture PictureOf(const std::vector<std::string>& rows);

// A test on the real platform with a temporary folder, skipped where ImageMagick is missing.
class ImageMagickTest : public ::testing::Test {
 protected:
  static constexpr const char* kConvert = "/usr/bin/convert";

  void SetUp() override;
  void TearDown() override;

  // Writes the picture as dir/name.pbm, has ImageMagick turn it into a bilevel BMP and returns
  // the BMP's path.
  std::string Convert(const std::string& name, const PbmPicture& picture);

  std::string dir_;
};

}  // namespace kq::test
