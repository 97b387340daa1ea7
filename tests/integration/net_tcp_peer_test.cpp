// A raw TCP port against peers that go away in each of their ways, and what the serial line
// calls report meanwhile: each way of going is noticed on its own (a read that finds the orderly
// close, the modem lines that find a reset, a write that fails), the queues are the socket's own,
// and a receive purge leaves nothing behind.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 2;

class NetTcpPeer : public RealBackendTest {
 protected:
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    RealBackendTest::TearDown();
    unsetenv("KQ_COM2");
  }
  // Opens COM2 on the listener and takes the printer's side of the connection.
  void Connect(LoopbackListener& listener) {
    setenv("KQ_COM2", listener.Url().c_str(), 1);
    ASSERT_EQ(KQOpenPort(kPort, "9600,N,8,1"), 1);
    peer_ = listener.Accept();
    ASSERT_GE(peer_, 0);
  }
  // The printer goes: with `reset` its close sends a reset (SO_LINGER 0), else an orderly FIN.
  void PeerGoes(bool reset) {
    if (reset) {
      linger l{1, 0};
      setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(peer_);
    peer_ = -1;
    usleep(50 * 1000);  // the FIN or RST is on loopback long before this
  }
  // The input (9) or output (10) queue, from a fresh look at the line (selector 1 refreshes).
  static int Queue(int selector) {
    GetComErr(kPort, 1);
    return GetComErr(kPort, selector);
  }
  static bool Flush() { return platform::Get().Flush(port::SlotHandle(kPort)); }
  static int Send(const std::string& text) {
    return KQSendPort(kPort, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  }
  int peer_ = -1;
};

TEST_F(NetTcpPeer, AnOrderlyCloseIsNoticedByTheReadThatFindsIt) {
  LoopbackListener listener;
  Connect(listener);
  EXPECT_TRUE(Flush());
  PeerGoes(false);
  // A peer that only closed its side still shows a ready line, until a read finds the end.
  unsigned char buffer[16];
  EXPECT_EQ(KQReadPort(kPort, buffer, sizeof buffer), 0);
  EXPECT_EQ(GetComSta(kPort), 0);
  // The kernel would still take bytes for a half-closed connection; the port does not.
  EXPECT_EQ(Send("lost receipt"), 0);
  EXPECT_EQ(WinErrCode(), EPIPE);
  EXPECT_FALSE(Flush());
}

TEST_F(NetTcpPeer, AResetIsNoticedByTheModemLinesAlone) {
  LoopbackListener listener;
  Connect(listener);
  EXPECT_EQ(GetComSta(kPort), 0x30);
  PeerGoes(true);
  EXPECT_EQ(GetComSta(kPort), 0);
  EXPECT_FALSE(Flush());
}

TEST_F(NetTcpPeer, AResetIsNoticedByTheReadAlone) {
  LoopbackListener listener;
  Connect(listener);
  PeerGoes(true);
  unsigned char buffer[16];
  EXPECT_EQ(KQReadPort(kPort, buffer, sizeof buffer), 0);
  EXPECT_EQ(WinErrCode(), ECONNRESET);
  EXPECT_FALSE(Flush());
}

TEST_F(NetTcpPeer, AResetIsNoticedByTheWriteAlone) {
  LoopbackListener listener;
  Connect(listener);
  ASSERT_EQ(Send("first"), 5);
  PeerGoes(true);
  const auto start = Clock::now();
  EXPECT_EQ(Send("second"), 0);
  EXPECT_EQ(WinErrCode(), ECONNRESET);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_FALSE(Flush());  // nothing else looked at the connection in between
  EXPECT_EQ(Send("third"), 0);
  EXPECT_EQ(WinErrCode(), EPIPE);
}

TEST_F(NetTcpPeer, LineFunctionCodesOutsideOneToNineAreRefusedByTheBackend) {
  // SetComSta answers such codes itself; the backend is the last guard for its other callers.
  LoopbackListener listener;
  Connect(listener);
  const platform::Handle h = port::SlotHandle(kPort);
  for (int code : {0, 10, -1, 0x10001}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(platform::Get().LineFunction(h, code), 0);
    EXPECT_EQ(WinErrCode(), EINVAL);
  }
  EXPECT_EQ(platform::Get().LineFunction(h, platform::kClearBreak), 1);
  EXPECT_EQ(platform::Get().LineFunction(h, platform::kSetXoff), 1);
}

TEST_F(NetTcpPeer, QueuesAreTheUnreadInputAndTheUnacknowledgedOutput) {
  // A printer with a small buffer that is busy: what it cannot take waits on our side.
  LoopbackListener listener("127.0.0.1", 8, 2048);
  Connect(listener);
  const std::string reply = "status";
  ASSERT_EQ(send(peer_, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  const std::string receipt(8000, 'r');
  ASSERT_EQ(Send(receipt), static_cast<int>(receipt.size()));
  auto start = Clock::now();
  while (Queue(9) < static_cast<int>(reply.size()) && ElapsedMs(start) < 2000) {
    usleep(1000);
  }
  EXPECT_EQ(Queue(9), static_cast<int>(reply.size()));
  const int waiting = Queue(10);
  EXPECT_GT(waiting, 0);
  EXPECT_LE(waiting, static_cast<int>(receipt.size()));
  // Once the printer has read it all, nothing is left waiting, and the reply is still unread.
  EXPECT_EQ(ReadFor(peer_, receipt.size()).size(), receipt.size());
  start = Clock::now();
  while (Queue(10) != 0 && ElapsedMs(start) < 2000) usleep(1000);
  EXPECT_EQ(Queue(10), 0);
  EXPECT_EQ(Queue(9), static_cast<int>(reply.size()));
}

TEST_F(NetTcpPeer, AReceivePurgeDropsEverythingThatArrived) {
  LoopbackListener listener;
  Connect(listener);
  const std::string chatter(5000, 's');  // a printer that reported its status many times
  ASSERT_EQ(send(peer_, chatter.data(), chatter.size(), 0), static_cast<ssize_t>(chatter.size()));
  const auto start = Clock::now();
  while (Queue(9) < static_cast<int>(chatter.size()) && ElapsedMs(start) < 2000) {
    usleep(1000);
  }
  ASSERT_EQ(Queue(9), static_cast<int>(chatter.size()));
  EXPECT_EQ(KQPurgeComm(kPort), 1);
  const platform::Handle h = port::SlotHandle(kPort);
  for (std::uint32_t flag : {platform::kPurgeTxAbort, platform::kPurgeRxAbort,
                             platform::kPurgeTxClear, platform::kPurgeRxClear}) {
    EXPECT_TRUE(platform::Get().Purge(h, flag)) << flag;
  }
  EXPECT_FALSE(platform::Get().Purge(h, 16));
  EXPECT_EQ(WinErrCode(), EINVAL);
  EXPECT_EQ(Queue(9), 0);
  EXPECT_EQ(KQReadByte(kPort), -1);
  // The connection is still up: the next reply comes through whole.
  ASSERT_EQ(send(peer_, "OK", 2, 0), 2);
  usleep(20 * 1000);
  unsigned char buffer[8] = {};
  EXPECT_EQ(KQReadPort(kPort, buffer, sizeof buffer), 2);
  EXPECT_EQ(GetComSta(kPort), 0x30);
}

}  // namespace
}  // namespace kq::test
