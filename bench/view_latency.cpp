// The live page's delay: from the last byte of a receipt line written to `kqemu kq71 --http` to
// the update event that shows it reaching a client of /api/events. The goal is 200 ms; the
// counters give the median and the 99th percentile of the delays measured in the run and the
// 99th percentile as a share of the goal (below 1 meets it).
//
// Two cases, side by side: one line at a time with a pause (a till printing as it sells), and
// lines back to back (a whole receipt streamed at once, where updates are merged).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoalMs = 200;

// kqemu kq71 --http 0 on a pty of its own, and one event stream open on its page.
class LivePrinter {
 public:
  LivePrinter() {
    char dir[] = "/tmp/kq-bench-view-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      const std::string link = dir_ + "/com", folder = dir_ + "/out";
      execl(KQEMU_PATH, KQEMU_PATH, "kq71", "--link", link.c_str(), "--out", folder.c_str(),
            "--http", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    int port = 0;
    for (int i = 0; i < 2 && std::fgets(line, sizeof line, lines) != nullptr; ++i)
      std::sscanf(line, "kqemu: view on http://127.0.0.1:%d/", &port);
    std::fclose(lines);
    if (port == 0) return;
    pty_ = open((dir_ + "/com").c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(pty_, &t);
    cfmakeraw(&t);
    tcsetattr(pty_, TCSANOW, &t);
    events_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(events_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAccept: text/event-stream\r\n\r\n";
    if (write(events_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return;
    ok_ = NextEvent(5000) >= 0;  // the state as it is when the stream opens
  }
  ~LivePrinter() {
    if (events_ >= 0) close(events_);
    if (pty_ >= 0) close(pty_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_; }

  void Write(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(pty_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Waits for the next event whose paper_rows differs from the last one seen; returns its
  // paper_rows, or -1 after `timeout_ms`.
  long NextEvent(int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      std::size_t at;
      while ((at = buffer_.find("\n\n")) != std::string::npos) {
        const std::string event = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        const std::size_t rows = event.find("\"paper_rows\":");
        if (rows == std::string::npos) continue;
        const long value = std::strtol(event.c_str() + rows + 13, nullptr, 10);
        if (value != rows_) {
          rows_ = value;
          return value;
        }
      }
      pollfd p{events_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char chunk[8192];
      const ssize_t n = read(events_, chunk, sizeof chunk);
      if (n <= 0) return -1;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int pty_ = -1;
  int events_ = -1;
  bool ok_ = false;
  std::string buffer_;
  long rows_ = -1;
};

void Report(benchmark::State& state, std::vector<double>& delays) {
  if (delays.empty()) return;
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) {
    return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["p99_of_goal"] = at(0.99) / kGoalMs;
}

// One receipt line, then the event that shows it; a pause between lines as at a till.
void BM_LineToEvent(benchmark::State& state) {
  LivePrinter printer;
  if (!printer.ok()) {
    state.SkipWithError("kqemu --http did not start");
    return;
  }
  std::vector<double> delays;
  int n = 0;
  for (auto _ : state) {
    printer.Write("Coffee " + std::to_string(++n) + "          2.50\n");
    const auto written = Clock::now();
    if (printer.NextEvent(2000) < 0) {
      state.SkipWithError("no event");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
    delays.push_back(ms);
    state.SetIterationTime(ms / 1000);
    if (n % 50 == 0) printer.Write("\x1bi");  // a cut now and then keeps the paper short
    state.PauseTiming();
    usleep(30000);
    state.ResumeTiming();
  }
  Report(state, delays);
}
BENCHMARK(BM_LineToEvent)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// A 40-line receipt written at once: the delay from its last byte to the event showing all of it.
void BM_ReceiptToEvent(benchmark::State& state) {
  LivePrinter printer;
  if (!printer.ok()) {
    state.SkipWithError("kqemu --http did not start");
    return;
  }
  std::string receipt;
  for (int i = 0; i < 40; ++i) receipt += "Item " + std::to_string(i) + "               1.00\n";
  // A cut, then quiet until the view has settled: the cut's own event opens the page's update
  // throttle window, and a receipt written inside it would time the throttle, not the view. The
  // stream is quiet once no change has come for 200 ms, far longer than that window.
  auto fresh_sheet = [&] {
    printer.Write("\x1bi");
    while (printer.NextEvent(200) >= 0) {
    }
  };
  // The rows of the whole receipt: what the stream shows once it has settled.
  fresh_sheet();
  printer.Write(receipt);
  long full = 0;
  for (long rows; (rows = printer.NextEvent(300)) > 0;) full = rows;
  std::vector<double> delays;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_sheet();
    state.ResumeTiming();
    printer.Write(receipt);
    const auto written = Clock::now();
    // Events may show part of it first; the one that counts shows every line.
    long rows = 0;
    while (rows != full && (rows = printer.NextEvent(2000)) > 0) {
    }
    if (rows != full) {
      state.SkipWithError("the receipt never showed whole");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
    delays.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  Report(state, delays);
}
BENCHMARK(BM_ReceiptToEvent)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
