// Print queue sessions against a private CUPS server that drops idle connections soon
// (`Timeout 3`) and that is stopped in the middle of a session: the job prints whole or the
// call that could not deliver it says so, within its bound.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tests/support/cups_server.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

// The TCP states (as /proc/net/tcp numbers them) of this process's connections to `port`.
std::vector<int> StatesOfConnectionsTo(std::uint16_t port) {
  const std::set<unsigned long> own = OwnSockets();
  std::vector<int> states;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    unsigned remote_port = 0, state = 0;
    unsigned long inode = 0;
    char local[64], remote[64];
    if (std::sscanf(line.c_str(),
                    " %*d: %63[0-9A-Fa-f:] %63[0-9A-Fa-f:] %x %*s %*s %*s %*d %*d %lu", local,
                    remote, &state, &inode) != 4) {
      continue;
    }
    std::sscanf(std::strchr(remote, ':') + 1, "%x", &remote_port);
    if (remote_port == port && own.count(inode) != 0) states.push_back(static_cast<int>(state));
  }
  return states;
}

// Waits until the server has closed every connection this process has to it (each one in
// CLOSE_WAIT: the server's end came, ours is not yet closed). The server does that on its own
// once a connection has been idle for its Timeout; what is waited for is that event.
bool WaitUntilServerDropped(std::uint16_t port, int timeout_ms = 15000) {
  constexpr int kCloseWait = 8;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    const std::vector<int> states = StatesOfConnectionsTo(port);
    bool all = !states.empty();
    for (int s : states) all = all && s == kCloseWait;
    if (all) return true;
    usleep(20000);
  }
  return false;
}

class CupsSession : public RealBackendTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new CupsServer("Timeout 3\n");
    sink_ = new JobSink;
    if (server_->ok()) server_->AddRawQueue("receipt", sink_->DeviceUri());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sink_;
  }
  void SetUp() override {
    RealBackendTest::SetUp();
    ASSERT_TRUE(server_->ok()) << server_->Log();
    before_ = sink_->Jobs().size();
  }
  std::string Url() const { return "ipp://" + server_->Address() + "/printers/receipt"; }
  // The jobs printed since the test began, once the queue has none left.
  std::vector<std::string> NewJobs(std::size_t expected) {
    EXPECT_TRUE(server_->WaitIdle("receipt")) << server_->ActiveJobs("receipt");
    const std::vector<Bytes> all = sink_->Jobs(before_ + expected);
    std::vector<std::string> jobs;
    for (std::size_t i = before_; i < all.size(); ++i)
      jobs.emplace_back(all[i].begin(), all[i].end());
    return jobs;
  }

  static CupsServer* server_;
  static JobSink* sink_;
  std::size_t before_ = 0;
};
CupsServer* CupsSession::server_ = nullptr;
JobSink* CupsSession::sink_ = nullptr;

// A till that keeps its port open between sales: the server drops the idle connection, and the
// session still prints whole, once.
TEST_F(CupsSession, IdleLongerThanTheServerTimeoutStillPrintsTheWholeJob) {
  struct Case {
    const char* what;
    bool send_before_pause;
    bool send_after_pause;
  };
  for (const Case& c :
       {Case{"idle after the open", false, true}, Case{"idle in the middle of the job", true, true},
        Case{"idle before the close", true, false}}) {
    SCOPED_TRACE(c.what);
    before_ = sink_->Jobs().size();
    ASSERT_EQ(KQOpenPort13(Url().c_str()), 1) << WinErrCode();
    std::string expected;
    if (c.send_before_pause) {
      EXPECT_EQ(KQSendStr(13, "first half\n"), 11);
      expected += "first half\n";
    }
    ASSERT_TRUE(WaitUntilServerDropped(server_->port()));
    if (c.send_after_pause) {
      EXPECT_EQ(KQSendStr(13, "second half\n"), 12) << WinErrCode();
      expected += "second half\n";
    }
    EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
    EXPECT_EQ(NewJobs(1), std::vector<std::string>{expected});
  }
}

