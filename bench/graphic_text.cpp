// One file past 400 lines: the benchmark and the floors it is measured against stay side by side.
// KQ3GPrn of one line ("KQ Corner Shop" in DejaVu Sans at cell heights 16, 48 and 128: render,
// scan into 8-dot bands, build and send the commands) with the current port on a device that
// takes bytes at once (/dev/null), against two others doing the same line in the same run:
//   - FreeType called directly: the least code that gives the same bands (each glyph loaded and
//     rendered monochrome by FT_Load_Char, its dots set in a band buffer, the commands written
//     to /dev/null in one go). Before the run its bytes are checked to equal the library's; the
//     program ends in failure when they do not (the test bench_graphic_text_floor runs the check
//     alone, with --benchmark_filter=^$).
//     Goal: at most 1.2 at every height. For reading beside it, the same with each glyph
//     rendered on its first use only and kept, as the library keeps its glyphs.
//   - Python's Pillow (ImageFont, ImageDraw on an 'L' image, convert('1'), the same bands), run as
//     a child process and timed by its own CPU clock (Debian's /usr/bin/python3, where
//     python3-pil installs Pillow). Goal: at most 0.08 at every height.
//
// Lines in other scripts, in the same run: KQ3GPrn of Arabic lines (shaped by HarfBuzz, ordered
// by the bidi algorithm) against Latin lines of the same length, goal at most 1.5 (shaping adds
// the same time to a line however fast the rest of it is, so the ratio grows as the scan and the
// bands get faster); and the engine's drawing of a Latin line against the one-glyph-per-code-point
// loop it had before shaping came in (kept here as it was), goal at most 1.05. Two lines take
// turns in each, so that no line is laid out from the one before.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ft2build.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"
#include "platform/font/font_engine.h"

namespace {

constexpr const char* kFace = "DejaVu Sans";
constexpr int kCellHeight = 28;  // the Arabic and Latin lines and the engine's line
constexpr const char* kShopLine = "KQ Corner Shop";
constexpr int kShopHeights[] = {16, 48, 128};
constexpr int kPillowLines = 200;
// Pairs of lines of 28 code points each.
constexpr const char* kLatinLines[] = {"TOTAL  12.50 EUR  Thank you!",
                                       "TOTAL   7.25 USD  Good day!!"};
constexpr const char* kArabicLines[] = {"المجموع 12.50 يورو شكرا لكم.",
                                        "الإجمالي 7.25 دينار مع الشكر"};

// Where KQ3GPrn puts the text on its 800 x 600 surface, and so how much of it it can print.
constexpr int kOrigin = 8;
constexpr int kMaxColumns = 800 - kOrigin;
constexpr int kMaxRows = 600 - kOrigin;

bool OpenDevice() {
  static const bool opened = KQOpenPort13("/dev/null") == 1;
  return opened;
}

// The floor: FreeType called directly for the line KQ3GPrn prints, at the em size the library's
// font has for the cell height. Each glyph is loaded and rendered monochrome, its dots set
// straight into the band buffer (one byte a column, top dot first), and the commands go to
// /dev/null in one write. With `rendered_once`, each glyph is rendered on its first use only and
// kept, as the library keeps its glyphs: what is left is setting the dots and sending.
class FreeTypeLine {
 public:
  explicit FreeTypeLine(bool rendered_once = false) : rendered_once_(rendered_once) {}
  bool Open(int cell_height) {
    const auto font = kq::font::Font::Open({kFace, cell_height, 0, 0});
    if (font == nullptr || FT_Init_FreeType(&library_) != 0 ||
        FT_New_Face(library_, font->File(), font->FaceIndex(), &face_) != 0 ||
        FT_Set_Pixel_Sizes(face_, static_cast<FT_UInt>(font->EmWidth()),
                           static_cast<FT_UInt>(font->EmHeight())) != 0)
      return false;
    ascent_ = static_cast<int>(face_->size->metrics.ascender >> 6);
    rows_ = std::min(ascent_ - static_cast<int>(face_->size->metrics.descender >> 6), kMaxRows);
    device_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return device_ >= 0;
  }
  ~FreeTypeLine() {
    if (device_ >= 0) close(device_);
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }

