// The connections of the print queue ports and what comes back on them: the server libcups would
// name, the few a process keeps idle between sessions however many ports it had open, a kept one
// the server hangs up as it is used again, a document's connection that stops taking bytes (with
// the stopped test server staying stopped), and a job the server cancelled while the till still
// sent.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "tests/support/child_test.h"
#include "tests/support/cups_server.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

// The socket inodes of this process's established connections to `port`.
std::set<unsigned long> ConnectionsTo(std::uint16_t port) {
  constexpr unsigned kEstablished = 1;
  const std::set<unsigned long> own = OwnSockets();
  std::set<unsigned long> found;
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
    if (remote_port == port && state == kEstablished && own.count(inode) != 0) found.insert(inode);
  }
  return found;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A private server with one raw queue printing to a sink of its own.
struct Site {
  Site() {
    if (server.ok()) queued = server.AddRawQueue("receipt", sink.DeviceUri());
  }
  std::string Url() const { return "ipp://" + server.Address() + "/printers/receipt"; }
  // The jobs printed since `before`, once the queue has none left.
  std::vector<std::string> Printed(std::size_t before, std::size_t expected) {
    EXPECT_TRUE(server.WaitIdle("receipt")) << server.ActiveJobs("receipt");
    std::vector<std::string> jobs;
    const std::vector<Bytes> all = sink.Jobs(before + expected);
    for (std::size_t i = before; i < all.size(); ++i) jobs.push_back(Text(all[i]));
    return jobs;
  }
  CupsServer server;
  JobSink sink;
  bool queued = false;
};

// An IPP server that answers the first request on each connection (the queue is idle and takes
// jobs) and hangs up on the next one unanswered, as a server does whose idle timeout ends just
// as a request comes.
class OneAnswerServer {
 public:
  OneAnswerServer() : thread_([this] { Serve(); }) {}
  ~OneAnswerServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const {
    return "ipp://127.0.0.1:" + std::to_string(listener_.port()) + "/printers/receipt";
  }

