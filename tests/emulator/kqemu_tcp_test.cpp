// kqemu on a raw TCP port, as a network printer on port 9100: the library's tcp:// port and a
// plain socket both reach the device, answers come back on the connection, and one host after
// the other is served.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tests/emulator/tcp_client.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"

namespace {

namespace fs = std::filesystem;
using kq::test::KqemuProcess;
using kq::test::TcpClient;

constexpr char kPrefix[] = "kqemu: kq9 on tcp://127.0.0.1:";

// The port named by the first line, or 0 when the line is not the TCP one.
int PortOf(const KqemuProcess& emu, const std::string& prefix = kPrefix) {
  const std::string& line = emu.first_line();
  if (line.compare(0, prefix.size(), prefix) != 0) return 0;
  return std::stoi(line.substr(prefix.size()));
}

TEST(KqemuTcp, TheLibrarysTcpPortGetsStatusAnswersAndPrints) {
  KqemuProcess emu("kq71", {"--tcp", "0", "--fault", "paper-low"}, /*link=*/false);
  const int port = PortOf(emu, "kqemu: kq71 on tcp://127.0.0.1:");
  ASSERT_GT(port, 0) << emu.first_line() << emu.Stderr();
  kq::test::PointCom1At("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  EXPECT_EQ(KQ71Sta(1), 1);
  ASSERT_EQ(emu.Fault("paper-low", false), "ok");
  ASSERT_EQ(emu.Fault("paper-out", true), "ok");
  EXPECT_EQ(KQ71Sta(1), 2);
  ASSERT_EQ(emu.Fault("paper-out", false), "ok");
  EXPECT_EQ(KQ71Sta(1), 0);
  EXPECT_EQ(KQ71Prn(1, "over the network", 1), 16);
  EXPECT_EQ(KQ71FulCut(1), 2);
  EXPECT_EQ(KQ71Sta(1), 0);  // answered after the cut, which came before it
  KQClosePort(1);
  kq::test::ForgetCom1();
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  EXPECT_TRUE(fs::exists(emu.out() + "/receipt-001.png"));
  EXPECT_FALSE(fs::exists(emu.out() + "/receipt-002.png"));
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

TEST(KqemuTcp, ARawSocketIsServedAndTheNextClientAfterItHangsUp) {
  KqemuProcess emu("kq9", {"--tcp", "127.0.0.1:0"}, /*link=*/false);
  const int port = PortOf(emu);
  ASSERT_GT(port, 0) << emu.first_line() << emu.Stderr();
  const std::vector<std::uint8_t> status = {0x1B, 0x76};
  {
    TcpClient first(port);
    ASSERT_TRUE(first.connected());
    first.Send(status);
    EXPECT_EQ(first.Take(1), std::vector<std::uint8_t>{0x00});
    // A second host waits while the first is connected, and is answered once it hangs up.
    TcpClient second(port);
    ASSERT_TRUE(second.connected());
    second.Send(status);
    EXPECT_TRUE(second.Take(1, 300).empty());
    first.Close();
    EXPECT_EQ(second.Take(1), std::vector<std::uint8_t>{0x00});
    ASSERT_EQ(emu.Fault("offline", true), "ok");
    second.Send(status);
    EXPECT_EQ(second.Take(1), std::vector<std::uint8_t>{0x08});
  }
  TcpClient third(port);
  ASSERT_TRUE(third.connected());
  third.Send(status);
  EXPECT_EQ(third.Take(1), std::vector<std::uint8_t>{0x08});
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

TEST(KqemuTcp, BadAddressesAndMixedTransportsAreRefused) {
  const struct {
    std::vector<std::string> extra;
    std::string says;  // the first line of standard error
  } cases[] = {
      {{"--tcp", "70000"}, "bad --tcp address '70000': the port is a number from 0 to 65535"},
      {{"--tcp", "-1"}, "bad --tcp address '-1': the port is a number from 0 to 65535"},
      {{"--tcp", "127.0.0.1:-1"},
       "bad --tcp address '127.0.0.1:-1': the port is a number from 0 to 65535"},
      {{"--tcp", "host:"}, "bad --tcp address 'host:': the port is a number from 0 to 65535"},
      {{"--tcp", "::1:9100"},
       "bad --tcp address '::1:9100': an IPv6 host needs its brackets: [HOST]:PORT"},
      {{"--tcp", ":9100"},
       "bad --tcp address ':9100': no host before the colon (the port alone serves 127.0.0.1)"},
      {{"--tcp", "[]:9100"}, "bad --tcp address '[]:9100': no host between the brackets"},
      {{"--tcp", "[::1]9100"}, "bad --tcp address '[::1]9100': an IPv6 host is [HOST]:PORT"},
      {{"--tcp", "0", "--link", "x"}, ""},
      {{"--tcp", "0", "--rfc2217", "0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra[1]);
    KqemuProcess emu("kq9", c.extra, /*link=*/false);
    EXPECT_EQ(emu.first_line(), "");
    EXPECT_EQ(emu.Wait(), 2);
    if (!c.says.empty()) {
      EXPECT_EQ(emu.Stderr().substr(0, emu.Stderr().find('\n')), "kqemu: " + c.says);
    }
  }
  // A host of its own: the first line names the address bound.
  KqemuProcess v6("kq9", {"--tcp", "[::1]:0"}, /*link=*/false);
  if (v6.first_line().empty()) GTEST_SKIP() << "no IPv6 loopback: " << v6.Stderr();
  EXPECT_GT(PortOf(v6, "kqemu: kq9 on tcp://[::1]:"), 0) << v6.first_line();
}

}  // namespace
