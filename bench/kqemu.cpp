// The printer emulator keeps up with the line: a 40-line receipt with a 576 x 200 logo, fed to
// the emulated KQ3 (logo as ESC * 24-dot bands) and KQ71 (logo downloaded and printed), and to
// the escpos printer (text styles, the logo as a GS v 0 raster image, an EAN-13 and a QR code),
// read, drawn and written as its PNG picture.
//
// Goal: the family printers take less time than the same bytes take on the wire at 115200 baud
// (10 bits a byte); the escpos printer, which POS software may drive over TCP as fast as it
// likes, a 190th of it. The counter `wire_time_ratio` is the wire time of one receipt divided by
// the emulator's time for it, measured in the same run, printed beside its `goal`.
//
// Then the whole program: `kqemu escpos --tcp`, sent styled receipts of 10, 100 and 1000 lines
// (the logo, double size, bold, underline, reverse, font B, alignment, an EAN-13, a QR code), timed
// from the first byte written to the socket until the receipt's PNG is in the output folder
// (seen by inotify as the rename that ends its writing). Goal: 300 times faster than the wire.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kLogoWidth = 576, kLogoHeight = 200;
constexpr double kWireSecondsPerByte = 10.0 / 115200.0;

// A logo with some structure: a frame, stripes and a diagonal.
bool LogoDot(int x, int y) {
  if (x < 4 || y < 4 || x >= kLogoWidth - 4 || y >= kLogoHeight - 4) return true;
  if ((x / 16 + y / 16) % 2 == 0 && y > 100) return true;
  return std::abs(x - 2 * y) < 6;
}

void Append(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

void AppendText(Bytes& out) {
  char line[64];
  for (int i = 0; i < 40; ++i) {
    std::snprintf(line, sizeof line, "%02d ARTICLE %-18s %4d.%02d\n", i + 1, "DESCRIPTION",
                  (i * 37) % 1000, (i * 13) % 100);
    Append(out, line);
  }
  Append(out, "\n\n\n\x1B\x69");
}

Bytes Kq3Receipt() {
  Bytes out = {0x1B, 0x40};
  // 24-dot double-density bands, 24 dots down between them.
  for (int band = 0; band * 24 < kLogoHeight; ++band) {
    out.insert(out.end(), {0x1B, 0x2A, 33, kLogoWidth % 256, kLogoWidth / 256});
    for (int x = 0; x < kLogoWidth; ++x) {
      for (int k = 0; k < 3; ++k) {
        std::uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit) {
          const int y = band * 24 + k * 8 + bit;
          if (y < kLogoHeight && LogoDot(x, y)) b |= static_cast<std::uint8_t>(0x80 >> bit);
        }
        out.push_back(b);
      }
    }
    out.insert(out.end(), {0x1B, 0x4A, 48});
  }
  AppendText(out);
  return out;
}

Bytes Kq71Receipt() {
  Bytes out = {0x1B, 0x40, 0x1F, 0x2A, (kLogoHeight + 7) / 8, kLogoWidth / 8};
  for (int y = 0; y < (kLogoHeight + 7) / 8 * 8; ++y) {
    for (int xb = 0; xb < kLogoWidth / 8; ++xb) {
      std::uint8_t b = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (y < kLogoHeight && LogoDot(xb * 8 + bit, y))
          b |= static_cast<std::uint8_t>(0x80 >> bit);
      out.push_back(b);
    }
  }
  out.insert(out.end(), {0x1D, 0x25, 0x1D, 0x2F, 0x00});
  AppendText(out);
  return out;
}

// The logo as one GS v 0 raster image.
void AppendRasterLogo(Bytes& out) {
  out.insert(out.end(),
             {0x1D, 0x76, 0x30, 0x00, kLogoWidth / 8, 0, kLogoHeight % 256, kLogoHeight / 256});
  for (int y = 0; y < kLogoHeight; ++y) {
    for (int xb = 0; xb < kLogoWidth / 8; ++xb) {
      std::uint8_t b = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (LogoDot(xb * 8 + bit, y)) b |= static_cast<std::uint8_t>(0x80 >> bit);
      out.push_back(b);
    }
  }
}

