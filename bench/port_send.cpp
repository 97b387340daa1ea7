// KQSendPort against the system calls it stands for. Each send goes to a pseudo-terminal whose
// master side a thread keeps draining. Two floors write the same bytes on the pty's own slave
// descriptor: write() and tcdrain() alone, which would wait for ever on a line that stopped, and
// write(), TIOCOUTQ and tcdrain(), the least a send can do and still never wait on a queue that
// does not move (tcdrain has no timeout; only the queue count says it will not block). Goal: the
// library within 10% of the bounded floor. After the run the ratio of the medians to each floor
// is printed for each size.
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

// Writes the payload straight to the pty each iteration, then lets `drain` wait for it to leave.
template <typename Drain>
void RawWrite(benchmark::State& state, Drain drain) {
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
    drain(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

void BM_RawWriteDrain(benchmark::State& state) {
  RawWrite(state, [](int fd) { tcdrain(fd); });
}

void BM_RawWriteQueueDrain(benchmark::State& state) { RawWrite(state, kq::bench::BoundedDrain); }

BENCHMARK(BM_KQSendPort)->Arg(1)->Arg(8)->Arg(64)->Repetitions(10);
BENCHMARK(BM_RawWriteDrain)->Arg(1)->Arg(8)->Arg(64)->Repetitions(10);
BENCHMARK(BM_RawWriteQueueDrain)->Arg(1)->Arg(8)->Arg(64)->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"1", "8", "64"}) {
    const std::string library = std::string("BM_KQSendPort/") + size;
    const std::string bounded =
        std::string(size) + " bytes: KQSendPort / (write + TIOCOUTQ + tcdrain)";
    reporter.PrintRatio(library, std::string("BM_RawWriteQueueDrain/") + size, bounded.c_str(),
                        "at most 1.10");
    const std::string raw = std::string(size) + " bytes: KQSendPort / (write + tcdrain)";
    reporter.PrintRatio(library, std::string("BM_RawWriteDrain/") + size, raw.c_str(),
                        "for the record: this floor has no bound");
  }
  KQClosePort(kPort);
  benchmark::Shutdown();
  return 0;
}
