// What the benchmarks that time the library against the same work done by hand share: a
// pseudo-terminal whose printer side is read and thrown away by a thread, the 40-line receipt, and
// a console reporter that keeps each benchmark's median for the ratio printed after the run.
// Header-only: every bench/*.cpp is a program of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"

namespace kq::bench {

// The printer side of the line: a thread that reads and discards what arrives, so that the
// line never fills up. The pty's own slave descriptor stays open (raw) for the sends by hand.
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
    unsigned char buffer[16384];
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

// The least a send by hand can do after its write and still never wait on a line that stopped:
// tcdrain() has no timeout, so it is called only when the output queue count says the queue has
// moved (the library's every send makes the same TIOCOUTQ check). The floor the library's sends
// are compared with.
inline void BoundedDrain(int fd) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0) tcdrain(fd);
}

// The port every benchmark sends to: COM1.
inline constexpr int kPort = 1;

// One drained pty for the whole run, opened through the library as COM1 at 115200 baud;
// nullptr when that failed.
inline DrainedPty* Com1Pty() {
  static DrainedPty pty;
  static const bool opened = [] {
    if (!pty.ok()) return false;
    setenv("KQ_COM1", pty.path().c_str(), 1);
    return KQOpenPort(kPort, "115200,N,8,1") == 1;
  }();
  return opened ? &pty : nullptr;
}

// The receipt the receipt benchmarks send: 40 lines of KQ3Prn text with one feed each, then
// kReceiptFinalFeeds KQ3LinFed lines and a full cut.
inline constexpr int kReceiptLines = 40;
inline constexpr int kReceiptFinalFeeds = 3;

inline const std::vector<std::string>& ReceiptLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    char line[64];
    for (int i = 0; i < kReceiptLines; ++i) {
      std::snprintf(line, sizeof line, "%02d ARTICLE %-18s %4d.%02d", i + 1, "DESCRIPTION",
                    (i * 37) % 1000, (i * 13) % 100);
      out.emplace_back(line);
    }
    return out;
  }();
  return lines;
}

// The byte groups the library's receipt puts on the line, one per send.
inline std::vector<std::string> ReceiptSends() {
  std::vector<std::string> sends;
  for (const std::string& line : ReceiptLines()) {
    sends.push_back(line);
    sends.emplace_back("\n");
  }
  for (int i = 0; i < kReceiptFinalFeeds; ++i) sends.emplace_back("\n");
  sends.emplace_back("\x1B\x69");
  return sends;
}

inline std::int64_t ReceiptBytes() {
  std::int64_t total = 0;
  for (const std::string& s : ReceiptSends()) total += static_cast<std::int64_t>(s.size());
  return total;
}

// The library's receipt, sent to `port`.
inline void SendReceipt(int port) {
  for (const std::string& line : ReceiptLines()) KQ3Prn(port, line.c_str(), 1);
  KQ3LinFed(port, kReceiptFinalFeeds);
  benchmark::DoNotOptimize(KQ3FulCut(port));
}

// Reports as the console does and keeps the median of each repeated benchmark, by function name
// ("BM_Send", or "BM_Send/64" for an argument), for the ratio of the library's time to the time
// by hand.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, as the library's own console output does by default.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      const std::string& args = run.run_name.args;
      medians_[args.empty() ? name : name + "/" + args] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "`what` (medians): library / by hand (goal: `goal`)" once both medians are known.
  void PrintRatio(const std::string& library, const std::string& by_hand, const char* what,
                  const char* goal) const {
    const auto lib = medians_.find(library);
    const auto hand = medians_.find(by_hand);
    if (lib == medians_.end() || hand == medians_.end() || hand->second <= 0) return;
    std::printf("%s (medians): %.3f (goal: %s)\n", what, lib->second / hand->second, goal);
  }

 private:
  std::map<std::string, double> medians_;
};

// Initializes Google Benchmark with the repetitions of all benchmarks taking turns, so that a
// change in the machine's load during the run falls on the library and the work by hand alike.
// A flag on the command line still decides. Returns false on an unknown argument.
inline bool Initialize(int argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);  // argv ends in a null pointer
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// The whole of a benchmark program with a single ratio: runs the benchmarks, then prints the ratio
// of the median of `library` to that of `by_hand` (see RatioReporter::PrintRatio).
inline int RunWithRatio(int argc, char** argv, const char* library, const char* by_hand,
                        const char* what, const char* goal) {
  if (!Initialize(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio(library, by_hand, what, goal);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kq::bench
