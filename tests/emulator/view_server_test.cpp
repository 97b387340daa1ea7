// The live views' server against clients that hold its connections: 64 that send their headers
// a byte at a time, 64 that send nothing, 64 that were answered and then say nothing more, and
// 64 event clients that never read. The server drops each kind by itself, and another client is
// served after. The HTTP server under it, with kq-serve's queued events, drops a client that
// stalls while another gets every event, and keeps one that takes a big answer slowly. And every
// answer says who may frame it, and text put into the pages' markup (a device's name, kq-demo's
// titles) carries no markup of its own.
#include "tools/common/view_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/html.h"

namespace {

using kq::tools::EventStreams;
using kq::tools::HttpRequest;
using kq::tools::HttpResponse;
using kq::tools::HttpServer;
using kq::tools::ViewServer;
using Clock = std::chrono::steady_clock;

// Shortened from 10 s; event clients are looked at every tenth of it.
constexpr auto kHeaderTime = std::chrono::milliseconds(600);
constexpr int kHeld = static_cast<int>(ViewServer::kMaxConnections);
// Only a bound for a server that never drops: far past what it takes.
constexpr auto kBound = std::chrono::seconds(30);

int Connect(std::uint16_t port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, so that the window the client offers stays this small.
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether the server has closed the connection; nothing is read from it.
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// What the server answers, up to `until` (or all of it): empty when it closes without an answer.
std::string Read(int fd, const std::string& until = "") {
  std::string in;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && (until.empty() || in.find(until) == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

std::string Request(const ViewServer& server, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
         "\r\n\r\n";
}

// The answer to one GET from a new client. A dropped connection's place is free a moment after
// the server closed it, so a refused client tries again.
std::string Served(const ViewServer& server, const std::string& path, const std::string& until) {
  const auto end = Clock::now() + kBound;
  while (Clock::now() < end) {
    const int fd = Connect(server.port());
    if (fd < 0) continue;
    std::string answer;
    if (Send(fd, Request(server, path))) answer = Read(fd, until);
    close(fd);
    if (!answer.empty()) return answer;
    std::this_thread::yield();
  }
  return {};
}

class ViewServerHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHeaderTime(kHeaderTime);
    server_.Get("/api/state", [](const std::string&) {
      ViewServer::Response r;
      r.body = "{}";
      return r;
    });
    server_.Events("/api/events");
    std::string error;
    ASSERT_TRUE(server_.Start("127.0.0.1:0", error)) << error;
  }
  void TearDown() override {
    for (const int fd : held_) close(fd);
    server_.Stop();
  }

  // Waits until the server has closed every held connection; `each_round` runs between looks.
  // Returns how many it closed.
  int AwaitDrops(const std::function<void(int fd)>& each_round) {
    int closed = 0;
    std::vector<bool> gone(held_.size(), false);
    const auto end = Clock::now() + kBound;
    while (closed < static_cast<int>(held_.size()) && Clock::now() < end) {
      std::vector<pollfd> fds;
      for (std::size_t i = 0; i < held_.size(); ++i)
        if (!gone[i]) fds.push_back({held_[i], POLLRDHUP, 0});
      poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (gone[i]) continue;
        if (HungUp(held_[i])) {
          gone[i] = true;
          ++closed;
        } else if (each_round) {
          each_round(held_[i]);
        }
      }
    }
    return closed;
  }

  ViewServer server_;
  std::vector<int> held_;
};

TEST_F(ViewServerHeld, ConnectionsThatSendNoWholeHeadersAreDropped) {
  enum class Kind { kTrickling, kIdle, kAnsweredThenIdle };
  const struct {
    const char* name;
    Kind kind;
  } kCases[] = {{"a header byte at a time", Kind::kTrickling},
                {"nothing sent", Kind::kIdle},
                {"answered, then nothing", Kind::kAnsweredThenIdle}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto dropped_before = server_.guard().dropped();
    for (const int fd : held_) close(fd);
    held_.clear();
    for (int i = 0; i < kHeld; ++i) {
      const int fd = Connect(server_.port());
      ASSERT_GE(fd, 0);
      held_.push_back(fd);
      if (c.kind == Kind::kAnsweredThenIdle) {
        ASSERT_TRUE(Send(fd, Request(server_, "/api/state")));
        ASSERT_NE(Read(fd, "{}"), "");
      }
    }
    // Each round every trickling client sends one more byte of an endless header.
    const std::string header =
        "GET /api/state HTTP/1.1\r\nX-Slow: " + std::string(100000, 'a') + "\r\n\r\n";
    std::size_t sent = 0;
    int rounds = 0;
    const auto start = Clock::now();
    const int closed = AwaitDrops([&](int fd) {
      if (c.kind != Kind::kTrickling) return;
      if (fd == held_.front()) ++rounds, ++sent;
      Send(fd, header.substr(std::min(sent, header.size() - 1), 1));
    });
    EXPECT_EQ(closed, kHeld);
    EXPECT_GE(Clock::now() - start, kHeaderTime / 2);
    // By the server's guard (a closed check client may be counted too).
    EXPECT_GE(server_.guard().dropped() - dropped_before, static_cast<std::uint64_t>(kHeld));
    if (c.kind == Kind::kTrickling) {
      EXPECT_GT(rounds, 1);
    }
    EXPECT_NE(Served(server_, "/api/state", "{}").find("200 OK"), std::string::npos);
  }
}

TEST_F(ViewServerHeld, EventClientsThatNeverReadAreDropped) {
  // Every new event client is sent the last update at once: far more than its window and the
  // server's send buffer hold.
  server_.Publish(std::string(512 * 1024, 'x'));
  for (int i = 0; i < kHeld; ++i) {
    const int fd = Connect(server_.port(), 4096);
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
    ASSERT_TRUE(Send(fd, Request(server_, "/api/events")));
  }
  EXPECT_EQ(AwaitDrops(nullptr), kHeld);
  EXPECT_NE(Served(server_, "/api/state", "{}").find("200 OK"), std::string::npos);
  // A client that reads gets the update whole.
  server_.Publish("{\"small\":1}");
  EXPECT_NE(Served(server_, "/api/events", "data: {\"small\":1}\n\n"), "");
}

// The shared server with kq-serve's kind of event streams, where every event is queued: an event
// client that never reads is dropped, and one that reads is sent every event, in order, meanwhile.
TEST(HttpEventStreams, AStalledClientIsDroppedWhileAReaderGetsEveryEvent) {
  EventStreams events(EventStreams::Options{64, 256, false, std::chrono::seconds(15)});
  HttpServer::Limits limits;
  limits.header_time = kHeaderTime;
  HttpServer server(limits, {[](const HttpRequest&) { return std::optional<HttpResponse>(); },
                             [&](const HttpRequest&) { return *events.Join(); },
                             [](int status, const std::string&) {
                               HttpResponse r;
                               r.status = status;
                               return r;
                             },
                             {}});
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1:0", error)) << error;
  // HTTP/1.0: the stream comes as it is, not in chunks.
  const std::string request =
      "GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  const int stalled = Connect(server.port(), 4096);
  const int reader = Connect(server.port());
  ASSERT_GE(stalled, 0);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(Send(stalled, request));
  ASSERT_TRUE(Send(reader, request));
  // Both are in once the streams count them; an event published before would miss them.
  const auto end = Clock::now() + kBound;
  while (events.clients() < 2 && Clock::now() < end) std::this_thread::yield();
  events.Publish(EventStreams::Format("hello", "{}"));
  std::string got = Read(reader, "event: hello");
  ASSERT_NE(got.find("event: hello"), std::string::npos);
  const std::string pad(200, 'x');
  int sent = 0;
  while (!HungUp(stalled) && Clock::now() < end) {
    // A batch at a time, taken whole by the reader before the next, so that only the stalled
    // client falls behind.
    for (int i = 0; i < 50; ++i, ++sent)
      events.Publish(EventStreams::Format("n", std::to_string(sent) + pad));
    const std::string last = "data: " + std::to_string(sent - 1) + pad + "\n\n";
    while (got.find(last) == std::string::npos && Clock::now() < end) got += Read(reader, last);
  }
  EXPECT_TRUE(HungUp(stalled));
  EXPECT_GE(server.guard().dropped(), 1u);
  std::size_t at = 0;
  for (int i = 0; i < sent; ++i) {
    const std::string event = "event: n\ndata: " + std::to_string(i) + pad + "\n\n";
    at = got.find(event, at);
    ASSERT_NE(at, std::string::npos) << "event " << i << " of " << sent;
  }
  close(stalled);
  close(reader);
  events.Stop();
  server.Stop();
}

// A client that takes a big answer a little at a time keeps the server's socket full for
// seconds, but takes from it all the while: it is not stalled, and gets the answer whole. (The
// 10 s header time: the guard looks every second, far apart from this client's reads.)
TEST(HttpAnswers, AClientThatTakesABigAnswerSlowlyGetsItWhole) {
  const std::string body(24 << 20, 'k');  // far more than the kernel holds for a socket
  HttpServer server(HttpServer::Limits{},
                    {[](const HttpRequest&) { return std::optional<HttpResponse>(); },
                     [&](const HttpRequest&) {
                       HttpResponse r;
                       r.body = body;
                       return r;
                     },
                     [](int status, const std::string&) {
                       HttpResponse r;
                       r.status = status;
                       return r;
                     },
                     {}});
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1:0", error)) << error;
  const int fd = Connect(server.port(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      Send(fd, "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n"));
  std::size_t got = 0;
  const auto end = Clock::now() + kBound;
  for (;;) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || Clock::now() > end) break;
    got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // a slow client
  }
  close(fd);
  EXPECT_GT(got, body.size());  // the head and the whole body, up to the server's close
  EXPECT_EQ(server.guard().dropped(), 0u);
  server.Stop();
}

