// Print queue ports against scripted IPP servers that misbehave in their answers: every request
// ends by its deadline whatever the server sends, and the library's requests leave the
// application's own libcups password callback in place. (Queues that fail a job in the middle:
// cups_scripted_queue_test.cpp.)
#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "tests/support/child_test.h"
#include "tests/support/cups_server.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_ipp_queue.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Script {
  kChunkedForever,    // an answer whose chunked body never ends
  kContinueForever,   // "HTTP/1.1 100 Continue" every 50 ms, and nothing else
  kTwoMillionValues,  // an answer whose printer-state has 2,000,000 values
  kAsksForPassword,   // 401 with Basic authentication, to every request
};

// The head of a Get-Printer-Attributes answer, up to the first printer-state value.
std::string AnswerHead() {
  std::string ipp = {2, 0, 0, 0};  // IPP 2.0, successful-ok
  PutIpp32(&ipp, 1);
  ipp.push_back(0x01);  // operation attributes
  PutIppAttribute(&ipp, 0x47, "attributes-charset", "utf-8");
  PutIppAttribute(&ipp, 0x48, "attributes-natural-language", "en");
  ipp.push_back(0x04);  // printer attributes
  PutIppAttribute(&ipp, 0x23, "printer-state", std::string("\0\0\0\3", 4));
  return ipp;
}

std::string MoreStates(int n) {
  std::string more;
  for (int i = 0; i < n; ++i) PutIppAttribute(&more, 0x23, "", std::string("\0\0\0\3", 4));
  return more;
}

std::string Chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// An IPP server on loopback that answers every connection by its script until the client goes.
class FakeIppServer {
 public:
  explicit FakeIppServer(Script script) : script_(script) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeIppServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const {
    return "ipp://127.0.0.1:" + std::to_string(listener_.port()) + "/printers/receipt";
  }

 private:
  void Serve() {
    while (!stop_) {
      const int peer = listener_.Accept(100);
      if (peer < 0) continue;
      while (!stop_ && Answer(peer)) {
      }
      close(peer);
    }
  }

  // Reads one request's header (and its body when it has a length and expects no 100 Continue).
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
    if (at != std::string::npos && head.find("100-continue") == std::string::npos) {
      std::size_t left = std::stoul(head.substr(at + 16));
      while (left > 0 && recv(peer, &c, 1, 0) == 1) --left;
    }
    return true;
  }

  bool Answer(int peer) {
    if (!ReadRequest(peer)) return false;
    switch (script_) {
      case Script::kChunkedForever: {
        if (!SendAll(peer,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                         Chunk(AnswerHead()))) {
          return false;
        }
        const std::string more = Chunk(MoreStates(1000));
        while (!stop_ && SendAll(peer, more)) {
        }
        return false;
      }
      case Script::kContinueForever:
        while (!stop_ && SendAll(peer, "HTTP/1.1 100 Continue\r\n\r\n")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's own pace
        }
        return false;
      case Script::kTwoMillionValues: {
        constexpr int kValues = 2000000, kPerPiece = 10000;
        const std::string piece = MoreStates(kPerPiece);
        const std::size_t length =
            AnswerHead().size() + std::size_t{kValues - 1} / kPerPiece * piece.size() + 1;
        if (!SendAll(peer, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                               std::to_string(length) + "\r\n\r\n" + AnswerHead())) {
          return false;
        }
        for (int sent = 1; sent < kValues && !stop_; sent += kPerPiece) {
          if (!SendAll(peer, piece)) return false;
        }
        SendAll(peer, std::string(1, '\3'));
        return false;
      }
      case Script::kAsksForPassword:
        return SendAll(peer,
                       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\n"
                       "Content-Length: 0\r\n\r\n");
    }
    return false;
  }

  Script script_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CupsFakeServer : public RealBackendTest {};

