// A 40-line receipt (40 lines of KQ3Prn text with one feed each, three KQ3LinFed lines and a full
// cut) sent to a pseudo-terminal whose other side reads everything, against the very same byte
// groups written with as many plain write + tcdrain calls. The difference is what the library
// adds per send: the port table, the block check, the platform layer.
//
// Goal: the library's receipt within 10% of the raw one.
#include <benchmark/benchmark.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"

namespace {

using kq::bench::kPort;
constexpr int kLines = 40;
constexpr int kFinalFeeds = 3;

using kq::bench::DrainedPty;

const std::vector<std::string>& ReceiptLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    char line[64];
    for (int i = 0; i < kLines; ++i) {
      std::snprintf(line, sizeof line, "%02d ARTICLE %-18s %4d.%02d", i + 1, "DESCRIPTION",
                    (i * 37) % 1000, (i * 13) % 100);
      out.emplace_back(line);
    }
    return out;
  }();
  return lines;
}

// The byte groups the library's receipt puts on the line, one per send.
std::vector<std::string> ReceiptSends() {
  std::vector<std::string> sends;
  for (const std::string& line : ReceiptLines()) {
    sends.push_back(line);
    sends.emplace_back("\n");
  }
  for (int i = 0; i < kFinalFeeds; ++i) sends.emplace_back("\n");
  sends.emplace_back("\x1B\x69");
  return sends;
}

std::int64_t ReceiptBytes() {
  std::int64_t total = 0;
  for (const std::string& s : ReceiptSends()) total += static_cast<std::int64_t>(s.size());
  return total;
}

void BM_Kq3Receipt(benchmark::State& state) {
  if (kq::bench::Com1Pty() == nullptr) {
    state.SkipWithError("no pseudo-terminal open as COM1");
    return;
  }
  const std::vector<std::string>& lines = ReceiptLines();
  for (auto _ : state) {
    for (const std::string& line : lines) KQ3Prn(kPort, line.c_str(), 1);
    KQ3LinFed(kPort, kFinalFeeds);
    benchmark::DoNotOptimize(KQ3FulCut(kPort));
  }
  state.SetBytesProcessed(state.iterations() * ReceiptBytes());
}

void BM_RawReceipt(benchmark::State& state) {
  DrainedPty* pty = kq::bench::Com1Pty();
  if (pty == nullptr) {
    state.SkipWithError("no pseudo-terminal open as COM1");
    return;
  }
  const std::vector<std::string> sends = ReceiptSends();
  const int fd = pty->slave();
  for (auto _ : state) {
    for (const std::string& s : sends) {
      benchmark::DoNotOptimize(write(fd, s.data(), s.size()));
      tcdrain(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * ReceiptBytes());
}

BENCHMARK(BM_Kq3Receipt)->Repetitions(10);
BENCHMARK(BM_RawReceipt)->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_Kq3Receipt", "BM_RawReceipt", "KQ3 receipt / raw write + tcdrain",
                      "at most 1.10");
  benchmark::Shutdown();
  return 0;
}