// The value of header `name` in an answer, or "(none)".
std::string HeaderOf(const std::string& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return "(none)";
  const std::size_t end = answer.find("\r\n", at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

TEST(ViewServerFraming, EveryAnswerSaysWhoMayFrameIt) {
  const struct {
    const char* allowed;  // nullptr: nobody
    const char* page_policy;
    const char* plain_policy;
  } kCases[] = {
      {nullptr, "default-src 'self'; frame-ancestors 'none'", "frame-ancestors 'none'"},
      {"http://127.0.0.1:8080", "default-src 'self'; frame-ancestors http://127.0.0.1:8080",
       "frame-ancestors http://127.0.0.1:8080"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.allowed != nullptr ? c.allowed : "nobody");
    ViewServer server;
    if (c.allowed != nullptr) {
      ASSERT_TRUE(server.AllowFraming(c.allowed));
    }
    server.Get("/", [](const std::string&) {
      ViewServer::Response r;
      r.body = "<p>page</p>";
      r.headers.push_back({"Content-Security-Policy", "default-src 'self'"});
      return r;
    });
    server.Get("/plain", [](const std::string&) { return ViewServer::Response{}; });
    std::string error;
    ASSERT_TRUE(server.Start("127.0.0.1:0", error)) << error;
    const std::string page = Served(server, "/", "page");
    EXPECT_EQ(HeaderOf(page, "Content-Security-Policy"), c.page_policy);
    EXPECT_EQ(HeaderOf(page, "X-Frame-Options"), "DENY");
    for (const char* path : {"/plain", "/nowhere"}) {
      const std::string answer = Served(server, path, "\r\n\r\n");
      EXPECT_EQ(HeaderOf(answer, "Content-Security-Policy"), c.plain_policy) << path;
      EXPECT_EQ(HeaderOf(answer, "X-Frame-Options"), "DENY") << path;
    }
  }
}

TEST(ViewServerFraming, OnlyAPlainOriginMayBeAllowed) {
  for (const char* origin :
       {"", "127.0.0.1:8080", "javascript:alert(1)", "http://", "http://a.example; script-src *",
        "http://a.example/path", "http://a.example:80x", "http://a.example\r\nX: y", "http://[::1",
        "ftp://a.example"}) {
    ViewServer server;
    EXPECT_FALSE(server.AllowFraming(origin)) << origin;
  }
  for (const char* origin : {"http://127.0.0.1:41234", "https://till.example", "http://[::1]:80"}) {
    ViewServer server;
    EXPECT_TRUE(server.AllowFraming(origin)) << origin;
  }
}

TEST(ViewServerText, TextPutIntoAPageCarriesNoMarkup) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"kq71", "kq71"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"\" onload=\"x", "&quot; onload=&quot;x"},
      {"' onload='x", "&#39; onload=&#39;x"},
  };
  for (const auto& c : cases) EXPECT_EQ(kq::tools::HtmlEscape(c.text), c.escaped) << c.text;
}

}  // namespace
