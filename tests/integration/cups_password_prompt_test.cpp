// A print server that asks for a password never gets a prompt on the till's terminal: the
// library's requests refuse it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "include/kq.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_ipp_queue.h"

namespace kq::test {
namespace {

// An IPP server that answers every request with 401 and Basic authentication.
class AskingServer {
 public:
  AskingServer() : thread_([this] { Serve(); }) {}
  ~AskingServer() {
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
      std::string head;
      char c;
      while (!stop_) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 100) < 0) break;
        if (p.revents == 0) continue;
        if (recv(peer, &c, 1, 0) != 1) break;
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
          head.clear();
          const std::string answer =
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\n"
              "Content-Length: 0\r\n\r\n";
          if (send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      close(peer);
    }
  }

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CupsPasswordPrompt : public RealBackendTest {};

// Whichever thread a request runs on: the library's own, or one of its own for a second till's
// open while another till's request holds the library's thread (its queue holds the answer).
TEST_F(CupsPasswordPrompt, ServerAskingForAPasswordIsRefusedWithoutAPrompt) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "while another till's open holds the library's thread" : "alone");
    int terminal = -1, device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    AskingServer asking;
    ScriptedQueue holding(QueueScript::kPrints);
    holding.HoldNextState();
    int held[2], done[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      // A till on a terminal of its own: libcups's default callback would prompt there.
      close(terminal);
      setsid();
      ioctl(device, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) dup2(device, fd);
      int failures = 0;
      std::thread other;
      char c = 0;
      if (busy) {
        setenv("KQ_LPT1", holding.Url().c_str(), 1);
        other = std::thread([&] { KQOpenPort(10, ""); });
        if (read(held[0], &c, 1) != 1) failures |= 4;
      }
      if (KQOpenPort13(asking.Url().c_str()) != 0 || WinErrCode() != EACCES) failures |= 1;
      if (write(done[1], "d", 1) != 1) failures |= 8;
      if (other.joinable()) other.join();
      _exit(failures);
    }
    close(device);
    close(held[0]);
    close(done[1]);
    if (busy && holding.WaitHeld()) {
      EXPECT_EQ(write(held[1], "h", 1), 1);
    }
    // What the till's terminal shows; a prompt is answered with Enter, as a user would, so that
    // the child goes on and tells its results. The held answer goes once the child's open ended.
    std::string shown;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      pollfd p[2] = {{terminal, POLLIN, 0}, {done[0], POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      char buffer[256];
      if (p[1].revents != 0 && read(done[0], buffer, 1) == 1) holding.Release();
      if (p[0].revents == 0) continue;
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) continue;
      shown.append(buffer, static_cast<std::size_t>(n));
      if (shown.find("assword") != std::string::npos) {
        const char enter = '\n';
        EXPECT_EQ(write(terminal, &enter, 1), 1);
      }
    }
    holding.Release();
    for (const int fd : {terminal, held[1], done[0]}) close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open was not refused with EACCES";
    EXPECT_EQ(shown.find("assword"), std::string::npos) << "the till's terminal showed: " << shown;
  }
}

}  // namespace
}  // namespace kq::test
