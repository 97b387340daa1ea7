// A 40-line receipt (40 lines of KQ3Prn text with one feed each, three KQ3LinFed lines and a full
// cut) sent to a pseudo-terminal whose other side reads everything, against the very same byte
// groups written by hand with as many writes, each followed by the bounded drain (TIOCOUTQ, then
// tcdrain) that every send of the library makes too. The difference is what the library adds per
// send: the port table, the block check, the platform layer.
//
// Goal: the library's receipt within 10% of the raw one.
#include <benchmark/benchmark.h>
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
using kq::bench::ReceiptBytes;
using kq::bench::ReceiptSends;

using kq::bench::DrainedPty;

void BM_Kq3Receipt(benchmark::State& state) {
  if (kq::bench::Com1Pty() == nullptr) {
    state.SkipWithError("no pseudo-terminal open as COM1");
    return;
  }
  for (auto _ : state) kq::bench::SendReceipt(kPort);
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
      kq::bench::BoundedDrain(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * ReceiptBytes());
}

BENCHMARK(BM_Kq3Receipt)->Repetitions(10);
BENCHMARK(BM_RawReceipt)->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
  return kq::bench::RunWithRatio(argc, argv, "BM_Kq3Receipt", "BM_RawReceipt",
                                 "KQ3 receipt / write + bounded drain", "at most 1.10");
}
