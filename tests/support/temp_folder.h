// A folder of the test's own, made fresh under the test's temporary directory and removed with
// everything in it at the end. Paths a test needs to be missing are made inside it: a fixed path
// such as /nonexistent may exist on someone's machine (as a file it gives ENOTDIR, not ENOENT).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kq::test {

class TempFolder {
 public:
  // `prefix` begins the folder's name, so that a folder left by a crash tells whose it was.
  explicit TempFolder(const std::string& prefix = "kq-test-") {
    std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "cannot make a temporary folder in " << ::testing::TempDir();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder, which exists only if the test makes it.
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  // A path whose folder is missing too: "FOLDER/missing/NAME".
  std::string Missing(const std::string& name) const { return Path("missing/" + name); }

 private:
  std::string path_;
};

}  // namespace kq::test
