// kqemu escpos keeps its memory bounded whatever a host sends: a receipt fed longer than the
// printer cuts by itself, text of the largest size that never ends its line, status asked over
// TCP by a host that never reads the answers. The peak resident size of the real process is read
// from /proc. And a TCP host that goes away in the middle of a command leaves nothing of it to
// the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/emulator/tcp_client.h"
#include "tests/support/bytes.h"
#include "tests/support/kqemu_process.h"
#include "tools/kqemu/devices/device.h"

namespace {

namespace fs = std::filesystem;
using kq::test::Bytes;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::KqemuProcess;
using kq::test::Str;
using kq::test::TcpClient;

// The peak resident size of a process in kB (VmHWM), or -1.
long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
constexpr long kLimitKb = 64 * 1024;

// AddressSanitizer keeps freed memory aside and adds its own: a sanitized build's peak says
// nothing of the emulator's (and its floods take minutes there), so those tests are left out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_WHEN_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "peak memory is not the emulator's under AddressSanitizer"

// Writes everything to the emulator's pty, then waits until it has read it all.
void SendToPty(KqemuProcess& emu, const Bytes& bytes) {
  const int fd = open(emu.link().c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        write(fd, bytes.data() + done, std::min<std::size_t>(65536, bytes.size() - done));
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  ASSERT_EQ(emu.Control("snapshot"), "ok");
}

int ReceiptCount(const KqemuProcess& emu) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(emu.out()))
    n += entry.path().filename().string().rfind("receipt-", 0) == 0;
  return n;
}

TEST(EscposBounds, SheetsThePrinterCutsItselfAreWrittenAndFreed) {
  SKIP_WHEN_SANITIZED();
  // ESC J 255 65535 times: 16.7 million dot rows, 510 sheets of the longest receipt.
  Bytes stream = Hex("1B 40 78 0A");
  for (int i = 0; i < 65535; ++i) stream.insert(stream.end(), {0x1B, 0x4A, 0xFF});
  stream = Cat({stream, Hex("1D 56 00")});
  KqemuProcess emu("escpos");
  ASSERT_NE(emu.first_line(), "") << emu.Stderr();
  SendToPty(emu, stream);
  EXPECT_LT(PeakKb(emu.pid()), kLimitKb);
  EXPECT_GE(ReceiptCount(emu), 65535 * 255 / 32768);
}

// The resident size of this process in kB (VmRSS), or -1.
long ResidentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(EscposBounds, SheetsCutInOneReadAreKeptAsTheirFilesOnly) {
  SKIP_WHEN_SANITIZED();
  // The same 510 sheets given to the printer in one read, with no moment between them to write
  // files: each is kept encoded, as small as its file, not as its picture.
  Bytes stream = Hex("1B 40 78 0A");
  for (int i = 0; i < 65535; ++i) stream.insert(stream.end(), {0x1B, 0x4A, 0xFF});
  kqemu::Log log("escpos");
  log.SetQuiet(true);
  kqemu::DeviceOptions options;
  options.log = &log;
  const std::unique_ptr<kqemu::Device> printer = kqemu::MakeDevice("escpos", options);
  kqemu::Faults faults;
  Bytes reply;
  const long before = ResidentKb();
  printer->Receive(stream.data(), stream.size(), faults, reply);
  EXPECT_LT(ResidentKb() - before, kLimitKb);
}

TEST(EscposBounds, TheLargestTextWithoutALineEndStaysBounded) {
  SKIP_WHEN_SANITIZED();
  Bytes stream = Hex("1B 40 1D 21 77");
  stream.resize(stream.size() + (256u << 10), 'W');
  KqemuProcess emu("escpos");
  ASSERT_NE(emu.first_line(), "") << emu.Stderr();
  SendToPty(emu, stream);
  EXPECT_LT(PeakKb(emu.pid()), kLimitKb);
  EXPECT_GT(ReceiptCount(emu), 1);
}

int TcpPort(const KqemuProcess& emu) {
  const std::string prefix = "kqemu: escpos on tcp://127.0.0.1:";
  if (emu.first_line().rfind(prefix, 0) != 0) return 0;
  return std::stoi(emu.first_line().substr(prefix.size()));
}

TEST(EscposBounds, StatusAskedByAHostThatNeverReadsStaysBounded) {
  SKIP_WHEN_SANITIZED();
  KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
  const int port = TcpPort(emu);
  ASSERT_GT(port, 0) << emu.first_line() << emu.Stderr();
  const long before = PeakKb(emu.pid());
  {
    // 300 MB of DLE EOT 1: a hundred million answers, of which the kernel's buffers take a few.
    TcpClient flood(port);
    ASSERT_TRUE(flood.connected());
    Bytes chunk;
    for (int i = 0; i < (1 << 20); ++i) chunk.insert(chunk.end(), {0x10, 0x04, 0x01});
    for (int i = 0; i < 100; ++i) flood.Send(chunk);
  }
  // The next host is served once the emulator has read all the first one sent.
  TcpClient next(port);
  next.Send(Hex("10 04 01"));
  EXPECT_EQ(kq::test::ToHex(next.Take(1, 60000)), "12");
  // What waits for a host is at most a small send buffer's worth.
  EXPECT_LT(PeakKb(emu.pid()) - before, 2 * 1024);
  EXPECT_LT(PeakKb(emu.pid()), kLimitKb);
}

TEST(EscposBounds, AHostGoneInsideACommandLeavesNothingOfItToTheNext) {
  KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
  const int port = TcpPort(emu);
  ASSERT_GT(port, 0) << emu.first_line() << emu.Stderr();
  {
    // The header of a 4 GB image, then a reset instead of the data.
    TcpClient first(port);
    first.Send(Hex("1D 76 30 00 FF FF FF FF"));
    linger reset{1, 0};
    setsockopt(first.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  TcpClient second(port);
  second.Send(Cat({Hex("10 04 01"), Str("SECOND HOST"), Hex("0A 1D 56 00")}));
  EXPECT_EQ(kq::test::ToHex(second.Take(1)), "12");
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  EXPECT_TRUE(fs::exists(emu.out() + "/receipt-001.png"));
}

}  // namespace
