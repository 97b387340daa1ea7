// The bitmap download of a 1024 x 1024 BMP file to a pseudo-terminal whose other side reads
// everything, against the same file sent by hand: one positioned read, one write and one bounded
// drain (TIOCOUTQ, then tcdrain, as every send of the library) per row, and a write and a drain
// for the header and the trailer. The difference is what the library adds per row: the reader's
// checks and bit work, the send path, the platform layer.
// Goal: the library's download within 10% of the hand-written one.
//
// Before the timing runs, the memory that a download takes is measured for a 64 x 64 and a
// 1024 x 1024 file: heap bytes allocated during the call (operator new is counted; malloc through
// the arena statistics) and the growth of the process's peak resident size. Goal: the two sizes
// the same to within 64 KiB, as nothing in the download grows with the image.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"

// --- counted operator new ---------------------------------------------------------------------

namespace {

std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};
std::atomic<std::int64_t> g_allocations{0};

// Each block carries its size in front, so that delete can take it off the live count.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* CountedNew(std::size_t size) {
  void* raw = std::malloc(size + kBlockHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  const std::int64_t live = g_live_bytes += static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  ++g_allocations;
  return static_cast<char*>(raw) + kBlockHeader;
}

void CountedDelete(void* p) noexcept {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kBlockHeader;
  g_live_bytes -= static_cast<std::int64_t>(*static_cast<std::size_t*>(raw));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedDelete(p); }