  // The line's commands, as KQ3GPrn sends them.
  const std::vector<std::uint8_t>& Commands(const char* text) {
    const int bands = (rows_ + 7) / 8;
    bands_.assign(static_cast<std::size_t>(bands) * kMaxColumns, 0);
    long pen = 0;
    for (const char* c = text; *c != 0; ++c) {
      const Glyph* g = GlyphOf(static_cast<unsigned char>(*c));
      if (g == nullptr) continue;
      for (int r = 0; r < g->rows; ++r) {
        const int y = ascent_ - g->top + r;
        if (y < 0 || y >= rows_) continue;
        const std::uint8_t* src = g->buffer + static_cast<long>(r) * g->pitch;
        std::uint8_t* band = bands_.data() + static_cast<std::size_t>(y / 8) * kMaxColumns;
        const std::uint8_t dot = static_cast<std::uint8_t>(0x80 >> (y % 8));
        for (int col = 0; col < g->width; ++col) {
          const long x = pen + g->left + col;
          if (x >= 0 && x < kMaxColumns && (src[col >> 3] & (0x80 >> (col & 7))) != 0)
            band[x] |= dot;
        }
      }
      pen += g->advance;
    }
    const int columns = static_cast<int>(std::min<long>(pen, kMaxColumns));
    out_.clear();
    for (int b = 0; b < bands; ++b) {
      const std::uint8_t bit_image[] = {0x1B, 0x2A, 0x01, static_cast<std::uint8_t>(columns),
                                        static_cast<std::uint8_t>(columns >> 8)};
      out_.insert(out_.end(), bit_image, bit_image + sizeof bit_image);
      const std::uint8_t* band = bands_.data() + static_cast<std::size_t>(b) * kMaxColumns;
      out_.insert(out_.end(), band, band + columns);
      if (b + 1 < bands) out_.insert(out_.end(), {0x1B, 0x4A, 0x10});
    }
    out_.push_back(0x0A);
    return out_;
  }

