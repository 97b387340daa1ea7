// What the escpos model's tests share: the model fed in-process, stream files, picture
// comparison and the outside programs (zbarimg, tesseract) that read the pictures back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/emulator/display_stream_file.h"
#include "tests/emulator/model_support.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace kq::test::escpos {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const fs::path kGoldenDir = fs::path(KQEMU_GOLDEN_DIR) / "escpos";
inline const fs::path kDataDir = fs::path(KQ_SOURCE_DIR) / "tests" / "data" / "escpos";

using kq::test::ReadFile;
using kq::test::TempDir;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stream file (hex pairs, "quoted text", # comments) as bytes; fails the test when malformed.
inline Bytes ReadStream(const fs::path& path) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(kqemu::ParseStreamFile(ReadText(path), bytes, error)) << path << ": " << error;
  return bytes;
}

// The escpos model in this process, its log collected.
struct Printer {
  std::vector<std::string> log;
  kqemu::Log logger{"escpos"};
  std::unique_ptr<kqemu::Device> device;
  kqemu::Faults faults;

  explicit Printer(int width = 0) {
    logger.SetQuiet(true);
    logger.Collect(&log);
    kqemu::DeviceOptions options;
    options.log = &logger;
    options.width = width;
    options.drawer_close_after = 0.2;
    device = kqemu::MakeDevice("escpos", options);
  }
  // Feeds the bytes whole (piece 0) or in pieces of 1, 2, ... 7 bytes, so that commands are
  // split everywhere; returns what the printer answered.
  Bytes Feed(const Bytes& bytes, bool in_pieces = false) {
    if (in_pieces) return FeedInPieces(*device, faults, bytes);
    Bytes reply;
    device->Receive(bytes.data(), bytes.size(), faults, reply);
    return reply;
  }
  // The receipts printed, and the paper not yet cut, as files in `dir`; returns their paths.
  std::vector<fs::path> Receipts(const fs::path& dir) {
    device->WriteOutput(dir.string(), true);
    std::vector<fs::path> files;
    for (int n = 1;; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "receipt-%03d.png", n);
      if (!fs::exists(dir / name)) return files;
      files.push_back(dir / name);
    }
  }
};

// The picture of the one receipt `stream` prints, as RGB rows.
inline Bytes PictureOf(const Bytes& stream) {
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  int width = 0, height = 0;
  Bytes rgb;
  if (receipts.size() != 1 || !kqemu::DecodePng(ReadFile(receipts[0]), width, height, rgb))
    ADD_FAILURE() << receipts.size() << " receipts";
  return rgb;
}

// The number of pixels that differ, or -1 when the sizes differ or a file is no picture.
inline long PixelsDiffering(const fs::path& a, const fs::path& b) {
  int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  Bytes rgb1, rgb2;
  if (!kqemu::DecodePng(ReadFile(a), w1, h1, rgb1) || !kqemu::DecodePng(ReadFile(b), w2, h2, rgb2))
    return -1;
  if (w1 != w2 || h1 != h2) return -1;
  long differ = 0;
  for (std::size_t i = 0; i < rgb1.size(); i += 3) differ += rgb1[i] != rgb2[i];
  return differ;
}

// Runs a shell command and returns its standard output.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

// What a barcode scanner reads in the picture: one "SYMBOLOGY:data" line a symbol.
inline std::string Scan(const fs::path& png) {
  return Run("zbarimg -q " + png.string() + " 2>/dev/null");
}

// The text OCR reads in the picture, its lines joined by single spaces.
inline std::string Ocr(const fs::path& png) {
  // One OpenMP thread: tesseract's threads spin while they wait for each other, and several
  // OCR runs side by side (the suite runs its tests in parallel) then take 25 times as long.
  const std::string raw =
      Run("OMP_THREAD_LIMIT=1 tesseract " + png.string() + " - --psm 6 2>/dev/null");
  std::string text;
  for (char c : raw) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace kq::test::escpos
