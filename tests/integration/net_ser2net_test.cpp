// Interoperation with Debian's ser2net: it serves a pseudo-terminal with an RFC 2217 accepter on
// a loopback port, and COM1 reaches the pseudo-terminal's master side through it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "tests/support/loopback.h"
#include "tests/support/pty_device.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSer2net = "/usr/sbin/ser2net";

// ser2net on a pseudo-terminal, stopped by the destructor.
class Ser2net {
 public:
  Ser2net(const std::string& device, std::uint16_t port) {
    dir_ = ::testing::TempDir() + "kq_ser2net_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    const std::string config = dir_ + "/ser2net.yaml";
    std::ofstream(config) << "connection: &kq\n"
                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                          << "  connector: serialdev," << device << ",9600n81,local\n"
                          << "  options:\n"
                          << "    mdns: false\n";
    pid_ = fork();
    if (pid_ == 0) {
      // Its messages go to a log beside the configuration, not into the test's output.
      const int log = open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execl(kSer2net, kSer2net, "-n", "-u", "-c", config.c_str(), "-P", (dir_ + "/pid").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Ser2net() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink((dir_ + "/ser2net.yaml").c_str());
    unlink((dir_ + "/pid").c_str());
    unlink((dir_ + "/log").c_str());
    rmdir(dir_.c_str());
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Waits until something accepts connections on the loopback port.
bool Listening(std::uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (LoopbackAnswers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class NetSer2net : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSer2net, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (scripts/setup)";
    ResetLibraryState();
    platform::SetPlatform(nullptr);
  }
  void TearDown() override {
    if (port::SlotHandle(1) != platform::kNoHandle) KQClosePort(1);
    ResetLibraryState();
    unsetenv("KQ_COM1");
  }
};

TEST_F(NetSer2net, SettingsReachThePtyAndBytesPassBothWaysIntact) {
  PtyDevice device(9);
  const std::uint16_t port = UnusedLoopbackPort();
  Ser2net server(device.slave_path(), port);
  ASSERT_TRUE(Listening(port));
  // Let ser2net settle the probe connection before the real one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  setenv("KQ_COM1", ("rfc2217://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  const auto start = Clock::now();
  ASSERT_EQ(KQOpenPort(1, "19200,N,8,1"), 1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            1000);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (device.Baud() != 19200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(device.Baud(), 19200u);

  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  all.insert(all.end(), {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A});
  EXPECT_EQ(KQSendPort(1, all.data(), static_cast<int>(all.size())), static_cast<int>(all.size()));
  EXPECT_EQ(device.ReadMaster(all.size(), 3000), all);

  const Bytes reply = {0xFF, 0x0D, 0x00, 0x41, 0xFF, 0xFF, 0x0D};
  device.Reply(reply);
  Bytes got;
  const auto read_deadline = Clock::now() + std::chrono::seconds(3);
  while (got.size() < reply.size() && Clock::now() < read_deadline) {
    unsigned char buffer[64];
    const int n = KQReadPort(1, buffer, sizeof buffer);
    got.insert(got.end(), buffer, buffer + n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, reply);

  // ser2net reports a pty's modem lines all off, and the query answers at once.
  const auto query = Clock::now();
  const int lines = GetComSta(1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - query).count(),
            500);
  EXPECT_EQ(lines, 0);

  // A change of settings on the open port reaches the pty too.
  EXPECT_EQ(KQClosePort(1), 1);
  ASSERT_EQ(KQOpenPort(1, "4800,N,8,1"), 1);
  const auto again = Clock::now() + std::chrono::seconds(3);
  while (device.Baud() != 4800 && Clock::now() < again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(device.Baud(), 4800u);
}

}  // namespace
}  // namespace kq::test