// Text styles by turns (bold, underline, double size, font B), the logo as one raster image,
// an EAN-13 under it and a QR code, then a cut.
Bytes EscposReceipt() {
  Bytes out = {0x1B, 0x40, 0x1B, 0x61, 0x01};
  AppendRasterLogo(out);
  out.insert(out.end(), {0x1B, 0x61, 0x00});
  static const Bytes kStyles[] = {{0x1B, 0x45, 0x01},
                                  {0x1B, 0x2D, 0x01},
                                  {0x1D, 0x21, 0x11},
                                  {0x1B, 0x4D, 0x01},
                                  {0x1D, 0x42, 0x01}};
  char line[64];
  for (int i = 0; i < 40; ++i) {
    const Bytes& style = kStyles[i % 5];
    if (i % 2 == 0) out.insert(out.end(), style.begin(), style.end());
    std::snprintf(line, sizeof line, "%02d ARTICLE %-18s %4d.%02d\n", i + 1, "DESCRIPTION",
                  (i * 37) % 1000, (i * 13) % 100);
    Append(out, line);
    // Back to plain text.
    out.insert(out.end(), {0x1B, 0x45, 0x00, 0x1B, 0x2D, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x4D, 0x00,
                           0x1D, 0x42, 0x00});
  }
  out.insert(out.end(), {0x1D, 0x48, 0x02, 0x1D, 0x68, 0x50, 0x1D, 0x6B, 0x43, 0x0D});
  Append(out, "4006381333931");
  const std::string qr = "https://example.com/receipt/0042?total=1234.56";
  out.insert(out.end(), {0x0A, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06, 0x1D, 0x28, 0x6B,
                         static_cast<std::uint8_t>(qr.size() + 3), 0x00, 0x31, 0x50, 0x30});
  Append(out, qr);
  out.insert(out.end(),
             {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30, 0x0A, 0x1D, 0x56, 0x42, 0x40});
  return out;
}

void Run(benchmark::State& state, const char* device_name, const Bytes& receipt) {
  kqemu::Log log(device_name);
  log.SetQuiet(true);
  kqemu::DeviceOptions options;
  options.log = &log;
  char dir_name[] = "/tmp/kqemu-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_name);
  kqemu::Faults faults;
  std::vector<std::uint8_t> reply;
  auto device = kqemu::MakeDevice(device_name, options);
  for (auto _ : state) {
    // Fed in the pieces a pty read hands over.
    for (std::size_t at = 0; at < receipt.size(); at += 4096)
      device->Receive(receipt.data() + at, std::min<std::size_t>(4096, receipt.size() - at), faults,
                      reply);
    device->WriteOutput(dir, false);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(receipt.size()));
  state.counters["wire_time_ratio"] =
      benchmark::Counter(static_cast<double>(receipt.size()) * kWireSecondsPerByte,
                         benchmark::Counter::kIsIterationInvariantRate);
}

constexpr double kFamilyGoal = 1, kEscposGoal = 190, kTcpGoal = 300;

// A receipt as a shop's till sends it: the logo and the shop's name centred in double size,
// `lines` article lines of the paper's 48 columns whose styles go by turns (a double size heading
// every tenth line, bold, underline, reverse, font B, one right-aligned in ten), the total in bold
// double size, an EAN-13 with its text, a QR code, and a cut. Line heights are kept so that 1000
// lines stay one sheet.
Bytes StyledReceipt(int lines) {
  Bytes out = {0x1B, 0x40, 0x1B, 0x61, 0x01};
  AppendRasterLogo(out);
  out.insert(out.end(), {0x1D, 0x21, 0x11});
  Append(out, "KQ CORNER SHOP\n");
  out.insert(out.end(), {0x1D, 0x21, 0x00});
  Append(out, "12 High Street\n");
  out.insert(out.end(), {0x1B, 0x61, 0x00});
  char line[64];
  for (int i = 0; i < lines; ++i) {
    switch (i % 10) {
      case 0:
        out.insert(out.end(), {0x1D, 0x21, 0x11});
        std::snprintf(line, sizeof line, "AISLE %d\n", i / 10 + 1);
        Append(out, line);
        out.insert(out.end(), {0x1D, 0x21, 0x00});
        continue;
      case 2:
        out.insert(out.end(), {0x1B, 0x45, 0x01});
        break;
      case 4:
        out.insert(out.end(), {0x1B, 0x2D, 0x01});
        break;
      case 5:
        out.insert(out.end(), {0x1B, 0x61, 0x02});
        break;
      case 6:
        out.insert(out.end(), {0x1D, 0x42, 0x01});
        break;
      case 8:
        out.insert(out.end(), {0x1B, 0x4D, 0x01});
        break;
      default:
        break;
    }
    std::snprintf(line, sizeof line, "%04d ARTICLE %-17s %2d x %4d.%02d\n", i + 1, "DESCRIPTION",
                  i % 9 + 1, (i * 37) % 1000, (i * 13) % 100);
    Append(out, line);
    switch (i % 10) {
      case 2:
        out.insert(out.end(), {0x1B, 0x45, 0x00});
        break;
      case 4:
        out.insert(out.end(), {0x1B, 0x2D, 0x00});
        break;
      case 5:
        out.insert(out.end(), {0x1B, 0x61, 0x00});
        break;
      case 6:
        out.insert(out.end(), {0x1D, 0x42, 0x00});
        break;
      case 8:
        out.insert(out.end(), {0x1B, 0x4D, 0x00});
        break;
      default:
        break;
    }
  }
  out.insert(out.end(), {0x1B, 0x45, 0x01, 0x1D, 0x21, 0x11});
  Append(out, "TOTAL 1234.56\n");
  out.insert(out.end(), {0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61, 0x01});
  out.insert(out.end(), {0x1D, 0x48, 0x02, 0x1D, 0x68, 0x50, 0x1D, 0x6B, 0x43, 0x0D});
  Append(out, "4006381333931");
  const std::string qr = "https://example.com/receipt/0042?total=1234.56";
  out.insert(out.end(), {0x0A, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06, 0x1D, 0x28, 0x6B,
                         static_cast<std::uint8_t>(qr.size() + 3), 0x00, 0x31, 0x50, 0x30});
  Append(out, qr);
  out.insert(out.end(),
             {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30, 0x0A, 0x1D, 0x56, 0x42, 0x40});
  return out;
}