namespace {

using kq::bench::kPort;
constexpr int kBigSide = 1024;
constexpr int kSmallSide = 64;
constexpr int kRowsPerGroup = 8;

using kq::bench::DrainedPty;

// Writes a 1-bit bottom-up BMP of side x side dots with the usual colour table (0 black,
// 1 white) and a picture of diagonal stripes. The rows are written one at a time, so that making
// the big file does not raise the process's peak memory before it is measured.
bool WriteBmpFile(const std::string& path, int side) {
  const int row_bytes = (side + 7) / 8;
  const int stride = (row_bytes + 3) / 4 * 4;
  constexpr int kDataAt = 14 + 40 + 8;
  unsigned char head[kDataAt] = {};
  const auto put32 = [&head](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) head[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  head[0] = 'B';
  head[1] = 'M';
  put32(2, static_cast<std::uint32_t>(kDataAt + stride * side));
  put32(10, kDataAt);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(side));
  put32(22, static_cast<std::uint32_t>(side));
  head[26] = 1;  // planes
  head[28] = 1;  // bits per pixel
  put32(34, static_cast<std::uint32_t>(stride * side));
  put32(46, 2);
  head[58] = head[59] = head[60] = 0xFF;  // index 1 white

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
  unsigned char row[256] = {};
  for (int y = 0; y < side && ok; ++y) {
    for (int k = 0; k < row_bytes; ++k) row[k] = static_cast<unsigned char>(0x0F << (y % 4));
    ok = std::fwrite(row, 1, static_cast<std::size_t>(stride), f) ==
         static_cast<std::size_t>(stride);
  }
  return std::fclose(f) == 0 && ok;
}

struct Files {
  std::string big;
  std::string small;
};

Files* g_files = nullptr;
DrainedPty* g_pty = nullptr;

void BM_Kq71BitMapD(benchmark::State& state) {
  if (g_pty == nullptr) {
    state.SkipWithError("no pseudo-terminal open as COM1");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(KQ71BitMapD(kPort, g_files->big.c_str()));
  state.SetBytesProcessed(state.iterations() * kBigSide * kBigSide / 8);
}

// The same download without the library: the file's rows taken from its end backwards, each
// with one pread, one write and one bounded drain; the header and the trailer written and drained.
void BM_ByHand(benchmark::State& state) {
  if (g_pty == nullptr) {
    state.SkipWithError("no pseudo-terminal open as COM1");
    return;
  }
  const int fd_out = g_pty->slave();
  const int row_bytes = kBigSide / 8;
  const int stride = (row_bytes + 3) / 4 * 4;
  const unsigned char header[] = {0x1F, 0x2A, kBigSide / kRowsPerGroup, row_bytes};
  const unsigned char trailer[] = {0x1D, 0x25};
  unsigned char row[256];
  for (auto _ : state) {
    const int fd_in = open(g_files->big.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd_in, &st);
    benchmark::DoNotOptimize(write(fd_out, header, sizeof header));
    kq::bench::BoundedDrain(fd_out);
    for (int i = 1; i <= kBigSide; ++i) {
      benchmark::DoNotOptimize(pread(fd_in, row, row_bytes, st.st_size - off_t{i} * stride));
      benchmark::DoNotOptimize(write(fd_out, row, row_bytes));
      kq::bench::BoundedDrain(fd_out);
    }
    benchmark::DoNotOptimize(write(fd_out, trailer, sizeof trailer));
    kq::bench::BoundedDrain(fd_out);
    close(fd_in);
  }
  state.SetBytesProcessed(state.iterations() * kBigSide * kBigSide / 8);
}

BENCHMARK(BM_Kq71BitMapD)->Unit(benchmark::kMillisecond)->Repetitions(10);
BENCHMARK(BM_ByHand)->Unit(benchmark::kMillisecond)->Repetitions(10);

// --- memory -------------------------------------------------------------------------------------

struct MemoryUse {
  std::int64_t new_calls = 0;
  std::int64_t new_peak = 0;      // peak live bytes from operator new during the call
  std::int64_t malloc_delta = 0;  // arena bytes in use after the call minus before
  std::int64_t rss_growth = 0;    // growth of the peak resident size, bytes
};

std::int64_t PeakRss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::int64_t>(u.ru_maxrss) * 1024;
}

MemoryUse MeasureDownload(const std::string& path) {
  MemoryUse m;
  const std::int64_t rss_before = PeakRss();
  const std::int64_t arena_before = static_cast<std::int64_t>(mallinfo2().uordblks);
  const std::int64_t calls_before = g_allocations.load();
  const std::int64_t live_before = g_live_bytes.load();
  g_peak_bytes = live_before;
  KQ71BitMapD(kPort, path.c_str());
  m.new_calls = g_allocations.load() - calls_before;
  m.new_peak = g_peak_bytes.load() - live_before;
  m.malloc_delta = static_cast<std::int64_t>(mallinfo2().uordblks) - arena_before;
  m.rss_growth = PeakRss() - rss_before;
  return m;
}

std::string Describe(const MemoryUse& m) {
  char text[160];
  std::snprintf(text, sizeof text,
                "new calls %lld, new peak %lld B, malloc arena delta %lld B, peak RSS growth "
                "%lld KiB",
                static_cast<long long>(m.new_calls), static_cast<long long>(m.new_peak),
                static_cast<long long>(m.malloc_delta),
                static_cast<long long>(m.rss_growth / 1024));
  return text;
}

// The small file first and the big one after: whatever the big one needs beyond the small one
// shows as growth of the peak resident size.
void MeasureMemory() {
  KQ71BitMapD(kPort, g_files->small.c_str());  // code and stack pages touched once
  const MemoryUse small = MeasureDownload(g_files->small);
  const MemoryUse big = MeasureDownload(g_files->big);
  // The three measures overlap (a large block shows in the heap counts and in the resident
  // size), so the largest of their differences is the figure.
  const std::int64_t difference =
      std::max({big.new_peak - small.new_peak, big.malloc_delta - small.malloc_delta,
                big.rss_growth - small.rss_growth});
  benchmark::AddCustomContext("memory 64x64", Describe(small));
  benchmark::AddCustomContext("memory 1024x1024", Describe(big));
  char verdict[96];
  std::snprintf(verdict, sizeof verdict, "%lld B (goal: within 65536 B)",
                static_cast<long long>(difference));
  benchmark::AddCustomContext("memory difference", verdict);
}

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;

  char dir[] = "/tmp/kq-bitmap-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  Files files{std::string(dir) + "/big.bmp", std::string(dir) + "/small.bmp"};
  if (!WriteBmpFile(files.big, kBigSide) || !WriteBmpFile(files.small, kSmallSide)) return 1;
  g_files = &files;

  g_pty = kq::bench::Com1Pty();
  if (g_pty != nullptr) MeasureMemory();

  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_Kq71BitMapD", "BM_ByHand", "KQ71BitMapD / by hand", "at most 1.10");

  KQClosePort(kPort);
  g_pty = nullptr;
  unlink(files.big.c_str());
  unlink(files.small.c_str());
  rmdir(dir);
  benchmark::Shutdown();
  return 0;
}
