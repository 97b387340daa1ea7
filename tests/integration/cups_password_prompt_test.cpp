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
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// The till's side of the test below, in a process of its own on a terminal of its own: started
// by exec right after the fork, so that no lock a thread of the test held at the fork stays held
// in it. With KQ_LPT1 set, another till's open first holds the library's thread until the test
// says it is held.
TEST_F(CupsPasswordPrompt, TillOnATerminal) {
  const char* asking = std::getenv("KQ_TEST_ASKING_URL");
  const char* held = std::getenv("KQ_TEST_HELD_FD");
  const char* done = std::getenv("KQ_TEST_DONE_FD");
  if (asking == nullptr || held == nullptr || done == nullptr)
    GTEST_SKIP() << "run by the test below";
  std::thread other;
  if (std::getenv("KQ_LPT1") != nullptr) {
    other = std::thread([] { KQOpenPort(10, ""); });
    char c = 0;
    EXPECT_EQ(read(std::atoi(held), &c, 1), 1);
  }
  EXPECT_EQ(KQOpenPort13(asking), 0);
  EXPECT_EQ(WinErrCode(), EACCES);
  EXPECT_EQ(write(std::atoi(done), "d", 1), 1);
  if (other.joinable()) other.join();
}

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
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("KQ_TEST_ASKING_URL=" + asking.Url());
    env_strings.push_back("KQ_TEST_HELD_FD=" + std::to_string(held[0]));
    env_strings.push_back("KQ_TEST_DONE_FD=" + std::to_string(done[1]));
    if (busy) env_strings.push_back("KQ_LPT1=" + holding.Url());
    std::vector<char*> env;
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=CupsPasswordPrompt.TillOnATerminal";
    char* argv[] = {self, filter, nullptr};
    const pid_t child = fork();
    if (child == 0) {
      // libcups's default callback would prompt on the till's terminal.
      close(terminal);
      setsid();
      ioctl(device, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) dup2(device, fd);
      execve(self, argv, env.data());
      _exit(127);
    }
    close(device);
    close(held[0]);
    close(done[1]);
    if (busy && holding.WaitHeld()) {
      EXPECT_EQ(write(held[1], "h", 1), 1);
    }
    // What the till's terminal shows (libcups's prompt begins "Password for"); a prompt is
    // answered with Enter, as a user would, so that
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
      if (shown.find("Password for") != std::string::npos) {
        const char enter = '\n';
        EXPECT_EQ(write(terminal, &enter, 1), 1);
      }
    }
    holding.Release();
    // What the child wrote after its last poll.
    for (char buffer[256];;) {
      pollfd p{terminal, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    for (const int fd : {terminal, held[1], done[0]}) close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open was not refused with EACCES: " << shown;
    EXPECT_EQ(shown.find("Password for"), std::string::npos)
        << "the till's terminal showed: " << shown;
  }
}

}  // namespace
}  // namespace kq::test
