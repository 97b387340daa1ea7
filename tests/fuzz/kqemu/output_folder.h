// Where a kqemu fuzzer has its device write its output files: a folder of its own under TMPDIR,
// emptied after each input that wrote there and removed when the fuzzer exits, so that a run
// leaves no pictures behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kqemu::fuzz {

class OutputFolder {
 public:
  OutputFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "kqemu-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~OutputFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Empty when no folder could be made: the device then writes nothing.
  const std::string& path() const { return path_; }
  // Removes what the last input wrote.
  void Empty() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }

 private:
  std::string path_;
};

// The fuzzer's one folder, made at its first use and removed at exit.
inline const OutputFolder& Output() {
  static const OutputFolder folder;
  return folder;
}

}  // namespace kqemu::fuzz