// `kqemu escpos --tcp 0` in a folder of its own, one connection to it, and an inotify watch on
// its output folder.
class TcpPrinter {
 public:
  TcpPrinter() {
    char dir[] = "/tmp/kqemu-bench-tcp-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string out = dir_ + "/out";
    if (mkdir(out.c_str(), 0755) != 0) return;
    watch_ = inotify_init1(IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, out.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
      return;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(KQEMU_PATH, KQEMU_PATH, "escpos", "--tcp", "0", "--out", out.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    FILE* lines = fdopen(pipe_fds[0], "r");
    char line[256] = {};
    int port = 0;
    if (std::fgets(line, sizeof line, lines) != nullptr)
      std::sscanf(line, "kqemu: escpos on tcp://127.0.0.1:%d", &port);
    std::fclose(lines);
    if (port == 0) return;
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = true;
  }
  ~TcpPrinter() {
    if (socket_ >= 0) close(socket_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (watch_ >= 0) close(watch_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TcpPrinter(const TcpPrinter&) = delete;
  TcpPrinter& operator=(const TcpPrinter&) = delete;
  bool ok() const { return ok_; }

  // Sends the receipt and waits for the next receipt file; false when another file came first
  // (the printer cut the receipt in two) or nothing in 30 s.
  bool Print(const Bytes& receipt) {
    for (std::size_t done = 0; done < receipt.size();) {
      const ssize_t n = write(socket_, receipt.data() + done, receipt.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    char want[32];
    std::snprintf(want, sizeof want, "receipt-%03d.png", ++files_);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd p{watch_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return false;
      const ssize_t n = read(watch_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || !(event->mask & IN_MOVED_TO)) continue;
        if (std::strcmp(event->name, want) != 0) return false;
        return true;
      }
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int socket_ = -1;
  int watch_ = -1;
  int files_ = 0;
  bool ok_ = false;
};

void BM_EscposStyledReceiptOverTcp(benchmark::State& state) {
  const Bytes receipt = StyledReceipt(static_cast<int>(state.range(0)));
  TcpPrinter printer;
  if (!printer.ok()) {
    state.SkipWithError("cannot start kqemu escpos --tcp");
    return;
  }
  for (auto _ : state) {
    if (!printer.Print(receipt)) {
      state.SkipWithError("the receipt's PNG did not come, or came in two");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(receipt.size()));
  state.counters["wire_time_ratio"] =
      benchmark::Counter(static_cast<double>(receipt.size()) * kWireSecondsPerByte,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["goal"] = kTcpGoal;
}

void BM_Kq3ReceiptWithLogo(benchmark::State& state) {
  Run(state, "kq3", Kq3Receipt());
  state.counters["goal"] = kFamilyGoal;
}
void BM_Kq71ReceiptWithDownloadedLogo(benchmark::State& state) {
  Run(state, "kq71", Kq71Receipt());
  state.counters["goal"] = kFamilyGoal;
}

void BM_EscposReceiptWithLogoAndSymbols(benchmark::State& state) {
  Run(state, "escpos", EscposReceipt());
  state.counters["goal"] = kEscposGoal;
}

BENCHMARK(BM_Kq3ReceiptWithLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kq71ReceiptWithDownloadedLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscposReceiptWithLogoAndSymbols)->Unit(benchmark::kMillisecond);
// Real time: the time is the program's, while this thread waits.
BENCHMARK(BM_EscposStyledReceiptOverTcp)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
