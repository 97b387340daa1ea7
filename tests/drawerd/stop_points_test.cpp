// The driver stopped (SIGSTOP) at each point of an opening's life while its till gives up: the
// till closes its connection, as the library does before it reports the failure, and only then
// is the driver continued. An opening the driver had not yet fired when the till gave up must
// never be carried out; one it had fired was carried out before the till gave up.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/kq-drawerd/protocol.h"

namespace kqd {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Request(std::uint32_t code) {
  std::string r(kRequestSize, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(code >> (8 * i));
  return r;
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The drawer's state through a connection of its own: "open", "closed", or what went wrong.
std::string AskState(const std::string& path) {
  const int fd = Connect(path);
  if (fd < 0) return "no connection";
  const std::string request = Request(kReadStateCode);
  std::string reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buffer[kReplySize];
    while (reply.size() < kReplySize) {
      const ssize_t n = recv(fd, buffer, kReplySize - reply.size(), 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (reply.size() != kReplySize || reply[0] != 1) return "no reply";
  return reply[1] == 1 ? "open" : "closed";
}

class StopPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kq_stop_points_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Starts the driver that stops at `point`; true once it serves (it says so in its log).
  bool Start(const char* point) {
    socket_ = dir_ + "/" + point + ".sock";
    log_ = dir_ + "/" + point + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // a session of its own: the run's job-control signals never wake it when stopped
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      execl(KQ_STOPPING_DRAWERD_PATH, KQ_STOPPING_DRAWERD_PATH, point, "--socket", socket_.c_str(),
            "--simulate", "--close-after", "600", "-v", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (ReadFile(log_).find("serving ") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the driver has stopped itself; false when it ended or never got there.
  bool WaitStopped() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WUNTRACED | WNOHANG);
      if (r == pid_) return WIFSTOPPED(status);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_, socket_, log_;
  pid_t pid_ = -1;
};

TEST_F(StopPoints, OpeningGivenUpOnBeforeItWasFiredIsNeverCarriedOut) {
  struct Case {
    const char* point;
    const char* state;  // of the drawer once the driver runs again
  } cases[] = {
      {"polled", "closed"},
      {"read", "closed"},
      // The one window left: stopped between its last look at the connection and the ioctl
      // that fires the drawer, the driver cannot know that the till gave up meanwhile.
      {"checked", "open"},
      {"fired", "open"},  // fired before the till gave up
      {"queued", "open"},
      {"sent", "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ASSERT_TRUE(Start(c.point)) << ReadFile(log_);
    const int till = Connect(socket_);
    ASSERT_GE(till, 0);
    const std::string open = Request(kOpenDrawerCode);
    ASSERT_EQ(send(till, open.data(), open.size(), MSG_NOSIGNAL), ssize_t(open.size()));
    ASSERT_TRUE(WaitStopped()) << ReadFile(log_);
    close(till);  // the till gives up while the driver stands still
    kill(pid_, SIGCONT);
    EXPECT_EQ(AskState(socket_), c.state) << ReadFile(log_);
    const std::string log = ReadFile(log_);
    EXPECT_EQ(log.find("drawer fired") != std::string::npos, std::string(c.state) == "open") << log;
    EXPECT_EQ(
        log.find("left before its request was answered; not carrying it out") != std::string::npos,
        std::string(c.state) == "closed")
        << log;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace
}  // namespace kqd
