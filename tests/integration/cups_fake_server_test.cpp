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
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

namespace failing {

enum class Queue {
  kNotAccepting,     // ready and accepting when asked, then Create-Job: not accepting jobs
  kResetsDocument,   // the document's connection reset after its first 20,000 bytes
  kStalls,           // the document's bytes never read
  kRefusesDocument,  // the whole document read, then answered with an internal error
};

constexpr int kCreateJob = 0x0005, kSendDocument = 0x0006, kGetPrinterAttributes = 0x000B;

// An HTTP answer holding an IPP answer: status, the request's id, the operation attributes and
// `groups`.
std::string IppAnswer(int status, std::uint32_t id, const std::string& groups = "") {
  std::string ipp = {2, 0, static_cast<char>(status >> 8), static_cast<char>(status)};
  Put32(&ipp, id);
  ipp.push_back(0x01);
  Attribute(&ipp, 0x47, "attributes-charset", "utf-8");
  Attribute(&ipp, 0x48, "attributes-natural-language", "en");
  ipp += groups;
  ipp.push_back(0x03);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
}

// A print queue on loopback that answers as a CUPS server does up to the moment its script fails
// the job. Each connection has a thread of its own: the library asks the queue's state on a
// second connection while the document is open.
class FailingQueue {
 public:
  explicit FailingQueue(Queue script) : script_(script) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FailingQueue() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : peers_) t.join();
  }
  std::string Url() const {
    return "ipp://127.0.0.1:" + std::to_string(listener_.port()) + "/printers/receipt";
  }

 private:
  void Serve() {
    while (!stop_) {
      const int peer = listener_.Accept(100);
      if (peer < 0) continue;
      peers_.emplace_back([this, peer] {
        while (!stop_ && Answer(peer)) {
        }
        close(peer);
      });
    }
  }

  bool ReadByte(int peer, char* c) {
    while (!stop_) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 100) < 0) return false;
      if (p.revents != 0) return recv(peer, c, 1, 0) == 1;
    }
    return false;
  }
  bool ReadLine(int peer, std::string* line) {
    line->clear();
    char c;
    while (line->size() < 2 || line->compare(line->size() - 2, 2, "\r\n") != 0) {
      if (!ReadByte(peer, &c)) return false;
      line->push_back(c);
    }
    return true;
  }
  // A request's body as it arrives, chunked or of a given length.
  struct Body {
    int peer = -1;
    bool chunked = false;
    std::size_t left = 0;  // of the body, or of the chunk being read
    bool ended = false;
    bool in_chunk = false;
    std::string data;
  };
  // Reads more of the body, until it ends or `data` holds `limit` bytes.
  bool Read(Body* b, std::size_t limit) {
    char c;
    std::string line;
    while (!b->ended) {
      for (; b->left > 0; --b->left) {
        if (b->data.size() >= limit) return true;
        if (!ReadByte(b->peer, &c)) return false;
        b->data.push_back(c);
      }
      if (!b->chunked) {
        b->ended = true;
        break;
      }
      if (b->in_chunk && !ReadLine(b->peer, &line)) return false;  // the chunk's end
      b->in_chunk = true;
      if (!ReadLine(b->peer, &line)) return false;
      b->left = std::stoul(line, nullptr, 16);
      if (b->left == 0) {
        b->ended = true;
        if (!ReadLine(b->peer, &line)) return false;  // the empty trailer
      }
    }
    return true;
  }

  bool Answer(int peer) {
    std::string head, line;
    do {
      if (!ReadLine(peer, &line)) return false;
      head += line;
    } while (line != "\r\n");
    if (head.find("100-continue") != std::string::npos &&
        !SendAll(peer, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    const std::size_t at = head.find("Content-Length: ");
    Body body;
    body.peer = peer;
    body.chunked = head.find("chunked") != std::string::npos;
    body.left = at == std::string::npos || body.chunked ? 0 : std::stoul(head.substr(at + 16));
    if (!Read(&body, 8) || body.data.size() < 8) return false;
    const int operation =
        static_cast<unsigned char>(body.data[2]) << 8 | static_cast<unsigned char>(body.data[3]);
    std::uint32_t id = 0;
    for (int i = 4; i < 8; ++i) id = id << 8 | static_cast<unsigned char>(body.data[i]);
    if (operation == kSendDocument && script_ == Queue::kStalls) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    }
    if (operation == kSendDocument && script_ == Queue::kResetsDocument) {
      Read(&body, 20000);
      const linger reset{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return false;
    }
    if (!Read(&body, std::string::npos)) return false;
    switch (operation) {
      case kGetPrinterAttributes: {
        std::string printer = {0x04};
        Attribute(&printer, 0x23, "printer-state", std::string("\0\0\0\3", 4));  // idle
        Attribute(&printer, 0x22, "printer-is-accepting-jobs", std::string(1, '\1'));
        return SendAll(peer, IppAnswer(0, id, printer));
      }
      case kCreateJob: {
        if (script_ == Queue::kNotAccepting) return SendAll(peer, IppAnswer(0x0506, id));
        std::string job = {0x02};
        Attribute(&job, 0x21, "job-id", std::string("\0\0\0\7", 4));
        return SendAll(peer, IppAnswer(0, id, job));
      }
      case kSendDocument:
        return SendAll(peer, IppAnswer(0x0500, id));  // kRefusesDocument
      default:
        return SendAll(peer, IppAnswer(0, id));  // Cancel-Job and the rest
    }
  }

  Queue script_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> peers_;
};

}  // namespace failing

// A queue that fails the job in the middle fails the session: the call that met the failure and
// every later one says why, and the close reports the job lost.
TEST_F(CupsFakeServer, JobFailedInTheMiddleFailsTheSession) {
  using failing::Queue;
  struct Case {
    const char* what;
    Queue script;
    std::size_t bytes;  // sent in one flushed send
    bool send_fails;
    int error;
  };
  const Case cases[] = {
      {"not accepting jobs at the Create-Job: busy, not forbidden", Queue::kNotAccepting, 5, true,
       EAGAIN},
      {"connection reset in the middle of the document", Queue::kResetsDocument, 32 << 20, true,
       EPIPE},
      {"the document's end refused", Queue::kRefusesDocument, 5, false, EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    failing::FailingQueue queue(c.script);
    ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
    const std::string data(c.bytes, 'x');
    const int sent = KQSendPort(13, reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
    if (c.send_fails) {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(WinErrCode(), c.error);
      EXPECT_EQ(KQSendStr(13, "more\n"), 0) << "the session stays failed";
      EXPECT_EQ(WinErrCode(), c.error);
    } else {
      EXPECT_EQ(sent, static_cast<int>(c.bytes));
    }
    EXPECT_EQ(KQClosePort(13), 0);
    EXPECT_EQ(WinErrCode(), c.error);
  }
}

// A queue whose server stops reading the document costs a send the stall limit of serial
// writes, and no more.
TEST_F(CupsFakeServer, StalledQueueCutsTheSendAtTheStallLimit) {
  failing::FailingQueue queue(failing::Queue::kStalls);
  ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
  const std::string data(32 << 20, 'x');  // more than the sockets between us hold
  const auto start = Clock::now();
  EXPECT_EQ(KQSendPort(13, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())),
            0);
  const int elapsed = ElapsedMs(start);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  EXPECT_LT(elapsed, 2000 + 600) << "the 2 s stall limit";
  EXPECT_EQ(KQClosePort(13), 0);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
}

}  // namespace
}  // namespace kq::test
