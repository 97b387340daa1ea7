// Raw TCP ports on the POSIX backend: a listener on loopback stands in for a network receipt
// printer behind COM2, LPT1 or the device opened by path.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

class NetTcp : public RealBackendTest {
 protected:
  void TearDown() override {
    RealBackendTest::TearDown();
    for (const char* v : {"KQ_COM2", "KQ_LPT1"}) unsetenv(v);
  }
};

Bytes Receipt() {
  Bytes r = {0x1B, 0x40};
  for (int line = 0; line < 40; ++line) {
    const std::string text = "Item " + std::to_string(line) + " ........ 1.00\r\n";
    r.insert(r.end(), text.begin(), text.end());
  }
  for (int i = 0; i < 256; ++i) r.push_back(static_cast<std::uint8_t>(i));
  return r;
}

TEST_F(NetTcp, ReceiptArrivesIntactOnEveryKindOfPort) {
  const bool ipv6 = Ipv6LoopbackAvailable();
  LoopbackListener v4("127.0.0.1");
  LoopbackListener v6(ipv6 ? "::1" : "127.0.0.1");
  const Bytes receipt = Receipt();
  struct Case {
    const char* what;
    LoopbackListener* listener;
    int port;
  };
  for (const Case& c : {Case{"COM2", &v4, 2}, Case{"LPT1", &v4, 10}, Case{"path ::1", &v6, 13}}) {
    SCOPED_TRACE(c.what);
    if (c.listener == &v6 && !ipv6) {
      std::printf("no IPv6 loopback here: the ::1 case is left out\n");
      continue;
    }
    const std::string url = c.listener->Url();
    if (c.port == 13) {
      ASSERT_EQ(KQOpenPort13(url.c_str()), 1);
    } else {
      setenv(c.port == 2 ? "KQ_COM2" : "KQ_LPT1", url.c_str(), 1);
      ASSERT_EQ(KQOpenPort(c.port, "9600,N,8,1"), 1);
    }
    const int peer = c.listener->Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(KQSendPort(c.port, receipt.data(), static_cast<int>(receipt.size())),
              static_cast<int>(receipt.size()));
    EXPECT_EQ(ReadFor(peer, receipt.size() + 1, 500), receipt);
    EXPECT_EQ(KQClosePort(c.port), 1);
    close(peer);
  }
}

TEST_F(NetTcp, TransfersAreTracedUnderThePortName) {
  const std::string trace =
      ::testing::TempDir() + "kq_net_trace." + std::to_string(getpid()) + ".txt";
  unlink(trace.c_str());
  setenv("KQ_TRACE", trace.c_str(), 1);
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(KQSendStr(2, "abc"), 3);
  KQClosePort(2);
  unsetenv("KQ_TRACE");
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" COM2 out 616263"), std::string::npos) << text;
  close(peer);
  unlink(trace.c_str());
}

TEST_F(NetTcp, LineCallsReportAReadyLine) {
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "19200,E,7,2"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(GetComSta(2), 0x30);  // CTS and DSR
  EXPECT_EQ(GetKqStaNum(0), 0x10);
  EXPECT_EQ(GetComErr(2, 1), 0);
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(SetComSta(2, code), 1) << code;
  EXPECT_NE(KQPurgeComm(2), 0);
  // Bytes that arrived count in the input queue.
  const Bytes reply = {1, 2, 3};
  ASSERT_EQ(send(peer, reply.data(), reply.size(), 0), 3);
  const auto start = Clock::now();
  while (GetComErr(2, 1) == 0 && GetComErr(2, 9) < 3 && ElapsedMs(start) < 2000) usleep(1000);
  EXPECT_EQ(GetComErr(2, 9), 3);
  close(peer);
}

TEST_F(NetTcp, BitmapPacedByCtsGoesAtThePeersPace) {
  const std::string path =
      ::testing::TempDir() + "kq_net_tcp_bitmap." + std::to_string(getpid()) + ".bmp";
  ASSERT_TRUE(WriteFile(path, BmpFile(SolidPicture(16, 3, '#'))));
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(KQ7BitMap(2, 0, 0, path.c_str()), 2);
  const Bytes expected = {0x1B, 0x24, 0,    0,    0x1B, 0x2A, 16,   0,
                          3,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ReadFor(peer, expected.size() + 1, 500), expected);
  close(peer);
  unlink(path.c_str());
}

