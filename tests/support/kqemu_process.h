// Runs the kqemu program for a test: its pseudo-terminal linked in a temporary folder, its
// control socket beside it, its standard error and a record of every byte it read collected in
// files there. Used by the emulators' own tests and by the library's integration tests, which
// point a COM port at the link.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace kq::test {

class KqemuProcess {
 public:
  // Starts `kqemu device --link DIR/com --out DIR/out --control DIR/control --record
  // DIR/received extra...` and reads its first line.
  // Without `link` the pty (or server) is not linked.
  KqemuProcess(const std::string& device, const std::vector<std::string>& extra = {},
               bool link = true) {
    link_ = dir_.path() + "/com";
    out_ = dir_.path() + "/out";
    control_ = dir_.path() + "/control";
    record_ = dir_.path() + "/received";
    std::vector<std::string> args = {KQEMU_PATH,  device,   "--out",    out_,
                                     "--control", control_, "--record", record_};
    if (link) args.insert(args.end(), {"--link", link_});
    args.insert(args.end(), extra.begin(), extra.end());
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // a session of its own: the run's job-control signals never wake it when stopped
      dup2(out_pipe[1], 1);
      const int err = open((dir_.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(out_pipe[0]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    stdout_ = out_pipe[0];
    first_line_ = ReadLine(5000);
  }

  ~KqemuProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (!com_.empty()) {
      if (had_com_) {
        setenv(com_.c_str(), old_com_.c_str(), 1);
      } else {
        unsetenv(com_.c_str());
      }
    }
  }
  KqemuProcess(const KqemuProcess&) = delete;
  KqemuProcess& operator=(const KqemuProcess&) = delete;

  // Points KQ_COM<com> at the emulator's link, until the process object goes.
  void MapCom(int com) {
    com_ = "KQ_COM" + std::to_string(com);
    const char* old = std::getenv(com_.c_str());
    had_com_ = old != nullptr;
    if (had_com_) old_com_ = old;
    setenv(com_.c_str(), link_.c_str(), 1);
  }

  // Every byte the device has read from the line, once at least n have come or timeout_ms
  // passed.
  std::vector<std::uint8_t> Received(std::size_t n = 0, int timeout_ms = 3000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::uint8_t> bytes;
    for (;;) {
      std::ifstream in(record_, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
      if (bytes.size() >= n || std::chrono::steady_clock::now() >= end) return bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }
  const std::string& link() const { return link_; }
  const std::string& out() const { return out_; }
  const std::string& control() const { return control_; }
  std::string Stderr() const {
    std::ifstream in(dir_.path() + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sends one control line and returns the answer line ("ok" or "error: ...").
  std::string Control(const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "no connection";
    }
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    std::string answer;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 3000) > 0 && read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
  }
  std::string Fault(const std::string& name, bool on) {
    return Control("fault " + name + (on ? " on" : " off"));
  }

  // Waits for the process to end; returns its exit status, or -1 when it did not end in time
  // or was killed by a signal.
  int Wait(int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Stops the process, as a busy emulator that has not had its turn yet; true once it has stopped.
  // SIGCONT lets it go on.
  bool Hold() {
    int status = 0;
    return kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }

 private:
  std::string ReadLine(int timeout_ms) {
    std::string line;
    pollfd p{stdout_, POLLIN, 0};
    char c;
    while (poll(&p, 1, timeout_ms) > 0 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  TempFolder dir_{"kqemu-"};
  std::string link_, out_, control_, record_;
  std::string com_, old_com_;
  bool had_com_ = false;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdout_ = -1;
  std::string first_line_;
};

}  // namespace kq::test
