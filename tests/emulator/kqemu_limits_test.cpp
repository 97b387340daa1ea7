// kqemu under input it was not made for: a receipt that is never cut, a flood of random bytes,
// an image larger than any paper, an empty control line, and an RFC 2217 client that never sets
// a modem state mask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/emulator/tcp_client.h"
#include "tests/support/kqemu_process.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kq::test::KqemuProcess;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Height of a PNG the emulator wrote, or -1.
int PngHeight(const fs::path& path) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  return kqemu::DecodePng(ReadFile(path), width, height, rgb) ? height : -1;
}

TEST(LongReceipt, P20WritesAReceiptNeverCutInPiecesAsItGrows) {
  kq::test::TempFolder dir;
  kqemu::Log log("p20");
  log.SetQuiet(true);
  kqemu::DeviceOptions options;
  options.log = &log;
  auto p20 = kqemu::MakeDevice("p20", options);
  ASSERT_TRUE(p20);
  // ESC P R 1 text CR: one line on the receipt station, 30 dots each; 2500 lines are more than
  // twice the longest receipt the printer holds.
  Bytes line = {0x1B, 0x50, 'R', '1'};
  for (char c : std::string("ITEM 1.00")) line.push_back(static_cast<std::uint8_t>(c));
  line.push_back(0x0D);
  kqemu::Faults faults;
  Bytes reply;
  int pieces_while_printing = 0;
  for (int i = 0; i < 2500; ++i) {
    p20->Receive(line.data(), line.size(), faults, reply);
    if (p20->Changed()) {
      p20->WriteOutput(dir.path(), false);
      ++pieces_while_printing;
    }
  }
  // The pieces are written while the receipt goes on, not kept until the end.
  EXPECT_EQ(pieces_while_printing, 2);
  p20->WriteOutput(dir.path(), true);
  int total = 0;
  for (int n = 1; n <= 3; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/receipt-%03d.png", n);
    const int height = PngHeight(dir.path() + name);
    ASSERT_GT(height, 0) << name;
    EXPECT_LT(height, 32768 + 30) << name;  // cut at the first line past 4 m of paper
    total += height;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/receipt-004.png"));
  EXPECT_EQ(total, 2500 * 30);  // no line lost between the pieces
}

// 10 MB of random bytes into a device's pty; returns what it wrote to standard error.
std::string Flood(KqemuProcess& emu) {
  std::mt19937 random(2024);
  const int fd = open(emu.link().c_str(), O_WRONLY | O_NOCTTY);
  if (fd < 0) return "cannot open " + emu.link();
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (int i = 0; i < 160; ++i) {
    for (auto& b : chunk) b = static_cast<std::uint8_t>(random());
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = write(fd, chunk.data() + done, chunk.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  // The answer comes once the emulator has read everything it was sent.
  if (emu.Control("snapshot") != "ok") return "no snapshot";
  return emu.Stderr();
}

TEST(Flood, RandomBytesWriteABoundedLogAndTheDeviceKeepsGoing) {
  for (const char* device : {"ir", "vfd"}) {
    SCOPED_TRACE(device);
    KqemuProcess emu(device);
    ASSERT_NE(emu.first_line(), "");
    const std::string log = Flood(emu);
    // Before the limit this was 247 MB for ir and 73 MB for vfd.
    EXPECT_LT(log.size(), 200u * 1024) << log.substr(0, 400);
    EXPECT_GT(log.size(), 0u);
    // No line is longer than its first bytes in hex and a count.
    std::size_t longest = 0, start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
      longest = std::max(longest, end - start);
    EXPECT_LT(longest, 200u);
    EXPECT_EQ(emu.Control("quit"), "ok");
    EXPECT_EQ(emu.Wait(10000), 0);
    // What was held back is said at the end.
    EXPECT_NE(emu.Stderr().find("left out (too many)"), std::string::npos);
  }
}

// The peak resident size of a process in kB (VmHWM), or -1.
long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Flood, AnImageLargerThanAnyPaperKeepsItsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak memory is not the emulator's under AddressSanitizer";
#endif
  // kq7 ESC * of 65535 x 65535 dots (537 MB announced), 96 MB of it sent: what is kept of one
  // command stays far below what the host announces.
  KqemuProcess emu("kq7");
  ASSERT_NE(emu.first_line(), "") << emu.Stderr();
  const int fd = open(emu.link().c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const Bytes header = {0x1B, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  const Bytes chunk(1 << 20, 0x00);
  for (int i = 0; i < 96; ++i) {
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = write(fd, chunk.data() + done, chunk.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  EXPECT_LT(PeakKb(emu.pid()), 64 * 1024);
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(10000), 0);
}

TEST(Flood, RepeatedRunsAreCountedNotRepeated) {
  KqemuProcess emu("ir", {"--ir-speed", "38400"});  // at 9600 baud it understands nothing
  ASSERT_NE(emu.first_line(), "");
  const int fd = open(emu.link().c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const Bytes same(500, 0x55);
  for (std::uint8_t b : same) ASSERT_EQ(write(fd, &b, 1), 1);
  close(fd);
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  ASSERT_EQ(emu.Control("quit"), "ok");
  ASSERT_EQ(emu.Wait(), 0);
  const std::string log = emu.Stderr();
  EXPECT_NE(log.find("kqemu: ir: not understood at byte 0: 55\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kqemu: ir: the same 499 more times, up to byte 500\n"), std::string::npos)
      << log;
}

// What the host wrote before asking for a snapshot is in it, even when the line still holds
// much more than one read of it.
TEST(Snapshot, HoldsEveryByteSentBeforeIt) {
  KqemuProcess emu("vfd");
  ASSERT_NE(emu.first_line(), "");
  const int fd = open(emu.link().c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  std::string text(200000, 'x');
  text +=
      "\x0C"
      "END";  // FF clears the display, then the last word
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  const Bytes shown = ReadFile(emu.out() + "/display.txt");
  EXPECT_EQ(std::string(shown.begin(), shown.end()).substr(0, 3), "END");
  close(fd);
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

TEST(Control, AnEmptyLineIsAnError) {
  KqemuProcess emu("kq71");
  ASSERT_NE(emu.first_line(), "");
  EXPECT_EQ(emu.Control(""), "error: empty command");
  EXPECT_EQ(emu.Control("  "), "error: empty command");
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

TEST(Rfc2217, AClientThatSetsNoMaskLearnsTheModemLines) {
  KqemuProcess emu("kq9", {"--rfc2217", "0"}, /*link=*/false);
  const std::string prefix = "kqemu: kq9 on rfc2217://127.0.0.1:";
  ASSERT_EQ(emu.first_line().substr(0, prefix.size()), prefix) << emu.Stderr();
  kq::test::TcpClient client(std::stoi(emu.first_line().substr(prefix.size())));
  ASSERT_TRUE(client.connected());
  // WILL COM-PORT-OPTION and nothing else, as pyserial starts.
  client.Send({0xFF, 0xFB, 44});
  const Bytes in = client.ReadUntil([](const Bytes& in) {
    for (std::size_t i = 0; i + 6 < in.size() + 1; ++i)
      if (in.size() >= i + 7 && in[i] == 0xFF && in[i + 1] == 0xFA && in[i + 2] == 44 &&
          in[i + 3] == 107)
        return true;
    return false;
  });
  int state = -1;
  for (std::size_t i = 0; i + 4 < in.size(); ++i)
    if (in[i] == 0xFF && in[i + 1] == 0xFA && in[i + 2] == 44 && in[i + 3] == 107)
      state = in[i + 4];
  ASSERT_GE(state, 0) << "no NOTIFY-MODEMSTATE";
  EXPECT_EQ(state & 0xB0, 0xB0);  // CTS, DSR and carrier on
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

}  // namespace
