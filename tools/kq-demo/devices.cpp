/*
 * Gives the demo its devices, taking those the environment already names and starting helper
 * programs for the others. Start must come first, since it sets the tools' path and makes the
 * temporary folder for logs, sockets and output. Emulate and DrawerDriver then spawn a program,
 * wait until it is ready, record it in helpers_ and put its address in an environment variable.
 * SnapshotAll, ViewOf and OutputOf work from that list, and StopAll ends the programs in it.
 */
#include "tools/kq-demo/devices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace kqdemo {
namespace {

constexpr int kStartWaitMs = 5000;
constexpr int kStopWaitMs = 5000;

// Monotonic time, so setting the system clock neither shortens nor stretches a wait.
std::int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The first line a program prints, read within the start wait.
std::string FirstLine(int fd) {
  std::string line;
  const std::int64_t deadline = NowMs() + kStartWaitMs;
  while (NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - NowMs())) <= 0) break;
    char c;
    // One byte at a time, so nothing after the newline is consumed: Emulate calls this twice on
    // the same pipe. End of file, an error or a timeout gives an empty string, even if part of a
    // line had come.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

bool Devices::Start(const std::string& tools, std::string& error, bool view,
                    const std::string& frame_origin) {
  tools_ = tools;
  view_ = view;
  frame_origin_ = frame_origin;
  std::string pattern = (std::filesystem::temp_directory_path() / "kq-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  // mkdtemp has written the real name over the X's in pattern. Until then folder_ is not set, and
  // the destructor removes nothing when it is empty.
  folder_ = pattern;
  return true;
}

Devices::~Devices() {
  // The programs must end before their folder is removed, as their logs and sockets are in it.
  StopAll();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Starts argv[0], a path that is not searched for in PATH, with empty input and its error output
// in `log`. With stdout_fd set, the caller gets the reading end of the program's output and must
// close it; with null the program shares this process's output. Returns -1 on failure.
pid_t Devices::Spawn(const std::vector<std::string>& argv, const std::string& log, int* stdout_fd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int out[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the started programs; the copy that dup2 makes as
  // descriptor 1 does not carry the flag and stays open.
  if (stdout_fd != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_fd != nullptr) {
    // This process must give up its writing end, or a reader would never see end of file when the
    // program exits.
    close(out[1]);
    if (failed != 0) {
      close(out[0]);
    } else {
      *stdout_fd = out[0];
    }
  }
  return failed == 0 ? pid : -1;
}

// Com 1 is looked up as KQ_COM1, and a device set there is used without starting anything. The
// result is a sentence on what happened either way; `ok` tells success from failure.
std::string Devices::Emulate(int com, const std::string& device, bool& ok) {
  const std::string variable = "KQ_COM" + std::to_string(com);
  const char* user = std::getenv(variable.c_str());
  if (user != nullptr && user[0] != '\0') {
    ok = true;
    return "the device at " + std::string(user) + " (" + variable + ")";
  }
  ok = false;
  const std::string program = tools_ + "/kqemu";
  if (access(program.c_str(), X_OK) != 0) return "not available: no " + program;
  const std::string out = folder_ + "/" + device;
  std::filesystem::create_directories(out);
  int fd = -1;
  const std::string control = folder_ + "/" + device + ".control";
  std::vector<std::string> argv = {program, device, "--out", out, "--control", control};
  if (view_) argv.insert(argv.end(), {"--http", "0"});
  if (view_ && !frame_origin_.empty()) argv.insert(argv.end(), {"--frame-origin", frame_origin_});
  const pid_t pid = Spawn(argv, folder_ + "/" + device + ".log", &fd);
  if (pid < 0) return "not available: cannot start " + program;
  const std::string line = FirstLine(fd);
  // "kqemu: view on http://127.0.0.1:PORT/"
  const std::string view_line = view_ ? FirstLine(fd) : std::string();
  close(fd);
  // Recorded before its answer is judged, so StopAll also ends a program that did not name its
  // device. Such a helper keeps an empty `where`, by which SnapshotAll and OutputOf skip it.
  helpers_.push_back(Helper{device, out, "", control, "", pid});
  const std::string view_marker = "kqemu: view on ";
  if (view_line.rfind(view_marker, 0) == 0)
    helpers_.back().view = view_line.substr(view_marker.size());
  // "kqemu: DEVICE on /dev/pts/N"
  const std::string marker = "kqemu: " + device + " on ";
  if (line.rfind(marker, 0) != 0) {
    return "not available: kqemu has no " + device + " emulator yet";
  }
  helpers_.back().where = line.substr(marker.size());
  // Programs started later inherit the variable through environ. Another Emulate for the same com
  // finds it too and reports that device instead of starting a second one.
  setenv(variable.c_str(), helpers_.back().where.c_str(), 1);
  ok = true;
  return "kqemu " + device + " on " + helpers_.back().where;
}

std::string Devices::DrawerDriver(bool& ok) {
  const char* user = std::getenv("KQ_CSHDW0");
  if (user != nullptr && user[0] != '\0') {
    ok = true;
    return "the drawer driver at " + std::string(user) + " (KQ_CSHDW0)";
  }
  ok = false;
  const std::string program = tools_ + "/kq-drawerd";
  if (access(program.c_str(), X_OK) != 0) return "not available: no " + program;
  const std::string socket = folder_ + "/cshdw0";
  const pid_t pid =
      Spawn({program, "--socket", socket, "--simulate"}, folder_ + "/kq-drawerd.log", nullptr);
  if (pid < 0) return "not available: cannot start " + program;
  // The empty control path makes SnapshotAll pass over this helper.
  helpers_.push_back(Helper{"kq-drawerd", "", socket, "", "", pid});
  const std::int64_t deadline = NowMs() + kStartWaitMs;
  struct stat st {};
  // There is no line of output to wait for here, so the socket's appearance in the folder is the
  // sign that the program is ready. It is looked for every 10 ms, for up to 5 s.
  while (NowMs() < deadline && !(lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))) {
    usleep(10000);
  }
  // st starts zeroed, so this also holds when lstat never succeeded.
  if (!S_ISSOCK(st.st_mode)) return "not available: kq-drawerd did not start";
  setenv("KQ_CSHDW0", socket.c_str(), 1);
  ok = true;
  return "kq-drawerd --simulate on " + socket;
}

// Asks the emulators one after another and waits up to 5 s for each answer. A helper that cannot
// be reached is passed over without an error.
void Devices::SnapshotAll() {
  for (const Helper& helper : helpers_) {
    if (helper.control.empty() || helper.where.empty() || helper.pid <= 0) continue;
    sockaddr_un addr{};
    // The path needs room for its closing zero, which the copy below includes: where sun_path has
    // 108 bytes, as on Linux, 107 characters fit.
    if (helper.control.size() >= sizeof addr.sun_path) continue;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, helper.control.c_str(), helper.control.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, "snapshot\n", 9) == 9) {
      // The answer comes once the emulator has read and drawn everything sent to it.
      const std::string answer = FirstLine(fd);
      (void)answer;
    }
    close(fd);
  }
}

