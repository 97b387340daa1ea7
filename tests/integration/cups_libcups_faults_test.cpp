// Print queue ports whose libcups fails a call in the middle of a job, as it does when the
// connection breaks at an unlucky moment: a write of the document, the hand-over of the bytes
// gathered before the close, the flush of the document's end and the wait for its answer. Each
// fails the session, and the close says the receipt did not print. And a request libcups makes
// again on a new connection of its own still ends by its bound. The faults are made in the table
// of libcups calls the library uses; the server is a scripted queue that prints what it gets
// whole.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "platform/posix/cups_api.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_ipp_queue.h"

namespace kq::test {
namespace {

using platform::posix::CupsApi;
using platform::posix::CupsCallsForTests;

// Which call fails, and from which of its calls on (counted from 1; 0: none fails).
std::atomic<int> g_fail_write_data{0}, g_fail_flush{0}, g_fail_update{0};
std::atomic<int> g_write_data_calls{0}, g_flush_calls{0}, g_update_calls{0};
CupsApi g_real;
std::atomic<http_t*> g_document{nullptr};  // the connection the document goes on

bool Due(std::atomic<int>& calls, const std::atomic<int>& from) {
  const int n = ++calls;
  return from != 0 && n >= from;
}

http_status_t WriteData(http_t* http, const char* data, size_t length) {
  g_document = http;
  if (Due(g_write_data_calls, g_fail_write_data)) return HTTP_STATUS_ERROR;
  return g_real.WriteData(http, data, length);
}

ssize_t Write(http_t* http, const char* data, size_t length) {
  if (length == 0 && Due(g_flush_calls, g_fail_flush)) return -1;
  return g_real.Write(http, data, length);
}

// Only on the document's connection: the state queries on the other are not what is tested.
http_status_t Update(http_t* http) {
  if (http == g_document && Due(g_update_calls, g_fail_update)) return HTTP_STATUS_ERROR;
  return g_real.Update(http);
}

// A server that keeps talking, whatever it is asked: a few bytes every 10 ms on every connection.
class Talker {
 public:
  Talker() : thread_([this] { Serve(); }) {}
  ~Talker() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  void Serve() {
    std::vector<int> peers;
    while (!stop_) {
      const int peer = listener_.Accept(10);
      if (peer >= 0) peers.push_back(peer);
      for (const int p : peers) send(p, "talk\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (const int p : peers) close(p);
  }
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::atomic<std::uint16_t> g_talker_port{0};

// libcups sending a request and waiting for its answer from a server that keeps talking, and
// making its connection again once on its own (as it does after 426 Upgrade Required or an
// authentication it completes): the new connection takes the old one's descriptor. It gives up
// after 10 s, far past the open's bound, so that a library that stopped cutting fails rather
// than hangs.
http_status_t ReconnectingSendRequest(http_t* http, ipp_t*, const char*, size_t) {
  const int fd = g_real.GetFd(http);
  bool again = false;
  char buffer[4096];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, 0) > 0) continue;  // more talk
    if (again) return HTTP_STATUS_ERROR;                   // cut once more
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_talker_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return HTTP_STATUS_ERROR;
    }
    dup2(s, fd);
    close(s);
    again = true;
  }
  return HTTP_STATUS_ERROR;
}

class CupsLibcupsFaults : public RealBackendTest {
 protected:
  void SetUp() override {
    RealBackendTest::SetUp();
    CupsApi& calls = CupsCallsForTests();
    ASSERT_TRUE(calls.loaded);
    g_real = calls;
    calls.WriteData = WriteData;
    calls.Write = Write;
    calls.Update = Update;
  }
  void TearDown() override {
    RealBackendTest::TearDown();
    CupsCallsForTests() = g_real;
  }
};

TEST_F(CupsLibcupsFaults, CallFailedInTheMiddleOfAJobFailsTheSession) {
  struct Case {
    const char* what;
    std::atomic<int>* fault;  // fails from its first call once the first send has gone
    bool tail_sent;           // the second send returns its count (it is gathered)
    int error;
  };
  const Case cases[] = {
      {"a write of the document", &g_fail_write_data, false, EPIPE},
      {"the bytes gathered before the close, handed over", &g_fail_write_data, true, EPIPE},
      {"the flush of the document's end", &g_fail_flush, true, ECONNRESET},
      {"the wait for the answer to the document's end", &g_fail_update, true, ECONNRESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueue queue(QueueScript::kPrints);
    ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
    ASSERT_EQ(KQSendStr(13, "head\n"), 5) << WinErrCode();
    g_write_data_calls = g_flush_calls = g_update_calls = 0;
    *c.fault = 1;
    // A send bigger than what is gathered goes to libcups at once; a small one waits for the
    // close.
    const std::string tail = c.tail_sent ? "tail\n" : std::string(20000, 't');
    const int sent = KQSendStr(13, tail.c_str());
    EXPECT_EQ(sent, c.tail_sent ? static_cast<int>(tail.size()) : 0);
    if (!c.tail_sent) {
      EXPECT_EQ(WinErrCode(), c.error);
    }
    EXPECT_EQ(KQClosePort(13), 0) << "the receipt did not print whole";
    EXPECT_EQ(WinErrCode(), c.error);
    *c.fault = 0;
    for (const std::string& document : queue.Documents()) {
      EXPECT_EQ(document, "head\n" + tail) << "a part of the receipt printed";
    }
  }
}

// A request ends by its bound even when libcups connects again on its own in the middle of it
// to a server that keeps talking: the new connection is cut in its turn.
TEST_F(CupsLibcupsFaults, RequestEndsByItsBoundThoughLibcupsConnectsAgain) {
  Talker talker;
  g_talker_port = talker.port();
  CupsCallsForTests().SendRequest = ReconnectingSendRequest;
  const std::string url = "ipp://127.0.0.1:" + std::to_string(talker.port()) + "/printers/receipt";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KQOpenPort13(url.c_str()), 0);
  const int elapsed = ElapsedMs(start);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  // The budget is 3 s; the rest is room for a loaded machine, far below the 10 s a request that
  // was not cut again would take.
  EXPECT_LT(elapsed, 4500);
}

}  // namespace
}  // namespace kq::test
