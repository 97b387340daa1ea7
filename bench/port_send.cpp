// KQSendPort against the two system calls it stands for. Each send goes to a pseudo-terminal
// whose master side a thread keeps draining; the baseline writes the same bytes with write() and
// tcdrain() on a descriptor of the same kind. Goal: the library within 10% of the raw pair.
// After the run the ratio for each size is printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"

namespace {

// A pseudo-terminal pair whose master side is read and thrown away by a thread.
class DrainedPty {
 public:
  DrainedPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) std::abort();
    slave_path_ = name;
    running_ = true;
    thread_ = std::thread([this] {
      char buffer[4096];
      while (running_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && read(master_, buffer, sizeof buffer) <= 0) usleep(100);
      }
    });
  }
  ~DrainedPty() {
    running_ = false;
    thread_.join();
    close(master_);
  }
  const std::string& slave_path() const { return slave_path_; }

 private:
  int master_ = -1;
  std::string slave_path_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

std::vector<unsigned char> Payload(std::size_t n) {
  std::vector<unsigned char> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(0x20 + i % 64);
  return data;
}

void BM_KQSendPort(benchmark::State& state) {
  DrainedPty pty;
  setenv("KQ_COM1", pty.slave_path().c_str(), 1);
  if (KQOpenPort(1, "115200,N,8,1") != 1) {
    state.SkipWithError("cannot open COM1 on the pty");
    return;
  }
  const auto data = Payload(static_cast<std::size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  for (auto _ : state) {
    if (KQSendPort(1, data.data(), n) != n) {
      state.SkipWithError("short send");
      break;
    }
  }
  KQClosePort(1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_RawWriteDrain(benchmark::State& state) {
  DrainedPty pty;
  int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  const auto data = Payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      state.SkipWithError("short write");
      break;
    }
    tcdrain(fd);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

BENCHMARK(BM_KQSendPort)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_RawWriteDrain)->Arg(1)->Arg(8)->Arg(64);

// Keeps the time per send of every run (the median where runs are repeated), to print the
// library/raw ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        ns_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_[name]) {
        ns_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* size : {"1", "8", "64"}) {
      auto lib = ns_.find(std::string("BM_KQSendPort/") + size);
      auto raw = ns_.find(std::string("BM_RawWriteDrain/") + size);
      if (lib == ns_.end() || raw == ns_.end() || raw->second <= 0) continue;
      std::printf("%2s bytes: KQSendPort / (write + tcdrain) = %.3f\n", size,
                  lib->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
