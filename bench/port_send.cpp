// KQSendPort against the two system calls it stands for. Each send goes to a pseudo-terminal
// whose master side a thread keeps draining; the baseline writes the same bytes with write() and
// tcdrain() on the pty's own slave descriptor. Goal: the library within 10% of the raw pair.
// After the run the ratio of the medians for each size is printed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"

namespace {

using kq::bench::DrainedPty;

using kq::bench::kPort;

std::vector<unsigned char> Payload(std::size_t n) {
  std::vector<unsigned char> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(0x20 + i % 64);
  return data;
}

void BM_KQSendPort(benchmark::State& state) {
  if (kq::bench::Com1Pty() == nullptr) {
    state.SkipWithError("cannot open COM1 on the pty");
    return;
  }
  const auto data = Payload(static_cast<std::size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  for (auto _ : state) {
    if (KQSendPort(kPort, data.data(), n) != n) {
      state.SkipWithError("short send");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_RawWriteDrain(benchmark::State& state) {
  DrainedPty* pty = kq::bench::Com1Pty();
  if (pty == nullptr) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  const int fd = pty->slave();
  const auto data = Payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      state.SkipWithError("short write");
      break;
    }
    tcdrain(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

BENCHMARK(BM_KQSendPort)->Arg(1)->Arg(8)->Arg(64)->Repetitions(10);
BENCHMARK(BM_RawWriteDrain)->Arg(1)->Arg(8)->Arg(64)->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"1", "8", "64"}) {
    const std::string what = std::string(size) + " bytes: KQSendPort / (write + tcdrain)";
    reporter.PrintRatio(std::string("BM_KQSendPort/") + size,
                        std::string("BM_RawWriteDrain/") + size, what.c_str(), "at most 1.10");
  }
  KQClosePort(kPort);
  benchmark::Shutdown();
  return 0;
}