TEST_F(NetTcp, StatusQueryIsAnswered) {
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  std::thread printer([peer] {
    if (ReadFor(peer, 2) == Bytes{0x1B, 0x4F}) send(peer, "OK\n", 3, 0);
  });
  KQ7Sta(2);
  printer.join();
  EXPECT_EQ(GetKqStaNum(0), 'O');
  EXPECT_EQ(GetKqStaNum(1), 'K');
  EXPECT_EQ(GetKqStaNum(2), 0x0A);
  close(peer);
}

TEST_F(NetTcp, PeerClosingMidReceiptGivesZeroWithoutSignalAndReopenReconnects) {
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  const Bytes line(48, 'x');
  ASSERT_EQ(KQSendPort(2, line.data(), 48), 48);
  ReadFor(peer, 48);
  // The printer resets the connection: SO_LINGER 0 makes its close a reset.
  linger reset{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(peer);
  const auto start = Clock::now();
  int sent = 48;
  for (int i = 0; i < 100 && sent != 0; ++i) sent = KQSendPort(2, line.data(), 48);
  EXPECT_EQ(sent, 0);
  EXPECT_LT(ElapsedMs(start), 2500);
  EXPECT_EQ(GetComSta(2), 0);  // the line is down

  EXPECT_EQ(KQClosePort(2), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(KQSendPort(2, line.data(), 48), 48);
  EXPECT_EQ(ReadFor(peer, 48), line);
  close(peer);
}

TEST_F(NetTcp, PeerThatStopsReadingEndsTheWriteOnTheStallLimit) {
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // More than both socket buffers hold: the write gives up once nothing moves for 2 s.
  Bytes big(64 << 20, 'y');
  const auto start = Clock::now();
  const int sent = KQSendPort(2, big.data(), static_cast<int>(big.size()));
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_GE(ElapsedMs(start), 1900);
  EXPECT_LT(ElapsedMs(start), 6000);
  // One stalled peer costs one bound: the next send makes one attempt and returns at once.
  const auto again = Clock::now();
  EXPECT_EQ(KQSendPort(2, big.data(), 4096), 0);
  EXPECT_LT(ElapsedMs(again), 500);
  close(peer);
}

TEST_F(NetTcp, OpenPerCallModeConnectsForEverySend) {
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  KqOpnCls(1);
  for (const char* text : {"first", "second"}) {
    SCOPED_TRACE(text);
    const Bytes bytes(text, text + std::strlen(text));
    EXPECT_EQ(KQSendPort(2, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(port::SlotHandle(2), platform::kNoHandle);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(ReadFor(peer, bytes.size() + 1, 500), bytes);  // and then the close
    close(peer);
  }
}

TEST_F(NetTcp, CloseAfterUnreadRepliesKeepsTheLastSend) {
  // A printer that reports status by itself: its bytes are never read before the close. A close
  // with unread bytes would reset the connection and lose what was still on its way.
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "status", 6, 0), 6);
  usleep(50000);
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(KQSendPort(2, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  EXPECT_EQ(KQClosePort(2), 1);
  const Bytes got = ReadFor(peer, big.size() + 1, 3000);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  close(peer);
}

TEST_F(NetTcp, CloseLetsAPrinterThatKeepsReportingReadEveryByte) {
  // A printer that reports its status again and again while it prints, until it has read the
  // end of the job: the close must let it read the end, never reset the connection under it.
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // What it reported before the job, still unread at the close: more than one read's worth.
  const std::string reported(16 * 1024, '\x14');
  ASSERT_EQ(send(peer, reported.data(), reported.size(), 0), static_cast<ssize_t>(reported.size()));
  for (const auto start = Clock::now(); ElapsedMs(start) < 5000;) {
    GetComErr(2, 1);
    if (GetComErr(2, 9) >= static_cast<int>(reported.size())) break;
    usleep(1000);
  }
  ASSERT_GE(GetComErr(2, 9), static_cast<int>(reported.size()));
  Bytes got;
  int ending = -1;  // 0 for the orderly end of the stream, else the error that ended it
  std::thread printer([&] {
    const std::uint8_t status[64] = {0x14};
    std::uint8_t buffer[4096];
    while (true) {
      send(peer, status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT);
      const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
      if (n == 0) ending = 0;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ending = errno;
      if (ending >= 0) break;
    }
    close(peer);
  });
  Bytes job(256 * 1024);
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_EQ(KQSendPort(2, job.data(), static_cast<int>(job.size())), static_cast<int>(job.size()));
  errno = ENOENT;  // the application's own failure, left behind: not the close's to act on
  const auto start = Clock::now();
  EXPECT_EQ(KQClosePort(2), 1);
  const int elapsed = ElapsedMs(start);
  printer.join();
  EXPECT_EQ(ending, 0) << std::strerror(ending);
  EXPECT_EQ(got.size(), job.size());
  EXPECT_TRUE(got == job);
  EXPECT_LT(elapsed, 1000 + 500) << "the close waits for the printer 1 s at most";
}

TEST_F(NetTcp, CloseWaitsNoLongerThanItsBoundForAPrinterThatNeverCloses) {
  LoopbackListener listener;
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(KQSendStr(2, "receipt"), 7);
  const auto start = Clock::now();
  EXPECT_EQ(KQClosePort(2), 1);
  const int elapsed = ElapsedMs(start);
  EXPECT_EQ(ReadFor(peer, 8, 2000), (Bytes{'r', 'e', 'c', 'e', 'i', 'p', 't'}));
  close(peer);
  EXPECT_GE(elapsed, 900) << "the printer may still be sending";
  EXPECT_LT(elapsed, 1000 + 500);
}

TEST_F(NetTcp, OpenFailsAtOnceWhereNobodyListens) {
  setenv("KQ_COM2", ("tcp://127.0.0.1:" + std::to_string(UnusedLoopbackPort())).c_str(), 1);
  const auto start = Clock::now();
  EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 0);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(WinErrCode(), ECONNREFUSED);
  EXPECT_EQ(port::SlotHandle(2), platform::kNoHandle);
}

TEST_F(NetTcp, OpenFailsWithinTheTimeoutWhereTheHostDoesNotAnswer) {
  // A listener whose queue is full and which never accepts drops further connection requests,
  // as a host that does not answer.
  LoopbackListener listener("127.0.0.1", 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  usleep(100000);
  setenv("KQ_COM2", listener.Url().c_str(), 1);
  const auto start = Clock::now();
  EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 0);
  EXPECT_GE(ElapsedMs(start), 2500);
  EXPECT_LT(ElapsedMs(start), 4500);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  for (int s : fillers) close(s);
}

TEST_F(NetTcp, NamesResolveAndBadUrlsFailWithAClearError) {
  // "localhost" comes from the hosts file: the lookup goes through the resolver without a query
  // leaving the machine.
  LoopbackListener listener;
  setenv("KQ_COM2", ("tcp://localhost:" + std::to_string(listener.port())).c_str(), 1);
  EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  KQClosePort(2);

  struct Case {
    const char* url;
    int error;
  };
  for (const Case& c :
       {Case{"tcp://127.0.0.1:99999", EINVAL}, Case{"tcp://127.0.0.1", EINVAL},
        Case{"tcp://printer/9100", EINVAL}, Case{"udp://127.0.0.1:9", EPROTONOSUPPORT},
        Case{"tcp://[127.0.0.1]:9100", EINVAL}}) {
    SCOPED_TRACE(c.url);
    setenv("KQ_COM2", c.url, 1);
    EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 0);
    EXPECT_EQ(WinErrCode(), c.error);
    EXPECT_EQ(KQOpenPort13(c.url), 0);
    EXPECT_EQ(WinErrCode(), c.error);
  }
}

}  // namespace
}  // namespace kq::test
