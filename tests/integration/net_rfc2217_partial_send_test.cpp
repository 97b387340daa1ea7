// A command to a COM port server that the socket takes only in part: the socket of the port
// takes the first bytes of a send and then no more (a send() of this program's own, below, that
// the library's sends go through), and what it did not take goes out, whole and in order, once
// the socket takes bytes again. A program of its own: every send of the process passes here.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_com_server.h"

namespace {

// The server port whose client sockets take only `g_budget` bytes more, while it is not 0.
std::atomic<int> g_port{0};
std::atomic<long> g_budget{0};

bool ToArmedPort(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return g_port != 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
         peer.sin_family == AF_INET && ntohs(peer.sin_port) == g_port;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* data,
                                                               size_t size, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  if (ToArmedPort(fd)) {
    const long left = g_budget;
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    if (static_cast<long>(size) > left) size = static_cast<size_t>(left);
    const ssize_t n = real(fd, data, size, flags);
    if (n > 0) g_budget -= n;
    return n;
  }
  return real(fd, data, size, flags);
}

namespace kq::test {
namespace {

using Command = ScriptedComServer::Command;
using Bytes = ScriptedComServer::Bytes;
constexpr std::uint8_t kSetControl = 5;

class NetRfc2217PartialSend : public RealBackendTest {
 protected:
  void TearDown() override {
    g_port = 0;
    RealBackendTest::TearDown();
    unsetenv("KQ_COM1");
  }
};

// DTR off is 7 bytes on the wire: the socket takes `first` of them at the SetComSta, and
// `then` more at the next send, which reports nothing sent while some of the command waits.
TEST_F(NetRfc2217PartialSend, TheRestOfACutCommandGoesOutBeforeAnythingElse) {
  struct Case {
    long first, then;
  };
  for (const Case& c : {Case{1, 2}, Case{6, 0}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.then));
    ScriptedComServer server({.modem_lines = 0x30});
    setenv("KQ_COM1", server.Url().c_str(), 1);
    ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
    const std::size_t opened = server.WaitForCommands(10).size();
    ASSERT_EQ(opened, 10u);
    g_budget = c.first;
    g_port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    EXPECT_EQ(SetComSta(1, 6), 1) << "the rest waits for the socket";
    g_budget = c.then;
    EXPECT_EQ(KQSendStr(1, "END"), 0) << "the command is not yet out";
    g_port = 0;
    EXPECT_EQ(KQSendStr(1, "END"), 3);
    EXPECT_EQ(server.WaitForData(3), (Bytes{'E', 'N', 'D'}));
    const std::vector<Command> got = server.WaitForCommands(opened + 1);
    ASSERT_EQ(got.size(), opened + 1);
    EXPECT_EQ(got.back(), (Command{kSetControl, {9}}));
    EXPECT_FALSE(server.malformed());
    KQClosePort(1);
  }
}

// A data byte 0xFF goes on the wire doubled. "A", 0xFF, "B" is A FF FF B; the socket takes
// `taken` of those four bytes, the call reports the data bytes sent, and the caller sends the
// rest: the server reads the data whole, with no stray command where the pair was cut.
TEST_F(NetRfc2217PartialSend, AWriteCutInsideADoubledFfIsFinishedBeforeTheRest) {
  struct Case {
    long taken;
    int reported;  // the pair cut in two counts as sent: its second half goes out first
  };
  for (const Case& c : {Case{2, 2}, Case{3, 2}}) {
    SCOPED_TRACE("the socket takes " + std::to_string(c.taken));
    ScriptedComServer server({.modem_lines = 0x30});
    setenv("KQ_COM1", server.Url().c_str(), 1);
    ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
    ASSERT_EQ(server.WaitForCommands(10).size(), 10u);
    const unsigned char data[] = {'A', 0xFF, 'B'};
    g_budget = c.taken;
    g_port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    EXPECT_EQ(KQSendPort(1, data, 3), c.reported);
    g_port = 0;
    EXPECT_EQ(KQSendPort(1, data + c.reported, 3 - c.reported), 3 - c.reported);
    EXPECT_EQ(server.WaitForData(3), (Bytes{'A', 0xFF, 'B'}));
    EXPECT_FALSE(server.malformed());
    KQClosePort(1);
  }
}

}  // namespace
}  // namespace kq::test
