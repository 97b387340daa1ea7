// What the tests of the emulator models in this process share: files read whole, a temporary
// folder, and bytes fed in pieces so that every command is split somewhere.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/kqemu/devices/device.h"

namespace kq::test {

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kqemu-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Feeds the bytes in pieces of 1, 2, ... 7 bytes, so that commands are split everywhere; returns
// what the device answered.
inline std::vector<std::uint8_t> FeedInPieces(kqemu::Device& device, kqemu::Faults& faults,
                                              const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> reply;
  std::size_t at = 0, piece = 1;
  while (at < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    device.Receive(bytes.data() + at, n, faults, reply);
    at += n;
    piece = piece % 7 + 1;
  }
  return reply;
}

}  // namespace kq::test
