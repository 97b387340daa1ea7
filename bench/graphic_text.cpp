// KQ3GPrn of one receipt line in DejaVu Sans at cell height 28 (render, scan into bands, build and
// send the commands) with the current port on a device that takes bytes at once (/dev/null),
// against Python's Pillow rendering the same line at the same em size and packing it into the
// same bands, run as a child process in the same run and timed by its own CPU clock (Debian's
// /usr/bin/python3, where python3-pil installs Pillow).
//
// Goal: the library's line in at most a tenth of Pillow's time.
//
// Lines in other scripts, in the same run: KQ3GPrn of Arabic lines (shaped by HarfBuzz, ordered
// by the bidi algorithm) against Latin lines of the same length, goal at most 1.5; and the
// engine's drawing of a Latin line against the one-glyph-per-code-point loop it had before
// shaping came in (kept here as it was), goal at most 1.05. Two lines take turns in each, so
// that no line is laid out from the one before.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"
#include "platform/font/font_engine.h"

namespace {

constexpr const char* kFace = "DejaVu Sans";
constexpr int kCellHeight = 28;
constexpr const char* kLine = "TOTAL  12.50 EUR  Thank you!";
constexpr int kPillowLines = 200;
// Pairs of lines of 28 code points each.
constexpr const char* kLatinLines[] = {"TOTAL  12.50 EUR  Thank you!",
                                       "TOTAL   7.25 USD  Good day!!"};
constexpr const char* kArabicLines[] = {"المجموع 12.50 يورو شكرا لكم.",
                                        "الإجمالي 7.25 دينار مع الشكر"};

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

void Kq3GPrnLines(benchmark::State& state, const char* const (&lines)[2]) {
  if (!OpenDevice()) {
    state.SkipWithError("cannot open /dev/null as the current port");
    return;
  }
  for (const char* line : lines) KQ3GPrn(kFace, kCellHeight, line, 1);
  int turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KQ3GPrn(kFace, kCellHeight, lines[turn], 0));
    turn ^= 1;
  }
}
void BM_Kq3GPrnLatinLines(benchmark::State& state) { Kq3GPrnLines(state, kLatinLines); }
void BM_Kq3GPrnArabicLines(benchmark::State& state) { Kq3GPrnLines(state, kArabicLines); }

// The engine's Latin line: measured, then drawn opaque into a bitmap, as the surface does.
struct EngineLine {
  std::shared_ptr<kq::font::Font> font;
  std::vector<std::uint8_t> bits;
  kq::font::MonoBitmap bitmap;
  std::u32string text[2];

  bool Load() {
    font = kq::font::Font::Open({kFace, kCellHeight, 0, 0});
    if (font == nullptr) return false;
    bits.assign(100 * 64, 0);
    bitmap = {bits.data(), 800, 64, 100};
    for (int i = 0; i < 2; ++i)
      for (const char* c = kLatinLines[i]; *c != 0; ++c) text[i] += static_cast<char32_t>(*c);
    return true;
  }
};

void BM_EngineLatinLine(benchmark::State& state) {
  EngineLine line;
  if (!line.Load()) {
    state.SkipWithError("no DejaVu Sans");
    return;
  }
  int turn = 0;
  for (auto _ : state) {
    const std::u32string& t = line.text[turn];
    benchmark::DoNotOptimize(line.font->Measure(t.data(), t.size()));
    benchmark::DoNotOptimize(
        line.font->Draw(line.bitmap, {0, 0, 800, 64}, 8, 8, t.data(), t.size()));
    turn ^= 1;
  }
}

// The engine's drawing before shaping, as it was: one glyph per code point, advances summed.
using kq::font::ClipRect;
using kq::font::DrawStyle;
using kq::font::Extent;
using kq::font::Font;
using kq::font::MonoBitmap;
using Glyph = Font::Glyph;

Extent PreviousMeasure(Font& font, const char32_t* text, std::size_t length) {
  Extent e{0, font.CellHeight()};
  for (std::size_t i = 0; i < length; ++i) e.cx += font.GlyphOf(text[i]).advance;
  return e;
}

