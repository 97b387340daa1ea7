// Print queue ports against scripted IPP servers that misbehave: every request ends by its
// deadline whatever the server sends, and the library's requests leave the application's own
// libcups password callback in place.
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
#include <cstring>
#include <string>
#include <thread>

#include "include/kq.h"
#include "tests/support/cups_server.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Script {
  kChunkedForever,    // an answer whose chunked body never ends
  kContinueForever,   // "HTTP/1.1 100 Continue" every 50 ms, and nothing else
  kTwoMillionValues,  // an answer whose printer-state has 2,000,000 values
  kAsksForPassword,   // 401 with Basic authentication, to every request
};

void Put32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// One IPP attribute value: tag, name (empty for a further value of the same attribute), value.
void Attribute(std::string* out, char tag, const std::string& name, const std::string& value) {
  out->push_back(tag);
  out->push_back(static_cast<char>(name.size() >> 8));
  out->push_back(static_cast<char>(name.size()));
  *out += name;
  out->push_back(static_cast<char>(value.size() >> 8));
  out->push_back(static_cast<char>(value.size()));
  *out += value;
}

// The head of a Get-Printer-Attributes answer, up to the first printer-state value.
std::string AnswerHead() {
  std::string ipp = {2, 0, 0, 0};  // IPP 2.0, successful-ok
  Put32(&ipp, 1);
  ipp.push_back(0x01);  // operation attributes
  Attribute(&ipp, 0x47, "attributes-charset", "utf-8");
  Attribute(&ipp, 0x48, "attributes-natural-language", "en");
  ipp.push_back(0x04);  // printer attributes
  Attribute(&ipp, 0x23, "printer-state", std::string("\0\0\0\3", 4));
  return ipp;
}

std::string MoreStates(int n) {
  std::string more;
  for (int i = 0; i < n; ++i) Attribute(&more, 0x23, "", std::string("\0\0\0\3", 4));
  return more;
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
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

// The application's own password callback in the shared copy of libcups stays its own: the
// library's requests, refused for want of a password or printed, neither call it nor replace it.
TEST_F(CupsFakeServer, ApplicationsPasswordCallbackSurvivesTheLibrarysRequests) {
  CupsServer cupsd;
  JobSink sink;
  ASSERT_TRUE(cupsd.ok()) << cupsd.Log();
  ASSERT_TRUE(cupsd.AddRawQueue("receipt", sink.DeviceUri()));
  FakeIppServer asking(Script::kAsksForPassword);
  // In a process of its own without a terminal: libcups's default callback would prompt there.
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    static char secret[] = "app-secret";
    cupsSetPasswordCB2(AppPassword, secret);
    int failures = 0;
    if (KQOpenPort13(asking.Url().c_str()) != 0 || WinErrCode() != EACCES) failures |= 1;
    const std::string queue = "ipp://" + cupsd.Address() + "/printers/receipt";
    if (KQOpenPort13(queue.c_str()) != 1 || KQSendStr(13, "sale\n") != 5 || KQClosePort(13) != 1) {
      failures |= 2;
    }
    if (g_app_calls != 0) failures |= 4;  // the library asked the application for a password
    const char* got = cupsGetPassword2("check", nullptr, nullptr, nullptr);
    if (got == nullptr || std::strcmp(got, "app-secret") != 0) failures |= 8;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1 refused open, 2 printed session, 4 callback called, 8 callback replaced";
  const std::vector<Bytes> jobs = sink.Jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::string(jobs[0].begin(), jobs[0].end()), "sale\n");
}

}  // namespace
}  // namespace kq::test
