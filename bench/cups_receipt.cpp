// One 40-line receipt (the receipt of bench_support.h) as one session of its port, open to close,
// through a CUPS queue (cups:QUEUE on a private cupsd, a raw queue whose device is a loopback
// listener) against the same session through tcp:// straight to that listener. Two times each:
// the session as the till sees it (the calls return once the server has spooled the job), and
// until the whole receipt has reached the printer.
//
// What CUPS costs: the requests of a session, on connections kept from one session to the next
// (the queue's state at the open; at the first byte the state again, the job and its document;
// at the close the state on the second connection and the document's end), each a round trip
// through the server's event loop, and for the printer the server's start of its backend
// process for the job. Goals: the session within 1.5 times the tcp:// one, and the receipt on
// the printer within 5 times, so that sharing a printer costs a till little.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "include/kq.h"
#include "tests/support/cups_server.h"

namespace {

// Printer ports both: a COM port's open waits for the line to settle, which would hide the rest.
constexpr int kCupsPort = 10;  // LPT1
constexpr int kTcpPort = 11;   // LPT2
constexpr char kQueue[] = "bench";

struct Printers {
  kq::test::CupsServer server;
  kq::test::JobSink sink;
  bool ok = false;
  std::size_t sent = 0;  // sessions sent so far, cups and tcp
};

Printers& Setup() {
  static Printers p;
  static const bool done = [] {
    p.ok = p.server.ok() && p.server.AddRawQueue(kQueue, p.sink.DeviceUri());
    setenv("CUPS_SERVER", p.server.Address().c_str(), 1);
    setenv("KQ_LPT1", (std::string("cups:") + kQueue).c_str(), 1);
    setenv("KQ_LPT2", ("tcp://127.0.0.1:" + std::to_string(p.sink.port())).c_str(), 1);
    return true;
  }();
  (void)done;
  return p;
}

// Waits until every session sent so far has reached the printer.
bool CaughtUp(Printers& p) { return p.sink.Count(p.sent, 30000) >= p.sent; }

bool Session(Printers& p, int port) {
  if (KQOpenPort(port, "115200,N,8,1") != 1) return false;
  kq::bench::SendReceipt(port);
  ++p.sent;
  return KQClosePort(port) == 1;
}

// How a session is timed: alone, back to back with the others (the server still prints the ones
// before), or alone on a server that has printed everything before it, as a till's next sale
// finds it.
enum class Timed { kSession, kUntilPrinted, kSessionOnIdleServer };

void Run(benchmark::State& state, int port, Timed timed) {
  Printers& p = Setup();
  if (!p.ok) {
    state.SkipWithError("no private cupsd with its queue");
    return;
  }
  // What an earlier run left queued is printed before this one is timed.
  if (!CaughtUp(p)) {
    state.SkipWithError("the printer did not get every receipt");
    return;
  }
  for (auto _ : state) {
    if (!Session(p, port) || (timed == Timed::kUntilPrinted && !CaughtUp(p))) {
      state.SkipWithError("a receipt did not go through");
      return;
    }
    if (timed == Timed::kSessionOnIdleServer) {
      state.PauseTiming();
      const bool printed = CaughtUp(p);
      state.ResumeTiming();
      if (!printed) {
        state.SkipWithError("a receipt did not go through");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kq::bench::ReceiptBytes());
}

void BM_CupsSession(benchmark::State& state) { Run(state, kCupsPort, Timed::kSession); }
void BM_TcpSession(benchmark::State& state) { Run(state, kTcpPort, Timed::kSession); }
void BM_CupsPrinted(benchmark::State& state) { Run(state, kCupsPort, Timed::kUntilPrinted); }
void BM_TcpPrinted(benchmark::State& state) { Run(state, kTcpPort, Timed::kUntilPrinted); }
void BM_CupsSessionIdle(benchmark::State& state) {
  Run(state, kCupsPort, Timed::kSessionOnIdleServer);
}
void BM_TcpSessionIdle(benchmark::State& state) {
  Run(state, kTcpPort, Timed::kSessionOnIdleServer);
}

BENCHMARK(BM_CupsSession)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TcpSession)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_CupsPrinted)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TcpPrinted)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_CupsSessionIdle)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TcpSessionIdle)->Repetitions(10)->MinTime(0.3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_CupsSession", "BM_TcpSession",
                      "cups: receipt session / tcp:// receipt session", "at most 1.5");
  reporter.PrintRatio("BM_CupsSessionIdle", "BM_TcpSessionIdle",
                      "cups: receipt session, printer idle / the same on tcp://", "at most 1.5");
  reporter.PrintRatio("BM_CupsPrinted", "BM_TcpPrinted",
                      "cups: receipt until printed / tcp:// receipt until printed", "at most 5");
  benchmark::Shutdown();
  return 0;
}
