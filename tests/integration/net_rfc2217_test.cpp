// Serial ports behind a COM port server, against the test suite's RFC 2217 server with virtual
// modem lines on loopback: line settings, modem lines, line functions, purges, data both ways,
// CTS pacing of a bitmap and the infrared negotiation.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tools/common/rfc2217_server.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;
using tools::Rfc2217Server;

constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kDcd = 0x80;

int LastError() { return WinErrCode(); }

class NetRfc2217 : public RealBackendTest {
 protected:
  void TearDown() override {
    RealBackendTest::TearDown();
    unsetenv("KQ_COM1");
  }

  // Starts `server` and points COM1 at it.
  void Serve(Rfc2217Server& server, const char* host = "127.0.0.1") {
    ASSERT_TRUE(server.Start());
    // An IPv6 address goes in brackets, as in a URL.
    const bool v6 = std::strchr(host, ':') != nullptr;
    std::string address = "rfc2217://";
    address += v6 ? "[" : "";
    address += host;
    address += v6 ? "]:" : ":";
    address += std::to_string(server.port());
    setenv("KQ_COM1", address.c_str(), 1);
  }

  // Polls GetComSta until it gives `want` or two seconds passed.
  static int ModemLinesBecome(int want) {
    const auto start = Clock::now();
    int got = GetComSta(1);
    while (got != want && ElapsedMs(start) < 2000) {
      usleep(2000);
      got = GetComSta(1);
    }
    return got;
  }
};

TEST_F(NetRfc2217, OpenNegotiatesAndSendsTheLineSettings) {
  Rfc2217Server server;
  Serve(server);
  ASSERT_EQ(KQOpenPort(1, "19200,E,7,2"), 1);
  // RTS is the last of the settings to go out.
  EXPECT_TRUE(server.WaitUntil([](Rfc2217Server& s) { return s.line().rts; }));
  const Rfc2217Server::Line line = server.line();
  EXPECT_EQ(line.baud, 19200u);
  EXPECT_EQ(line.data_size, 7);
  EXPECT_EQ(line.parity, 3);  // even
  EXPECT_EQ(line.stop_size, 2);
  EXPECT_TRUE(line.dtr);
  EXPECT_TRUE(line.rts);
  EXPECT_TRUE(server.com_port_agreed());
  EXPECT_TRUE(server.binary_agreed());
}

TEST_F(NetRfc2217, DataPassesBothWaysIntact) {
  // Over IPv6 where the machine has it.
  const char* address = Ipv6LoopbackAvailable() ? "::1" : "127.0.0.1";
  Rfc2217Server server(Rfc2217Server::Options{.address = address});
  Serve(server, address);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  all.insert(all.end(), {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF});
  EXPECT_EQ(KQSendPort(1, all.data(), static_cast<int>(all.size())), static_cast<int>(all.size()));
  EXPECT_TRUE(
      server.WaitUntil([&](Rfc2217Server& s) { return s.received().size() >= all.size(); }));
  EXPECT_EQ(server.received(), all);

  server.Send(all);
  const auto start = Clock::now();
  while (GetComErr(1, 1) >= 0 && GetComErr(1, 9) < static_cast<int>(all.size()) &&
         ElapsedMs(start) < 2000) {
    usleep(1000);
  }
  EXPECT_EQ(GetComErr(1, 9), static_cast<int>(all.size()));  // data bytes, not wire bytes
  Bytes got(all.size() + 8);
  EXPECT_EQ(KQReadPort(1, got.data(), static_cast<int>(got.size())), static_cast<int>(all.size()));
  got.resize(all.size());
  EXPECT_EQ(got, all);
}