std::string Devices::ViewOf(const std::string& device) const {
  for (const Helper& helper : helpers_) {
    if (helper.name == device) return helper.view;
  }
  // Empty for an unknown device and also for one that has no view.
  return {};
}

// All helpers are signalled before any is waited for, so they shut down side by side and share one
// 5 s deadline. Each pid becomes -1 once its program is gone, so a second call, such as the
// destructor's, cannot signal an unrelated process that got the same number.
void Devices::StopAll() {
  for (Helper& helper : helpers_) {
    if (helper.pid > 0) kill(helper.pid, SIGTERM);
  }
  const std::int64_t deadline = NowMs() + kStopWaitMs;
  for (Helper& helper : helpers_) {
    while (helper.pid > 0) {
      int status = 0;
      const pid_t done = waitpid(helper.pid, &status, WNOHANG);
      // An error from waitpid also counts as gone, since there is then no child left to wait for.
      if (done == helper.pid || done < 0) {
        helper.pid = -1;
      } else if (NowMs() > deadline) {
        kill(helper.pid, SIGKILL);
        // This wait may block, because SIGKILL cannot be caught or ignored; it also collects the
        // dead child.
        waitpid(helper.pid, &status, 0);
        helper.pid = -1;
      } else {
        usleep(10000);
      }
    }
  }
}

std::string Devices::OutputOf(const std::string& device) const {
  for (const Helper& helper : helpers_) {
    // A device whose start failed has no `where` and gives an empty result, though its folder may
    // exist. After StopAll the answer stays the same, as the entries are kept.
    if (helper.name == device && !helper.where.empty()) return helper.out_dir;
  }
  return {};
}

}  // namespace kqdemo