void FillRow(std::uint8_t* row, int from, int to, std::uint8_t value) {
  const std::uint8_t fill = value != 0 ? 0xFF : 0x00;
  while (from < to && (from & 7) != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (from & 7));
    row[from >> 3] =
        static_cast<std::uint8_t>(value != 0 ? row[from >> 3] | mask : row[from >> 3] & ~mask);
    ++from;
  }
  if (to - from >= 8) {
    std::memset(row + (from >> 3), fill, static_cast<std::size_t>((to - from) >> 3));
    from += (to - from) & ~7;
  }
  while (from < to) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (from & 7));
    row[from >> 3] =
        static_cast<std::uint8_t>(value != 0 ? row[from >> 3] | mask : row[from >> 3] & ~mask);
    ++from;
  }
}

Extent PreviousDraw(Font& font, MonoBitmap& target, const ClipRect& clip, int x, int y,
                    const char32_t* text, std::size_t length, const DrawStyle& style) {
  const Extent extent = PreviousMeasure(font, text, length);
  const int left = std::max({clip.left, 0});
  const int top = std::max({clip.top, 0});
  const int right = std::min(clip.right, target.width);
  const int bottom = std::min(clip.bottom, target.height);
  if (left >= right || top >= bottom || target.bits == nullptr) return extent;
  const std::uint8_t ink = style.ink != 0 ? 1 : 0;

  if (style.opaque) {
    const int x0 = std::max(left, x), x1 = std::min<long long>(right, 0LL + x + extent.cx);
    const int y0 = std::max(top, y), y1 = std::min<long long>(bottom, 0LL + y + extent.cy);
    for (int row = y0; row < y1; ++row)
      FillRow(target.bits + static_cast<std::ptrdiff_t>(row) * target.stride, x0, x1,
              style.background);
  }

  long long pen = x;
  const long long baseline = 0LL + y + font.Ascent();
  for (std::size_t i = 0; i < length; ++i) {
    const Glyph& g = font.GlyphOf(text[i]);
    const long long gx = pen + g.left;
    const long long gy = baseline - g.top;
    pen += g.advance;
    if (g.bits == nullptr || gx >= right || gy >= bottom || gx + g.width <= left ||
        gy + g.rows <= top)
      continue;
    const int r0 = static_cast<int>(std::max<long long>(0, top - gy));
    const int r1 = static_cast<int>(std::min<long long>(g.rows, bottom - gy));
    const int c0 = static_cast<int>(std::max<long long>(0, left - gx));
    const int c1 = static_cast<int>(std::min<long long>(g.width, right - gx));
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* src = g.bits + static_cast<std::ptrdiff_t>(r) * g.pitch;
      std::uint8_t* dst = target.bits + static_cast<std::ptrdiff_t>(gy + r) * target.stride;
      for (int c = c0; c < c1; ++c) {
        if ((src[c >> 3] & (0x80 >> (c & 7))) == 0) continue;
        const int px = static_cast<int>(gx + c);
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (px & 7));
        if (ink != 0)
          dst[px >> 3] |= mask;
        else
          dst[px >> 3] &= static_cast<std::uint8_t>(~mask);
      }
    }
  }
  return extent;
}

void BM_PreviousLatinLine(benchmark::State& state) {
  EngineLine line;
  if (!line.Load()) {
    state.SkipWithError("no DejaVu Sans");
    return;
  }
  int turn = 0;
  for (auto _ : state) {
    const std::u32string& t = line.text[turn];
    benchmark::DoNotOptimize(PreviousMeasure(*line.font, t.data(), t.size()));
    benchmark::DoNotOptimize(
        PreviousDraw(*line.font, line.bitmap, {0, 0, 800, 64}, 8, 8, t.data(), t.size(), {}));
    turn ^= 1;
  }
}

BENCHMARK(BM_Kq3GPrnLatinLines)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kq3GPrnArabicLines)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineLatinLine)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviousLatinLine)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kq3GPrnLine)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PillowLine)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_Kq3GPrnLine", "BM_PillowLine", "KQ3GPrn line / Pillow line",
                      "at most 0.10");
  reporter.PrintRatio("BM_Kq3GPrnArabicLines", "BM_Kq3GPrnLatinLines",
                      "KQ3GPrn Arabic line / Latin line", "at most 1.5");
  reporter.PrintRatio("BM_EngineLatinLine", "BM_PreviousLatinLine",
                      "engine Latin line / previous one-glyph loop", "at most 1.05");
  benchmark::Shutdown();
  return 0;
}
