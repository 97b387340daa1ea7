// Every golden byte stream in tests/golden/<device>/<case>.stream fed to its device model: the
// display text, the sign picture and the log lines must match the files beside it. With
// KQEMU_REGENERATE=1 the expected files are written instead (review them before committing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/emulator/display_stream_file.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace kqemu {
namespace {

namespace fs = std::filesystem;

fs::path GoldenDir() { return KQEMU_GOLDEN_DIR; }

bool Updating() { return std::getenv("KQEMU_REGENERATE") != nullptr; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct Outcome {
  std::string text;  // display.txt, or empty for the sign
  std::vector<std::uint8_t> png;
  std::string log;
};

// Runs the stream through a fresh model, `chunk` bytes a Receive call.
Outcome RunStream(const std::string& device, const std::vector<std::uint8_t>& stream,
                  std::size_t chunk, const fs::path& out) {
  std::vector<std::string> lines;
  Log log(device);
  log.SetQuiet(true);
  log.Collect(&lines);
  DeviceOptions options;
  options.log = &log;
  std::unique_ptr<Device> model = MakeDevice(device, options);
  EXPECT_NE(model, nullptr) << device;
  if (model == nullptr) return {};
  Faults faults;
  std::vector<std::uint8_t> reply;
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    model->Receive(stream.data() + i, std::min(chunk, stream.size() - i), faults, reply);
  }
  fs::create_directories(out);
  model->WriteOutput(out.string(), true);
  Outcome outcome;
  if (fs::exists(out / "display.txt")) outcome.text = ReadText(out / "display.txt");
  if (fs::exists(out / "sign.png")) outcome.png = ReadBytes(out / "sign.png");
  for (const std::string& line : lines) outcome.log += line + "\n";
  return outcome;
}

void ExpectSamePicture(const std::vector<std::uint8_t>& expected,
                       const std::vector<std::uint8_t>& actual, const std::string& what) {
  int ew = 0, eh = 0, aw = 0, ah = 0;
  std::vector<std::uint8_t> e, a;
  ASSERT_TRUE(DecodePng(expected, ew, eh, e)) << what << ": golden picture unreadable";
  ASSERT_TRUE(DecodePng(actual, aw, ah, a)) << what;
  ASSERT_EQ(ew, aw) << what;
  ASSERT_EQ(eh, ah) << what;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < e.size(); i += 3) differing += !std::equal(&e[i], &e[i] + 3, &a[i]);
  EXPECT_EQ(differing, 0u) << what << ": pixels differ from the golden picture";
}

TEST(Golden, EveryStreamRendersAsItsExpectedFiles) {
  const fs::path root = GoldenDir();
  ASSERT_TRUE(fs::is_directory(root)) << root;
  const fs::path scratch = fs::temp_directory_path() / ("kqemu-golden-" + std::to_string(getpid()));
  int cases = 0;
  for (const std::string device : {"vfd", "lcd2", "lcd4", "d304"}) {
    if (!fs::is_directory(root / device)) continue;
    std::vector<fs::path> streams;
    for (const auto& entry : fs::directory_iterator(root / device)) {
      if (entry.path().extension() == ".stream") streams.push_back(entry.path());
    }
    std::sort(streams.begin(), streams.end());
    for (const fs::path& stream_path : streams) {
      const std::string what = device + "/" + stream_path.stem().string();
      SCOPED_TRACE(what);
      std::vector<std::uint8_t> stream;
      std::string error;
      ASSERT_TRUE(ParseStreamFile(ReadText(stream_path), stream, error)) << error;
      const Outcome whole = RunStream(device, stream, stream.size() + 1, scratch / what / "whole");
      const Outcome bytewise = RunStream(device, stream, 1, scratch / what / "bytewise");
      ++cases;
      fs::path base = stream_path;
      base.replace_extension();
      if (Updating()) {
        if (!whole.text.empty()) WriteText(base.string() + ".txt", whole.text);
        if (!whole.png.empty()) {
          std::ofstream(base.string() + ".png", std::ios::binary)
              .write(reinterpret_cast<const char*>(whole.png.data()),
                     static_cast<std::streamsize>(whole.png.size()));
        }
        WriteText(base.string() + ".log", whole.log);
        continue;
      }
      if (!whole.text.empty()) {
        EXPECT_EQ(whole.text, ReadText(base.string() + ".txt"));
      }
      if (!whole.png.empty()) ExpectSamePicture(ReadBytes(base.string() + ".png"), whole.png, what);
      EXPECT_EQ(whole.log, ReadText(base.string() + ".log"));
      // The line may split a command anywhere: byte by byte gives the same result.
      EXPECT_EQ(bytewise.text, whole.text);
      EXPECT_EQ(bytewise.png, whole.png);
      EXPECT_EQ(bytewise.log, whole.log);
    }
  }
  fs::remove_all(scratch);
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace kqemu