// The sessions of a till follow one another on the connections the first one made, and a
// session after the server dropped them (idle for its Timeout) makes new ones and prints.
TEST_F(CupsSession, SessionsKeepTheirConnectionsAndMakeNewOnesOnceTheServerDroppedThem) {
  constexpr int kEstablished = 1, kCloseWait = 8;
  std::vector<std::string> expected;
  std::set<unsigned long> first_sockets;
  for (int sale = 0; sale < 5; ++sale) {
    ASSERT_EQ(KQOpenPort13(Url().c_str()), 1) << WinErrCode();
    const std::string receipt = "sale " + std::to_string(sale) + "\n";
    EXPECT_EQ(KQSendStr(13, receipt.c_str()), static_cast<int>(receipt.size()));
    EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
    expected.push_back(receipt);
    if (sale == 0) first_sockets = OwnSockets();
  }
  EXPECT_EQ(NewJobs(expected.size()), expected);
  const std::vector<int> kept = StatesOfConnectionsTo(server_->port());
  EXPECT_FALSE(kept.empty()) << "the connections are kept between sessions";
  EXPECT_LE(kept.size(), 2u) << "a session's two connections, made once";
  for (int s : kept) EXPECT_EQ(s, kEstablished);
  EXPECT_EQ(OwnSockets(), first_sockets) << "later sessions made no connection of their own";

  ASSERT_TRUE(WaitUntilServerDropped(server_->port()));
  before_ = sink_->Jobs().size();
  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1) << WinErrCode();
  EXPECT_EQ(KQSendStr(13, "after the drop\n"), 15);
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
  EXPECT_EQ(NewJobs(1), std::vector<std::string>{"after the drop\n"});
  for (int s : StatesOfConnectionsTo(server_->port())) {
    EXPECT_NE(s, kCloseWait) << "a connection the server dropped was closed, not kept";
  }
}

// A session that sent more than the library keeps cannot be sent again: the send that finds its
// document lost fails with the cause, and nothing of it prints.
TEST_F(CupsSession, IdleSessionTooLargeToSendAgainFailsAtTheSendThatFindsItLost) {
  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1) << WinErrCode();
  const std::string big((1 << 20) + 1, 'x');  // one byte more than is kept
  EXPECT_EQ(KQSendPort(13, reinterpret_cast<const unsigned char*>(big.data()),
                       static_cast<int>(big.size())),
            static_cast<int>(big.size()));
  ASSERT_TRUE(WaitUntilServerDropped(server_->port()));
  EXPECT_EQ(KQSendStr(13, "more\n"), 0);
  EXPECT_EQ(WinErrCode(), ECONNRESET);
  EXPECT_EQ(KQClosePort(13), 0);
  EXPECT_EQ(WinErrCode(), ECONNRESET);

  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "next\n"), 5);
  EXPECT_EQ(KQClosePort(13), 1);
  EXPECT_EQ(NewJobs(1), std::vector<std::string>{"next\n"});
}

// A server that hangs (stopped) costs each call its bound and no more, and a close that could
// not hand over the finished job says so.
TEST_F(CupsSession, StoppedServerCostsEachCallItsBoundAndTheCloseFails) {
  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1);
  server_->Pause();
  auto start = Clock::now();
  EXPECT_EQ(KQSendStr(13, "lost\n"), 0);
  int elapsed = ElapsedMs(start);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  EXPECT_LT(elapsed, 2000 + 600) << "a send: the 2 s stall limit";
  EXPECT_EQ(KQClosePort(13), 0);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT) << "the session failed at its send";
  server_->Resume();

  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "sent\n"), 5);
  server_->Pause();
  start = Clock::now();
  EXPECT_EQ(GetComSta(13), 0);
  elapsed = ElapsedMs(start);
  EXPECT_LT(elapsed, 2000 + 600) << "GetComSta: no answer within 2 s";
  EXPECT_EQ(KQSendStr(13, "after\n"), 0) << "the session failed";
  server_->Resume();
  EXPECT_EQ(KQClosePort(13), 0) << "its job was cancelled: nothing printed";

  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "whole\n"), 6);
  server_->Pause();
  start = Clock::now();
  EXPECT_EQ(KQClosePort(13), 0);
  elapsed = ElapsedMs(start);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  EXPECT_LT(elapsed, 4000 + 600) << "a close: 3 s, and 1 s for the cancel";
  server_->Resume();

  // What the server gets once it runs again is cancelled or never finished: only the next
  // session prints.
  ASSERT_EQ(KQOpenPort13(Url().c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "next\n"), 5);
  EXPECT_EQ(KQClosePort(13), 1);
  EXPECT_EQ(NewJobs(1), std::vector<std::string>{"next\n"});
}

}  // namespace
}  // namespace kq::test
