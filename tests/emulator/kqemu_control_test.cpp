// The control socket is one emulator's: a second kqemu given the same path while the first
// serves it is refused and leaves it alone, and only a socket nobody listens on any more (left
// by an emulator that was killed) is taken over, never a file that is no socket. Only its own
// user (and root) may use it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/kqemu_process.h"

namespace {

using kq::test::KqemuProcess;

struct Ended {
  int status = -1;
  std::string output;
};

// Runs kqemu with `arguments` to its end (a safety bound stops one that would run on).
Ended RunKqemu(const std::string& arguments) {
  Ended run;
  FILE* pipe = popen(("timeout 20 " KQEMU_PATH " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ControlSocket, ASecondEmulatorOnTheSamePathIsRefused) {
  KqemuProcess first("vfd");
  ASSERT_EQ(first.Fault("cts-off", true), "ok");
  const kq::test::TempFolder dir;
  const Ended second = RunKqemu("vfd --out " + dir.path() + " --control " + first.control());
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("another program is serving " + first.control()), std::string::npos)
      << second.output;
  // The first still has its socket and answers on it.
  EXPECT_EQ(first.Fault("cts-off", false), "ok");
  EXPECT_EQ(first.Control("quit"), "ok");
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(first.control()));
}

TEST(ControlSocket, ASocketNobodyListensOnIsTakenOver) {
  const kq::test::TempFolder dir;
  const std::string path = dir.path() + "/stale";
  {
    // What an emulator that was killed leaves: the socket file, with nobody listening.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  KqemuProcess emu("vfd", {"--control", path});
  ASSERT_NE(emu.first_line().find("kqemu: vfd on "), std::string::npos) << emu.Stderr();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, "quit\n", 5), 5);
  char answer[3] = {};
  EXPECT_EQ(read(fd, answer, sizeof answer), 3);
  EXPECT_EQ(std::string(answer, 3), "ok\n");
  close(fd);
  EXPECT_EQ(emu.Wait(), 0) << emu.Stderr();
}

TEST(ControlSocket, AFileThatIsNoSocketIsLeftAlone) {
  const kq::test::TempFolder dir;
  const std::string path = dir.path() + "/notes";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kept\n", f);
    std::fclose(f);
  }
  const Ended run = RunKqemu("vfd --out " + dir.path() + " --control " + path);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(path + " exists and is not a socket"), std::string::npos) << run.output;
  EXPECT_EQ(std::filesystem::file_size(path), 5u);
}

// Connects to the control socket at `path` and sends "quit": the answer, empty when the
// emulator closed the connection without one.
std::string Quit(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, "quit\n", 5, MSG_NOSIGNAL) == 5) {  // a connection closed unanswered is no signal
    char buf[16];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

TEST(ControlSocket, OnlyItsOwnUserMayUseIt) {
  KqemuProcess emu("vfd");
  struct stat st {};
  ASSERT_EQ(lstat(emu.control().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to make";
  // Opened to everyone by hand, the socket still serves no other user.
  ASSERT_EQ(chmod(emu.control().c_str(), 0666), 0);
  const std::string folder = std::filesystem::path(emu.control()).parent_path().string();
  ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(Quit(emu.control()).empty() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Quit(emu.control()), "ok\n");
  EXPECT_EQ(emu.Wait(), 0);
}

}  // namespace
