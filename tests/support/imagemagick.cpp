#include "tests/support/imagemagick.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "exports/library_state.h"
#include "platform/platform.h"
#include "tests/support/bmp_writer.h"

namespace kq::test {

PbmPicture PictureOf(const std::vector<std::string>& rows) {
  PbmPicture picture;
  picture.width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  picture.height = static_cast<int>(rows.size());
  for (const std::string& row : rows) picture.rows.push_back(InkRow(row));
  return picture;
}

void ImageMagickTest::SetUp() {
  if (access(kConvert, X_OK) != 0) GTEST_SKIP() << kConvert << " is not installed";
  ResetLibraryState();
  platform::SetPlatform(nullptr);
  char dir_template[] = "/tmp/kq-imagemagick-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  dir_ = dir_template;
}

void ImageMagickTest::TearDown() {
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  ResetLibraryState();
}

std::string ImageMagickTest::Convert(const std::string& name, const PbmPicture& picture) {
  const std::string pbm_path = dir_ + "/" + name + ".pbm";
  const std::string bmp_path = dir_ + "/" + name + ".bmp";
  const std::string head =
      "P4\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
  Bytes file(head.begin(), head.end());
  for (const Bytes& row : picture.rows) file.insert(file.end(), row.begin(), row.end());
  EXPECT_TRUE(WriteFile(pbm_path, file));
  const std::string command =
      std::string(kConvert) + " " + pbm_path + " -type bilevel BMP3:" + bmp_path + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return bmp_path;
}

}  // namespace kq::test