TEST_F(CupsFakeServer, OpenEndsWithinItsBudgetWhateverTheServerSends) {
  struct Case {
    const char* what;
    Script script;
    int error;
  };
  const Case cases[] = {
      {"chunked body for ever", Script::kChunkedForever, ETIMEDOUT},
      {"100 Continue every 50 ms", Script::kContinueForever, ETIMEDOUT},
      {"2,000,000 values", Script::kTwoMillionValues, ETIMEDOUT},
      {"a password wanted", Script::kAsksForPassword, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIppServer server(c.script);
    const auto start = Clock::now();
    EXPECT_EQ(KQOpenPort13(server.Url().c_str()), 0);
    const int elapsed = ElapsedMs(start);
    EXPECT_EQ(WinErrCode(), c.error);
    // The budget is 3 s; the rest is room for a loaded machine, far below what a server that
    // held the call would take.
    EXPECT_LT(elapsed, 4500);
  }
}

int g_app_calls = 0;
const char* AppPassword(const char*, http_t*, const char*, const char*, void* data) {
  ++g_app_calls;
  return static_cast<const char*>(data);
}

// The application's side of the test below, in a process of its own: started by exec right after
// the fork, so that no lock another thread of the test held at the fork stays held in it.
TEST(CupsApplication, KeepsItsPasswordCallback) {
  const char* asking = std::getenv("KQ_TEST_ASKING_URL");
  const char* queue = std::getenv("KQ_TEST_QUEUE_URL");
  if (asking == nullptr || queue == nullptr) GTEST_SKIP() << "run by the test below";
  static char secret[] = "app-secret";
  cupsSetPasswordCB2(AppPassword, secret);
  EXPECT_EQ(KQOpenPort13(asking), 0);
  EXPECT_EQ(WinErrCode(), EACCES);
  EXPECT_EQ(KQOpenPort13(queue), 1);
  EXPECT_EQ(KQSendStr(13, "sale\n"), 5);
  EXPECT_EQ(KQClosePort(13), 1);
  EXPECT_EQ(g_app_calls, 0) << "the library asked the application for a password";
  const char* got = cupsGetPassword2("check", nullptr, nullptr, nullptr);
  EXPECT_STREQ(got, "app-secret") << "the application's callback was replaced";
}

// The application's own password callback in the shared copy of libcups stays its own: the
// library's requests, refused for want of a password or printed, neither call it nor replace it.
TEST_F(CupsFakeServer, ApplicationsPasswordCallbackSurvivesTheLibrarysRequests) {
  CupsServer cupsd;
  JobSink sink;
  ASSERT_TRUE(cupsd.ok()) << cupsd.Log();
  ASSERT_TRUE(cupsd.AddRawQueue("receipt", sink.DeviceUri()));
  FakeIppServer asking(Script::kAsksForPassword);
  // Without a terminal: libcups's default callback would prompt there.
  const std::string asking_url = "KQ_TEST_ASKING_URL=" + asking.Url();
  const std::string queue_url = "KQ_TEST_QUEUE_URL=ipp://" + cupsd.Address() + "/printers/receipt";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(asking_url);
  env_strings.push_back(queue_url);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=CupsApplication.KeepsItsPasswordCallback";
  char* argv[] = {self, filter, nullptr};
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    execve(self, argv, env.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the application's side failed (its output is above)";
  const std::vector<Bytes> jobs = sink.Jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::string(jobs[0].begin(), jobs[0].end()), "sale\n");
}

// A server that takes the connection but not what libcups opens it with (encryption it does not
// speak): libcups keeps the reason to itself, and the open says the server refused.
TEST_F(CupsFakeServer, ServerThatHangsUpOnTheEncryptionRefusesTheOpen) {
  LoopbackListener listener;
  std::atomic<bool> stop{false};
  std::thread hangs_up([&] {
    while (!stop) {
      const int peer = listener.Accept(100);
      if (peer >= 0) close(peer);
    }
  });
  // A process of its own: libcups reads CUPS_ENCRYPTION once for each thread, and a child's
  // library makes its thread anew.
  const ChildTest child = StartChildTest(
      "CupsEncryptionRequired.OpenIsRefused",
      {"CUPS_ENCRYPTION=Required", "KQ_TEST_URL=" + listener.Url("ipp") + "/printers/receipt"});
  EXPECT_TRUE(ChildTestPassed(child)) << "the child's output is above";
  stop = true;
  hangs_up.join();
}

// The till's side of the test above, run by it.
TEST(CupsEncryptionRequired, OpenIsRefused) {
  const char* url = ChildTestValue("KQ_TEST_URL");
  if (url == nullptr)
    GTEST_SKIP() << "run by CupsFakeServer.ServerThatHangsUpOnTheEncryptionRefusesTheOpen";
  EXPECT_EQ(KQOpenPort13(url), 0);
  EXPECT_EQ(WinErrCode(), ECONNREFUSED);
}

}  // namespace
}  // namespace kq::test
