// A 40-line receipt (40 lines of KQ3Prn text with one feed each, three KQ3LinFed lines and a full
// cut) sent to a pseudo-terminal whose other side reads everything, against the very same byte
// groups written with as many plain write + tcdrain calls. The difference is what the library
// adds per send: the port table, the block check, the platform layer.
//
// Goal: the library's receipt within 10% of the raw one.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"

namespace {

constexpr int kPort = 1;
constexpr int kLines = 40;
constexpr int kFinalFeeds = 3;

// The printer side of the line: a thread that reads and discards what arrives, so that the
// line never fills up. The pty's own slave descriptor stays open for the raw writes.
class DrainedPty {
 public:
  DrainedPty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    path_ = name;
    reader_ = std::thread([this] { Drain(); });
  }
  ~DrainedPty() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  DrainedPty(const DrainedPty&) = delete;
  DrainedPty& operator=(const DrainedPty&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  int slave() const { return slave_; }

 private:
  void Drain() {
    unsigned char buffer[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && read(master_, buffer, sizeof buffer) < 0) return;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// One pty for the whole run, opened through the library as COM1; nullptr when that failed.
DrainedPty* Pty() {
  static DrainedPty pty;
  static const bool opened = [] {
    if (!pty.ok()) return false;
    setenv("KQ_COM1", pty.path().c_str(), 1);
    return KQOpenPort(kPort, "115200,N,8,1") == 1;
  }();
  return opened ? &pty : nullptr;
}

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
  if (Pty() == nullptr) {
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
  DrainedPty* pty = Pty();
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

BENCHMARK(BM_Kq3Receipt);
BENCHMARK(BM_RawReceipt);

}  // namespace

BENCHMARK_MAIN();