 private:
  static void Attribute(std::string* out, char tag, const std::string& name,
                        const std::string& value) {
    *out += tag;
    *out += static_cast<char>(name.size() >> 8);
    *out += static_cast<char>(name.size());
    *out += name;
    *out += static_cast<char>(value.size() >> 8);
    *out += static_cast<char>(value.size());
    *out += value;
  }
  // Reads one request, its header and its body of Content-Length bytes.
  bool ReadRequest(int peer) {
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      pollfd p{peer, POLLIN, 0};
      if (stop_ || poll(&p, 1, 100) < 0) return false;
      if (p.revents == 0) continue;
      if (recv(peer, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    const std::size_t at = head.find("Content-Length: ");
    std::size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (left > 0 && recv(peer, &c, 1, 0) == 1) --left;
    return true;
  }
  void Serve() {
    std::string ipp = {2, 0, 0, 0, 0, 0, 0, 1, 0x01};  // IPP 2.0, successful-ok, request 1
    Attribute(&ipp, 0x47, "attributes-charset", "utf-8");
    Attribute(&ipp, 0x48, "attributes-natural-language", "en");
    ipp += static_cast<char>(0x04);  // printer attributes
    Attribute(&ipp, 0x23, "printer-state", std::string("\0\0\0\3", 4));
    Attribute(&ipp, 0x22, "printer-is-accepting-jobs", std::string(1, '\1'));
    ipp += static_cast<char>(0x03);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
        std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
    while (!stop_) {
      const int peer = listener_.Accept(100);
      if (peer < 0) continue;
      if (ReadRequest(peer)) send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      ReadRequest(peer);  // the next one goes unanswered
      close(peer);
    }
  }

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CupsConnections : public RealBackendTest {
 protected:
  void SetUp() override {
    RealBackendTest::SetUp();
    ASSERT_TRUE(site_.queued) << site_.server.Log();
  }
  bool PrintSale(const std::string& url, const std::string& receipt) {
    return KQOpenPort13(url.c_str()) == 1 &&
           KQSendStr(13, receipt.c_str()) == static_cast<int>(receipt.size()) &&
           KQClosePort(13) == 1;
  }
  Site site_;
};

// Six ports open at once on one server, then closed: the process keeps a few idle connections
// for its next sessions, not every one it made (a server serves a limited number of clients).
TEST_F(CupsConnections, ProcessKeepsOnlyAFewIdleConnections) {
  constexpr int kPorts = 6;
  constexpr std::size_t kMostKept = 4;
  const std::string url = site_.Url();
  for (int port = 1; port <= kPorts; ++port) {
    setenv(("KQ_COM" + std::to_string(port)).c_str(), url.c_str(), 1);
  }
  std::vector<std::string> expected;
  for (int port = 1; port <= kPorts; ++port) {
    ASSERT_EQ(KQOpenPort(port, "9600,N,8,1"), 1) << WinErrCode();
  }
  for (int port = 1; port <= kPorts; ++port) {
    const std::string receipt = "port " + std::to_string(port) + "\n";
    EXPECT_EQ(KQSendStr(port, receipt.c_str()), static_cast<int>(receipt.size()));
    expected.push_back(receipt);
  }
  for (int port = 1; port <= kPorts; ++port) EXPECT_EQ(KQClosePort(port), 1) << WinErrCode();
  for (int port = 1; port <= kPorts; ++port) unsetenv(("KQ_COM" + std::to_string(port)).c_str());
  std::vector<std::string> printed = site_.Printed(0, kPorts);
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, expected);
  const std::size_t kept = ConnectionsTo(site_.server.port()).size();
  EXPECT_GE(kept, 1u) << "the next session finds a connection";
  EXPECT_LE(kept, kMostKept);
}

// cups:QUEUE on a server named without a port ("127.0.0.1") is reached on the port libcups
// would use, IPP_PORT's.
TEST_F(CupsConnections, UserServerNamedWithoutAPortIsReachedOnIppPort) {
  // A process of its own: libcups reads IPP_PORT once for each thread, and a child's library
  // makes its thread anew.
  const ChildTest child =
      StartChildTest("CupsOnIppPort.PrintsASale",
                     {"IPP_PORT=" + std::to_string(site_.server.port()), "CUPS_SERVER=127.0.0.1"});
  EXPECT_TRUE(ChildTestPassed(child)) << "the child's output is above";
  EXPECT_EQ(site_.Printed(0, 1), std::vector<std::string>{"by IPP_PORT\n"});
}

// The till's side of the test above, run by it.
TEST(CupsOnIppPort, PrintsASale) {
  if (ChildTestValue("IPP_PORT") == nullptr || ChildTestValue("CUPS_SERVER") == nullptr)
    GTEST_SKIP() << "run by CupsConnections.UserServerNamedWithoutAPortIsReachedOnIppPort";
  EXPECT_EQ(KQOpenPort13("cups:receipt"), 1) << WinErrCode();
  EXPECT_EQ(KQSendStr(13, "by IPP_PORT\n"), 12);
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
}

// A long send into a document whose server stops taking bytes (it has hung): the send fails
// after the stall limit with the cause, and nothing of the session prints.
TEST_F(CupsConnections, SendTheServerStopsTakingFailsAfterTheStallLimit) {
  ASSERT_EQ(KQOpenPort13(site_.Url().c_str()), 1) << WinErrCode();
  EXPECT_EQ(KQSendStr(13, "head\n"), 5);
  const std::string big(32 << 20, 'x');  // far more than the sockets between them hold
  site_.server.Pause();
  const auto start = std::chrono::steady_clock::now();
  const int sent = KQSendPort(13, reinterpret_cast<const unsigned char*>(big.data()),
                              static_cast<int>(big.size()));
  const int elapsed = ElapsedMs(start);
  const int error = WinErrCode();
  site_.server.Resume();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(error, ETIMEDOUT);
  // The stall limit (2 s) runs from the last byte that moved; what moved before the sockets
  // filled up takes a moment more. A send held by the hung server would take for ever.
  EXPECT_LT(elapsed, 2000 + 3000);
  EXPECT_EQ(KQClosePort(13), 0);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  EXPECT_TRUE(PrintSale(site_.Url(), "next\n")) << WinErrCode();
  EXPECT_EQ(site_.Printed(0, 1), std::vector<std::string>{"next\n"});
}

// The stopped server of the test above stays stopped when the tests' process group is orphaned
// (the last process linking it to its session exits, as one of a whole run's processes may at
// any time): the kernel then sends SIGHUP and SIGCONT to the whole group, which must not reach
// the server. A child in a group of its own stops its server; the group's link exits.
TEST(CupsServerStopped, StaysStoppedWhenTheTestsGroupIsOrphaned) {
  int paused[2], check[2], result[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(check), 0);
  ASSERT_EQ(pipe(result), 0);
  const pid_t link = fork();
  if (link == 0) {
    setpgid(0, 0);
    if (fork() == 0) {
      signal(SIGHUP, SIG_IGN);  // as a run started under nohup: the test itself goes on
      char verdict = 'E';
      {
        CupsServer server;
        if (server.ok()) {
          server.Pause();
          char c = 'P';
          char go = 0;
          if (write(paused[1], &c, 1) == 1 && read(check[0], &go, 1) == 1) {
            verdict = server.Stopped() ? 'S' : 'W';
          }
        }
      }
      (void)!write(result[1], &verdict, 1);
      _exit(0);
    }
    close(paused[1]);  // a child that fails before the stop ends the wait
    char c = 0;
    (void)!read(paused[0], &c, 1);
    _exit(0);  // the group's only link to the session goes
  }
  for (int fd : {paused[0], paused[1], check[0], result[1]}) close(fd);
  int status = 0;
  EXPECT_EQ(waitpid(link, &status, 0), link);  // its exit has sent the group what it sends
  const char go = 'C';
  EXPECT_EQ(write(check[1], &go, 1), 1);
  close(check[1]);
  char verdict = 0;
  EXPECT_EQ(read(result[0], &verdict, 1), 1);
  close(result[0]);
  EXPECT_EQ(verdict, 'S') << "E: no server, W: the server was woken";
}

// The session's job cancelled on the server (an operator's `cancel`) while the till still sends:
// the close says the receipt did not print, and nothing of it prints.
TEST_F(CupsConnections, JobCancelledOnTheServerMidSessionFailsTheClose) {
  ASSERT_EQ(KQOpenPort13(site_.Url().c_str()), 1) << WinErrCode();
  EXPECT_EQ(KQSendStr(13, "head\n"), 5);
  std::string out;
  ASSERT_EQ(site_.server.Command({"cancel", "-a", "receipt"}, &out), 0) << out;
  KQSendStr(13, "more\n");
  EXPECT_EQ(KQClosePort(13), 0);
  EXPECT_NE(WinErrCode(), 0);
  EXPECT_TRUE(PrintSale(site_.Url(), "next\n")) << WinErrCode();
  EXPECT_EQ(site_.Printed(0, 1), std::vector<std::string>{"next\n"});
}

// A kept connection that the server hangs up as the next session's first request comes: the
// request goes again on a new connection, and the open succeeds.
TEST_F(CupsConnections, KeptConnectionHungUpAtTheNextRequestIsReplaced) {
  OneAnswerServer server;
  ASSERT_EQ(KQOpenPort13(server.Url().c_str()), 1) << WinErrCode();
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();  // its connection is kept
  EXPECT_EQ(KQOpenPort13(server.Url().c_str()), 1) << WinErrCode();
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
}

}  // namespace
}  // namespace kq::test
