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
//
// Beside them, the server's own floor (BarePrintJob): the same receipt as one Print-Job through
// libcups on a kept connection, the least any CUPS client can ask of the server for a job, timed
// the same two ways. The session's figure over the floor is what the library adds; the floor
// over tcp:// is what the server costs whoever asks it.
#include <benchmark/benchmark.h>
#include <cups/cups.h>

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

// The server's own floor for a receipt: the fewest requests a CUPS client can print a job with,
// one Print-Job on a connection kept from one job to the next, its document the receipt's byte
// groups as the till sends them (ReceiptSends), straight through libcups: no state asked, no job
// to cancel, no bound. What the library's session costs beyond it is the library's.
bool BarePrintJob(Printers& p) {
  static http_t* http = nullptr;
  if (http == nullptr) {
    http = httpConnect2("127.0.0.1", p.server.port(), nullptr, AF_UNSPEC,
                        HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http == nullptr) return false;
  }
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", kQueue);
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               CUPS_FORMAT_RAW);
  bool ok = cupsSendRequest(http, request, "/printers/bench", CUPS_LENGTH_VARIABLE) ==
            HTTP_STATUS_CONTINUE;
  ippDelete(request);
  for (const std::string& piece : kq::bench::ReceiptSends()) {
    if (!ok) break;
    ok = cupsWriteRequestData(http, piece.data(), piece.size()) == HTTP_STATUS_CONTINUE;
  }
  ipp_t* response = cupsGetResponse(http, "/printers/bench");
  ok = ok && response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
  ippDelete(response);
  ++p.sent;
  return ok;
}

// How a session is timed: alone, back to back with the others (the server still prints the ones
// before), or alone on a server that has printed everything before it, as a till's next sale
// finds it.
enum class Timed { kSession, kUntilPrinted, kSessionOnIdleServer };

// port: the library's port, or kBare for BarePrintJob.
constexpr int kBare = 0;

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
    const bool sent = port == kBare ? BarePrintJob(p) : Session(p, port);
    if (!sent || (timed == Timed::kUntilPrinted && !CaughtUp(p))) {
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

void BM_BarePrintJob(benchmark::State& state) { Run(state, kBare, Timed::kSession); }
void BM_BarePrintJobPrinted(benchmark::State& state) { Run(state, kBare, Timed::kUntilPrinted); }

BENCHMARK(BM_CupsSession)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TcpSession)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_CupsPrinted)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TcpPrinted)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_BarePrintJob)->Repetitions(10)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_BarePrintJobPrinted)->Repetitions(10)->MinTime(0.3)->UseRealTime();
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
  reporter.PrintRatio("BM_BarePrintJob", "BM_TcpSession",
                      "the server's floor: one bare Print-Job / tcp:// receipt session",
                      "for the record");
  reporter.PrintRatio("BM_BarePrintJobPrinted", "BM_TcpPrinted",
                      "the server's floor until printed / tcp:// until printed", "for the record");
  reporter.PrintRatio("BM_CupsSession", "BM_BarePrintJob",
                      "cups: receipt session / the server's floor", "for the record");
  benchmark::Shutdown();
  return 0;
}
