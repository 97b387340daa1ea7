// KQ3GPrn of one receipt line in DejaVu Sans at cell height 28 (render, scan into bands, build and
// send the commands) with the current port on a device that takes bytes at once (/dev/null),
// against Python's Pillow rendering the same line at the same em size and packing it into the
// same bands, run as a child process in the same run and timed by its own CPU clock (Debian's
// /usr/bin/python3, where python3-pil installs Pillow).
//
// Goal: the library's line in at most a tenth of Pillow's time.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "include/kq.h"
#include "platform/font/font_engine.h"

namespace {

constexpr const char* kFace = "DejaVu Sans";
constexpr int kCellHeight = 28;
constexpr const char* kLine = "TOTAL  12.50 EUR  Thank you!";
constexpr int kPillowLines = 200;

bool OpenDevice() {
  static const bool opened = KQOpenPort13("/dev/null") == 1;
  return opened;
}

void BM_Kq3GPrnLine(benchmark::State& state) {
  if (!OpenDevice()) {
    state.SkipWithError("cannot open /dev/null as the current port");
    return;
  }
  KQ3GPrn(kFace, kCellHeight, kLine, 1);  // the font and its glyphs are cached from here on
  for (auto _ : state) benchmark::DoNotOptimize(KQ3GPrn(kFace, kCellHeight, kLine, 0));
}

// One iteration: Pillow's time for a line, from the child's own CPU clock over kPillowLines.
void BM_PillowLine(benchmark::State& state) {
  kq::font::FontRequest wanted_font;
  wanted_font.face = kFace;
  wanted_font.height = kCellHeight;
  auto font = kq::font::Font::Open(wanted_font);
  if (font == nullptr) {
    state.SkipWithError("no DejaVu Sans");
    return;
  }
  const std::string command = std::string("/usr/bin/python3 ") + KQ_BENCH_DIR +
                              "/pillow_graphic_text.py '" + font->File() + "' " +
                              std::to_string(font->EmHeight()) + " " +
                              std::to_string(kPillowLines) + " '" + kLine + "' 2>/dev/null";
  for (auto _ : state) {
    double seconds = -1;
    FILE* child = popen(command.c_str(), "r");
    if (child != nullptr) {
      if (std::fscanf(child, "%lf", &seconds) != 1) seconds = -1;
      pclose(child);
    }
    if (seconds <= 0) {
      state.SkipWithError("python3 with Pillow (python3-pil) is not available");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_Kq3GPrnLine)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PillowLine)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return kq::bench::RunWithRatio(argc, argv, "BM_Kq3GPrnLine", "BM_PillowLine",
                                 "KQ3GPrn line / Pillow line", "at most 0.10");
}