  bool Send(const char* text) {
    const std::vector<std::uint8_t>& out = Commands(text);
    return write(device_, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }

 private:
  // A rendered glyph: its 1-bit rows, its offset from the pen on the baseline, its advance.
  struct Glyph {
    const std::uint8_t* buffer = nullptr;
    int pitch = 0, width = 0, rows = 0, left = 0, top = 0;
    long advance = 0;
    std::vector<std::uint8_t> kept;  // the rows of a glyph rendered once
  };

  const Glyph* GlyphOf(unsigned char c) {
    Glyph& g = glyphs_[rendered_once_ ? c : 0];
    if (rendered_once_ && g.advance != 0) return &g;
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return nullptr;
    const FT_GlyphSlot slot = face_->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    g.buffer = bitmap.buffer;
    g.pitch = bitmap.pitch;
    g.width = static_cast<int>(bitmap.width);
    g.rows = static_cast<int>(bitmap.rows);
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.advance = (slot->advance.x + 32) >> 6;
    if (rendered_once_) {
      g.kept.assign(bitmap.buffer, bitmap.buffer + static_cast<long>(g.rows) * g.pitch);
      g.buffer = g.kept.data();
    }
    return &g;
  }

  bool rendered_once_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  int ascent_ = 0, rows_ = 0;
  int device_ = -1;
  std::vector<std::uint8_t> bands_, out_;
  Glyph glyphs_[256];
};

// The bytes KQ3GPrn sends for the line, caught in a file of its own as the current port.
std::vector<std::uint8_t> LibraryCommands(int cell_height, const char* text) {
  char path[] = "/tmp/kq-graphic-text-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  std::vector<std::uint8_t> bytes;
  KQClosePort13();
  if (KQOpenPort13(path) == 1) {
    KQ3GPrn(kFace, cell_height, text, 0);
    KQClosePort13();
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  unlink(path);
  return bytes;
}

// Whether the floor's bytes equal the library's, by cell height, checked once before the run.
std::map<int, bool> g_same_bytes;

bool CheckSameBytes() {
  bool all = true;
  for (const int height : kShopHeights) {
    FreeTypeLine line, rendered_once(true);
    const std::vector<std::uint8_t> library = LibraryCommands(height, kShopLine);
    const bool same = line.Open(height) && rendered_once.Open(height) && !library.empty() &&
                      line.Commands(kShopLine) == library &&
                      rendered_once.Commands(kShopLine) == library &&
                      rendered_once.Commands(kShopLine) == library;
    g_same_bytes[height] = same;
    std::printf("KQ3GPrn and FreeType called directly at %d px: %zu bytes, %s\n", height,
                library.size(), same ? "the same" : "DIFFERENT");
    all = all && same;
  }
  return all;
}

void BM_Kq3GPrn(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  if (!OpenDevice()) {
    state.SkipWithError("cannot open /dev/null as the current port");
    return;
  }
  KQ3GPrn(kFace, height, kShopLine, 0);  // the font and its glyphs are cached from here on
  for (auto _ : state) benchmark::DoNotOptimize(KQ3GPrn(kFace, height, kShopLine, 0));
}

void BM_FreeTypeDirect(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  FreeTypeLine line;
  if (!g_same_bytes[height] || !line.Open(height)) {
    state.SkipWithError("FreeType's bytes differ from the library's");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(line.Send(kShopLine));
}

void BM_FreeTypeRenderedOnce(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  FreeTypeLine line(true);
  if (!g_same_bytes[height] || !line.Open(height)) {
    state.SkipWithError("FreeType's bytes differ from the library's");
    return;
  }
  line.Send(kShopLine);
  for (auto _ : state) benchmark::DoNotOptimize(line.Send(kShopLine));
}

// One iteration: Pillow's time for a line, from the child's own CPU clock over kPillowLines.
void BM_Pillow(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  const auto font = kq::font::Font::Open({kFace, height, 0, 0});
  if (font == nullptr) {
    state.SkipWithError("no DejaVu Sans");
    return;
  }
  const std::string command = std::string("/usr/bin/python3 ") + KQ_BENCH_DIR +
                              "/pillow_graphic_text.py '" + font->File() + "' " +
                              std::to_string(font->EmHeight()) + " " +
                              std::to_string(kPillowLines) + " '" + kShopLine + "' 2>/dev/null";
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
BENCHMARK(BM_Kq3GPrn)->Arg(16)->Arg(48)->Arg(128)->Repetitions(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreeTypeDirect)
    ->Arg(16)
    ->Arg(48)
    ->Arg(128)
    ->Repetitions(9)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreeTypeRenderedOnce)
    ->Arg(16)
    ->Arg(48)
    ->Arg(128)
    ->Repetitions(9)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pillow)
    ->Arg(16)
    ->Arg(48)
    ->Arg(128)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  const bool same_bytes = CheckSameBytes();
  if (!OpenDevice()) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const int height : kShopHeights) {
    std::string at(1, '/');  // appended, not `"/" + ...`: g++ -O3 takes that for an overlap
    at += std::to_string(height);
    const std::string what =
        std::string("KQ3GPrn \"") + kShopLine + "\" at " + at.substr(1) + " px";
    reporter.PrintRatio("BM_Kq3GPrn" + at, "BM_FreeTypeDirect" + at,
                        (what + " / FreeType called directly").c_str(), "at most 1.2");
    reporter.PrintRatio("BM_Kq3GPrn" + at, "BM_Pillow" + at, (what + " / Pillow").c_str(),
                        "at most 0.08");
    reporter.PrintRatio("BM_Kq3GPrn" + at, "BM_FreeTypeRenderedOnce" + at,
                        (what + " / FreeType, each glyph rendered once").c_str(),
                        "none: for reading, what the band work costs beside the rendering");
  }
  reporter.PrintRatio("BM_Kq3GPrnArabicLines", "BM_Kq3GPrnLatinLines",
                      "KQ3GPrn Arabic line / Latin line", "at most 1.5");
  reporter.PrintRatio("BM_EngineLatinLine", "BM_PreviousLatinLine",
                      "engine Latin line / previous one-glyph loop", "at most 1.05");
  benchmark::Shutdown();
  return same_bytes ? 0 : 1;
}