TEST_F(NetRfc2217, ModemLinesFollowTheServer) {
  Rfc2217Server server;
  server.SetModemLines(kCts | kDsr);
  Serve(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1,p"), 1);
  EXPECT_EQ(ModemLinesBecome(kCts | kDsr), kCts | kDsr);
  EXPECT_EQ(GetKqStaNum(0), kCts);
  EXPECT_EQ(GetKqStaNum(1), kDsr);
  EXPECT_EQ(GetComErr(1, 1), 0);

  server.SetModemLines(kDsr | kDcd);  // the change bits the server adds are not reported
  EXPECT_EQ(ModemLinesBecome(kDsr | kDcd), kDsr | kDcd);
  EXPECT_EQ(GetComErr(1, 1), 1);  // hardware flow control and CTS off: the output waits
}

TEST_F(NetRfc2217, LineFunctionsAndPurgesArrive) {
  Rfc2217Server server;
  Serve(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  ASSERT_TRUE(server.WaitUntil([](Rfc2217Server& s) { return s.line().rts; }));
  const std::size_t before = server.controls().size();
  for (int code : {6, 5, 4, 3, 8, 9}) EXPECT_EQ(SetComSta(1, code), 1) << code;
  EXPECT_EQ(SetComSta(1, 7), 0);  // no reset command in the protocol
  EXPECT_TRUE(
      server.WaitUntil([&](Rfc2217Server& s) { return s.controls().size() >= before + 6; }));
  const Bytes controls = server.controls();
  EXPECT_EQ(Bytes(controls.begin() + static_cast<long>(before), controls.end()),
            (Bytes{9, 8, 12, 11, 5, 6}));  // DTR off/on, RTS off/on, break on/off
  const Rfc2217Server::Line line = server.line();
  EXPECT_TRUE(line.dtr && line.rts && !line.brk);

  // The purge clears the server's two buffers and what has arrived here.
  server.Send({1, 2, 3});
  ASSERT_EQ(ModemLinesBecome(0), 0);  // gives the bytes time to arrive
  usleep(50000);
  EXPECT_NE(KQPurgeComm(1), 0);
  EXPECT_TRUE(server.WaitUntil([](Rfc2217Server& s) { return s.purges().size() >= 2; }));
  EXPECT_EQ(server.purges(), (Bytes{2, 1}));  // output queue, then input queue
  EXPECT_EQ(KQReadByte(1), -1);

  // XOFF holds the output here; XON lets it go again.
  EXPECT_EQ(SetComSta(1, 1), 1);
  EXPECT_EQ(KQSendByte(1, 'a'), 0);
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(GetComErr(1, 4), 1);
  EXPECT_EQ(SetComSta(1, 2), 1);
  EXPECT_EQ(KQSendByte(1, 'b'), 1);
  EXPECT_TRUE(server.WaitUntil([](Rfc2217Server& s) { return s.received() == Bytes{'b'}; }));
}

class NetRfc2217Bitmap : public NetRfc2217 {
 protected:
  void SetUp() override {
    NetRfc2217::SetUp();
    // One file per process: other runs of the suite may share the temporary folder.
    path_ = ::testing::TempDir() + "kq_net_bitmap." + std::to_string(getpid()) + ".bmp";
    ASSERT_TRUE(WriteFile(path_, BmpFile(SolidPicture(16, 4, '#'))));
  }
  void TearDown() override {
    unlink(path_.c_str());
    NetRfc2217::TearDown();
  }
  std::string path_;
};

TEST_F(NetRfc2217Bitmap, CtsPacesTheRows) {
  Rfc2217Server server;
  Serve(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  // CTS off: the first row goes out and the bitmap gives up after 200 tries.
  auto start = Clock::now();
  EXPECT_EQ(KQ7BitMap(1, 0, 0, path_.c_str()), -10);
  EXPECT_GE(ElapsedMs(start), 1900);
  const std::size_t header = 4 + 6;
  EXPECT_TRUE(
      server.WaitUntil([&](Rfc2217Server& s) { return s.received().size() >= header + 2; }));
  EXPECT_EQ(server.received().size(), header + 2);

  // CTS comes on while the printer waits: the image completes, every row once.
  server.ClearReceived();
  std::thread printer([&server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server.SetModemLines(kCts | kDsr);
  });
  start = Clock::now();
  EXPECT_EQ(KQ7BitMap(1, 0, 0, path_.c_str()), 2);
  printer.join();
  EXPECT_GE(ElapsedMs(start), 350);
  EXPECT_TRUE(
      server.WaitUntil([&](Rfc2217Server& s) { return s.received().size() >= header + 4 * 2; }));
  Bytes expected = {0x1B, 0x24, 0, 0, 0x1B, 0x2A, 16, 0, 4, 0};
  for (int row = 0; row < 4; ++row) expected.insert(expected.end(), {0xFF, 0xFF});
  EXPECT_EQ(server.received(), expected);
}

TEST_F(NetRfc2217, InfraredNegotiationRunsThroughTheServer) {
  Rfc2217Server server;
  // An adapter at 38400 baud echoes the probe only while the line runs at its speed.
  server.OnData([](Rfc2217Server& s, const Bytes& data) {
    for (std::uint8_t b : data) {
      if (b == 0x0F && s.line().baud == 38400 && !s.line().rts) s.Send({0x0F});
    }
  });
  Serve(server);
  EXPECT_EQ(KQOpenIr(1, "115200,N,8,1"), 1);
  // The port ends at the target speed with RTS raised; DTR stayed raised throughout.
  EXPECT_TRUE(server.WaitUntil([](Rfc2217Server& s) {
    const Rfc2217Server::Line line = s.line();
    return line.baud == 115200 && line.rts && line.dtr;
  }));
  EXPECT_EQ(server.received(), (Bytes{0x0F, 0x0F, 0x07, '6', 'Q'}));
}

TEST_F(NetRfc2217, ServerWithoutConfirmationsDoesNotStallTheOpen) {
  Rfc2217Server server(Rfc2217Server::Options{.acknowledge = false});
  Serve(server);
  const auto start = Clock::now();
  ASSERT_EQ(KQOpenPort(1, "4800,O,8,1"), 1);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_TRUE(server.WaitUntil([](Rfc2217Server& s) { return s.line().baud == 4800; }));
  EXPECT_EQ(KQSendStr(1, "ok"), 2);
}

TEST_F(NetRfc2217, ServerThatNeverNegotiatesFailsTheOpenWithinTheTimeout) {
  Rfc2217Server server(Rfc2217Server::Options{.negotiate = false});
  Serve(server);
  const auto start = Clock::now();
  EXPECT_EQ(KQOpenPort(1, "9600,N,8,1"), 0);
  EXPECT_GE(ElapsedMs(start), 2500);
  EXPECT_LT(ElapsedMs(start), 4500);
  EXPECT_EQ(LastError(), ETIMEDOUT);
  EXPECT_EQ(port::SlotHandle(1), platform::kNoHandle);
}

TEST_F(NetRfc2217, ServerGoingAwayDropsTheLine) {
  Rfc2217Server server;
  server.SetModemLines(kCts | kDsr);
  Serve(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  ASSERT_EQ(ModemLinesBecome(kCts | kDsr), kCts | kDsr);
  server.Stop();
  EXPECT_EQ(ModemLinesBecome(0), 0);
  EXPECT_EQ(KQSendStr(1, "lost"), 0);
}

}  // namespace
}  // namespace kq::test
