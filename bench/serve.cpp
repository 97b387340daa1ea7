// kq-serve against the library called in-process, side by side in one run:
//   - a 40-line receipt (the receipt benchmarks' calls: 40 KQ3Prn, KQ3LinFed, KQ3FulCut) posted
//     as one job to kq-serve over loopback and waited for, against the same calls made here, each
//     to a drained pseudo-terminal. Goal: the job through kq-serve at most 1.5 times the calls.
//   - the delay from paper-out switched on an emulated printer's control socket to the status
//     event that says so on /v1/events, with --poll 100: its median and 99th percentile, and the
//     99th percentile as a share of the goal, one poll interval + 200 ms (below 1 meets it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "include/kq.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 100;
constexpr double kEventGoalMs = kPollMs + 200;

// Runs `argv` with its stdout on a pipe; returns the first line it prints ("" on failure).
std::string Spawn(const std::vector<std::string>& argv, pid_t* pid) {
  int out[2];
  if (pipe(out) != 0) return "";
  *pid = fork();
  if (*pid == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, lines) != nullptr;
  std::fclose(lines);
  return got ? line : "";
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

int Connect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// kq-serve on a free loopback port with a token of its own in a temporary folder.
class Serve {
 public:
  explicit Serve(std::vector<std::string> args) {
    char dir[] = "/tmp/kq-bench-serve-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::vector<std::string> argv{KQ_SERVE_PATH, "--listen", "127.0.0.1:0", "--token-file",
                                  dir_ + "/token"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string first = Spawn(argv, &pid_);
    std::sscanf(first.c_str(), "kq-serve: listening on http://127.0.0.1:%d/", &port_);
    std::ifstream(dir_ + "/token") >> token_;
  }
  ~Serve() {
    Stop(pid_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return port_ != 0 && !token_.empty(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

// One kept-alive connection: a request, then its whole answer (by Content-Length).
class Client {
 public:
  Client(const Serve& serve) : serve_(serve), fd_(Connect(serve.port())) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // The answer's body, "" when the exchange failed.
  std::string Post(const std::string& path, const std::string& body) {
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve_.port()) +
        "\r\nAuthorization: Bearer " + serve_.token() + "\r\nContent-Type: application/json\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return "";
    std::string got;
    std::size_t head_end = std::string::npos, length = 0;
    char chunk[16384];
    while (head_end == std::string::npos || got.size() < head_end + 4 + length) {
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      got.append(chunk, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = got.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) return "";
        length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
      }
    }
    return got.substr(head_end + 4, length);
  }

 private:
  const Serve& serve_;
  int fd_;
};

std::string ReceiptJob() {
  std::string body = "{\"calls\":[";
  for (const std::string& line : kq::bench::ReceiptLines())
    body += "[\"KQ3Prn\",\"" + line + "\",1],";
  body += "[\"KQ3LinFed\"," + std::to_string(kq::bench::kReceiptFinalFeeds) + "],[\"KQ3FulCut\"]]}";
  return body;
}

// One kq-serve for the receipt benchmarks, its printer a drained pty; nullptr if it did not start.
Serve* ReceiptServe() {
  static kq::bench::DrainedPty pty;
  static Serve serve(
      {"--device", "receipt=COM2,kq3", "--map", "COM2=" + pty.path(), "--poll", "3600000"});
  return pty.ok() && serve.ok() ? &serve : nullptr;
}

void PostJobs(benchmark::State& state, const std::string& job) {
  Serve* serve = ReceiptServe();
  if (serve == nullptr) {
    state.SkipWithError("kq-serve did not start");
    return;
  }
  Client client(*serve);
  for (auto _ : state) {
    const std::string answer = client.Post("/v1/devices/receipt/jobs", job);
    if (answer.find("\"state\":\"done\"") == std::string::npos) {
      state.SkipWithError(("the job did not print: " + answer).c_str());
      return;
    }
  }
}

void BM_ServeReceipt(benchmark::State& state) {
  PostJobs(state, ReceiptJob());
  state.SetBytesProcessed(state.iterations() * kq::bench::ReceiptBytes());
}

// What a job costs beyond its calls: HTTP, JSON, the checks and the answer, for one cut.
void BM_ServeOneCall(benchmark::State& state) { PostJobs(state, "{\"calls\":[[\"KQ3FulCut\"]]}"); }

void BM_InProcessReceipt(benchmark::State& state) {
  if (kq::bench::Com1Pty() == nullptr) {
    state.SkipWithError("no pty open as COM1");
    return;
  }
  for (auto _ : state) kq::bench::SendReceipt(kq::bench::kPort);
  state.SetBytesProcessed(state.iterations() * kq::bench::ReceiptBytes());
}

BENCHMARK(BM_ServeReceipt)->Repetitions(15);
BENCHMARK(BM_InProcessReceipt)->Repetitions(15);
BENCHMARK(BM_ServeOneCall)->Repetitions(5);

// An emulated KQ71 with a control socket, served by kq-serve polling every kPollMs, and one event
// stream open on it.
class WatchedPrinter {
 public:
  WatchedPrinter() {
    char dir[] = "/tmp/kq-bench-serve-emu-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string first = Spawn({KQEMU_PATH, "kq71", "--link", dir_ + "/com", "--out",
                                     dir_ + "/out", "--control", dir_ + "/ctl"},
                                    &emulator_);
    if (first.rfind("kqemu: kq71 on ", 0) != 0) return;
    serve_ = new Serve({"--device", "receipt=COM2,kq71", "--map", "COM2=" + dir_ + "/com", "--poll",
                        std::to_string(kPollMs)});
    if (!serve_->ok()) return;
    events_ = Connect(serve_->port());
    const std::string request = "GET /v1/events?token=" + serve_->token() +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve_->port()) +
                                "\r\n\r\n";
    if (events_ < 0 || write(events_, request.data(), request.size()) < 0) return;
    ok_ = NextPaperOut(5000) == 0;  // the first status, paper in
  }
  ~WatchedPrinter() {
    if (events_ >= 0) close(events_);
    delete serve_;
    Stop(emulator_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_; }

  bool Fault(bool on) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/ctl", dir_.c_str());
    const std::string line = std::string("fault paper-out ") + (on ? "on" : "off") + "\n";
    bool done = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                write(s, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    char answer[64] = {};
    done = done && read(s, answer, sizeof answer) > 0 && std::string(answer).rfind("ok", 0) == 0;
    close(s);
    return done;
  }

  // The paper_out of the next status event (1 or 0), or -1 after `timeout_ms`.
  int NextPaperOut(int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      std::size_t at;
      while ((at = buffer_.find("\n\n")) != std::string::npos) {
        const std::string event = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        if (event.find("event: status") == std::string::npos) continue;
        if (event.find("\"paper_out\":true") != std::string::npos) return 1;
        if (event.find("\"paper_out\":false") != std::string::npos) return 0;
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
  pid_t emulator_ = -1;
  Serve* serve_ = nullptr;
  int events_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

void BM_StatusEvent(benchmark::State& state) {
  WatchedPrinter printer;
  if (!printer.ok()) {
    state.SkipWithError("the printer or kq-serve did not start");
    return;
  }
  std::vector<double> delays;
  bool on = false;
  unsigned seed = 1;
  for (auto _ : state) {
    // At a random point of the poll interval, as a printer runs out whenever it does.
    state.PauseTiming();
    usleep(static_cast<useconds_t>(rand_r(&seed) % (kPollMs * 1000)));
    state.ResumeTiming();
    on = !on;
    if (!printer.Fault(on)) {
      state.SkipWithError("the control socket did not answer");
      return;
    }
    const auto switched = Clock::now();
    if (printer.NextPaperOut(5000) != (on ? 1 : 0)) {
      state.SkipWithError("no status event");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - switched).count();
    delays.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) {
    return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["p99_of_goal"] = at(0.99) / kEventGoalMs;
}
BENCHMARK(BM_StatusEvent)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kq::bench::RunWithRatio(argc, argv, "BM_ServeReceipt", "BM_InProcessReceipt",
                                 "kq-serve receipt job / the same calls in-process",
                                 "at most 1.50");
}
