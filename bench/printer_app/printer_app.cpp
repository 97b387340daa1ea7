// kq-printer-app against printing straight through the library: a 40-line text receipt and a
// 576 x 800 picture, from Print-Job to the emulator's receipt PNG, against the same receipt sent
// with the library's calls to a CUPS raw queue (cups:QUEUE) until that emulator's PNG. Both
// printers are kqemu kq71 on tcp://; the app's printer is kq://COM2, the raw queue's device is
// socket:// to the other emulator.
//
// What the app costs over a raw queue: the IPP request, PAPPL's spooling and its raster
// rendering of a picture (the raw queue gets bytes the caller already made). Goal: the text
// receipt and the picture within 10 times the raw queue's: a job from a phone or an office PC, not
// a till's next line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"
#include "tests/printer_app/printer_app.h"
#include "tests/support/cups_server.h"

namespace {

constexpr int kCupsPort = 10;  // LPT1 -> cups:bench
constexpr char kQueue[] = "bench";
constexpr int kWidth = 576, kHeight = 800, kBand = 24;

kqapp_test::Dots Picture() {
  kqapp_test::Dots d;
  d.width = kWidth;
  d.height = kHeight;
  d.ink.resize(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      d.ink[static_cast<std::size_t>(y) * kWidth + x] = ((x / 32) + (y / 32)) % 2 == 0;
  return d;
}

struct Setup {
  std::unique_ptr<kqapp_test::App> app;
  std::unique_ptr<kq::test::KqemuProcess> raw_printer;
  std::unique_ptr<kq::test::CupsServer> server;
  std::string text_file, picture_file;
  std::size_t app_receipts = 0, raw_receipts = 0;
  bool ok = false;
};

Setup& Get() {
  static Setup s;
  static const bool done = [] {
    s.app = std::make_unique<kqapp_test::App>("kq71", "kq71");
    s.raw_printer = std::make_unique<kq::test::KqemuProcess>(
        "kq71", std::vector<std::string>{"--tcp", "0"}, false);
    s.server = std::make_unique<kq::test::CupsServer>();
    const std::string& line = s.raw_printer->first_line();
    const std::size_t at = line.find("tcp://");
    if (!s.app->ok() || !s.server->ok() || at == std::string::npos) return false;
    const std::string device = "socket://" + line.substr(at + 6);
    if (!s.server->AddRawQueue(kQueue, device)) return false;
    setenv("CUPS_SERVER", s.server->Address().c_str(), 1);
    setenv("KQ_LPT1", (std::string("cups:") + kQueue).c_str(), 1);
    s.text_file = s.app->dir() + "/receipt.txt";
    std::ofstream text(s.text_file);
    for (const std::string& l : kq::bench::ReceiptLines()) text << l << "\n";
    text.close();
    s.picture_file = s.app->dir() + "/picture.png";
    return kqapp_test::WritePng(s.picture_file, Picture());
  }();
  s.ok = done;
  return s;
}

// The raw queue's receipts, as the library prints them: the lines, or the picture in 24-dot
// bands, then a cut.
bool RawText() {
  if (KQOpenPort(kCupsPort, nullptr) != 1) return false;
  KQ71Reset(kCupsPort);
  for (const std::string& l : kq::bench::ReceiptLines()) KQ71Prn(kCupsPort, l.c_str(), 1);
  KQ71FulCut(kCupsPort);
  return KQClosePort(kCupsPort) == 1;
}

bool RawPicture(const kqapp_test::Dots& picture) {
  if (KQOpenPort(kCupsPort, nullptr) != 1) return false;
  KQ71Reset(kCupsPort);
  KQ71SetLin(kCupsPort, 2 * kBand);
  std::vector<unsigned char> band(static_cast<std::size_t>(kWidth) * 3);
  for (int top = 0; top < kHeight; top += kBand) {
    std::fill(band.begin(), band.end(), 0);
    for (int k = 0; k < kBand && top + k < kHeight; ++k)
      for (int x = 0; x < kWidth; ++x)
        if (picture.At(x, top + k))
          band[static_cast<std::size_t>(x) * 3 + k / 8] |= 0x80 >> (k % 8);
    KQ71BitMap(kCupsPort, 33, band.data(), static_cast<int>(band.size()));
    KQ71LinFed(kCupsPort, 1);
  }
  KQ71FulCut(kCupsPort);
  return KQClosePort(kCupsPort) == 1;
}

bool RawReceipt(Setup& s) {
  const std::string dir = s.raw_printer->out();
  // The receipts the raw queue's emulator has cut so far.
  for (int i = 0; i < 6000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/receipt-%03zu.png", s.raw_receipts + 1);
    if (std::ifstream(dir + name).good()) {
      ++s.raw_receipts;
      return true;
    }
    usleep(5000);
  }
  return false;
}

void BM_AppText(benchmark::State& state) {
  Setup& s = Get();
  if (!s.ok) return state.SkipWithError("no app, emulator or private cupsd");
  for (auto _ : state) {
    if (s.app->PrintJob(s.text_file, "text/plain") == 0 ||
        s.app->WaitReceipt(++s.app_receipts, 30000).empty())
      return state.SkipWithError("the text job did not print");
  }
}

void BM_RawText(benchmark::State& state) {
  Setup& s = Get();
  if (!s.ok) return state.SkipWithError("no app, emulator or private cupsd");
  for (auto _ : state) {
    if (!RawText() || !RawReceipt(s)) return state.SkipWithError("the raw receipt did not print");
  }
}

void BM_AppPicture(benchmark::State& state) {
  Setup& s = Get();
  if (!s.ok) return state.SkipWithError("no app, emulator or private cupsd");
  for (auto _ : state) {
    if (s.app->PrintJob(s.picture_file, "image/png") == 0 ||
        s.app->WaitReceipt(++s.app_receipts, 30000).empty())
      return state.SkipWithError("the picture job did not print");
  }
}

void BM_RawPicture(benchmark::State& state) {
  Setup& s = Get();
  if (!s.ok) return state.SkipWithError("no app, emulator or private cupsd");
  const kqapp_test::Dots picture = Picture();
  for (auto _ : state) {
    if (!RawPicture(picture) || !RawReceipt(s))
      return state.SkipWithError("the raw picture did not print");
  }
}

BENCHMARK(BM_AppText)->Iterations(3)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawText)->Iterations(3)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppPicture)
    ->Iterations(3)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPicture)
    ->Iterations(3)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kq::bench::Initialize(argc, argv)) return 1;
  kq::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_AppText", "BM_RawText",
                      "kq-printer-app text receipt / cups: raw text receipt", "at most 10");
  reporter.PrintRatio("BM_AppPicture", "BM_RawPicture",
                      "kq-printer-app picture / cups: raw picture", "at most 10");
  benchmark::Shutdown();
  return 0;
}
