#include "tests/support/cups_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `args` with stdout into `out_path` (or nowhere) and stderr into `err_path`; its pid. A
// program `detached` runs in a session of its own, out of reach of the job control of the tests'
// process group: when that group is orphaned (the last process linking it to its session exits,
// as one of a run's processes may at any time), the kernel sends SIGHUP and SIGCONT to the whole
// group, which would wake a server a test holds stopped and make it reload.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path,
            const std::string& err_path, bool detached = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (detached) setsid();
    const int out =
        open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The server and its admin commands live in sbin, which an ordinary user's PATH may lack.
    for (const char* folder : {"/usr/sbin/", "/usr/bin/"}) {
      execv((folder + args[0]).c_str(), argv.data());
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

CupsServer::Folder::Folder() {
  char name[] = "/tmp/kq-cupsd-XXXXXX";
  if (mkdtemp(name) != nullptr) path = name;
}

CupsServer::Folder::~Folder() {
  if (!path.empty()) std::filesystem::remove_all(path);
}

CupsServer::CupsServer(const std::string& extra_config) {
  const std::string& d = dir_.path;
  for (const char* sub : {"/conf", "/spool", "/state", "/cache", "/tmp", "/log"}) {
    mkdir((d + sub).c_str(), 0755);
  }
  // cupsd's children (filters, backends) run as lp when the server is root's: they must be
  // able to reach the folders, and to write in the temporary one (cupsd gives them it as
  // TMPDIR; the PDF and raster filters of a driverless queue keep their work files there).
  chmod(d.c_str(), 0755);
  if (geteuid() == 0) {
    if (const group* lp = getgrnam("lp"); lp != nullptr) {
      (void)!chown((d + "/tmp").c_str(), 0, lp->gr_gid);
      chmod((d + "/tmp").c_str(), 01770);
    }
  }
  port_ = UnusedLoopbackPort();
  const std::string server_conf = "Listen 127.0.0.1:" + std::to_string(port_) + "\nListen " +
                                  SocketPath() +
                                  "\n"
                                  "LogLevel info\n"
                                  "Browsing No\n"
                                  "WebInterface No\n"
                                  "DefaultAuthType None\n"
                                  // No limit on jobs, and none kept once done: the benchmarks
                                  // print thousands.
                                  "MaxJobs 0\n"
                                  "PreserveJobHistory No\n"
                                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                  "  </Limit>\n</Policy>\n" +
                                  extra_config;
  std::string files_conf = "ServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nStateDir " + d +
                           "/state\nCacheDir " + d + "/cache\nTempDir " + d +
                           "/tmp\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                           "AccessLog " +
                           d + "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                           "/log/page_log\n"
                           // The list of queues it writes for other programs: its own, not the
                           // system's.
                           "Printcap " +
                           d + "/printcap\n";
  if (geteuid() != 0) {
    // A server of an ordinary user runs everything as that user.
    const passwd* user = getpwuid(geteuid());
    const group* grp = getgrgid(getegid());
    if (user != nullptr) files_conf += std::string("User ") + user->pw_name + "\n";
    if (grp != nullptr) {
      files_conf += std::string("Group ") + grp->gr_name + "\nSystemGroup " + grp->gr_name + "\n";
    }
  } else {
    files_conf += "SystemGroup root\n";
  }
  if (!WriteText(d + "/conf/cupsd.conf", server_conf) ||
      !WriteText(d + "/conf/cups-files.conf", files_conf)) {
    return;
  }
  pid_ = Spawn({"cupsd", "-f", "-c", d + "/conf/cupsd.conf", "-s", d + "/conf/cups-files.conf"},
               d + "/log/stdout", d + "/log/stderr", true);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (LoopbackAnswers(port_)) {
      ok_ = true;
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
}

CupsServer::~CupsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);  // a paused server could not end
    kill(pid_, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(10000);
    }
  }
}

std::string CupsServer::SocketPath() const { return dir_.path + "/cups.sock"; }

std::string CupsServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string CupsServer::Log() const {
  return ReadText(dir_.path + "/log/error_log") + ReadText(dir_.path + "/log/stderr");
}

int CupsServer::Command(std::vector<std::string> args, std::string* output) const {
  args.insert(args.begin() + 1, {"-h", Address()});
  const std::string out_path = dir_.path + "/log/command_out";
  const pid_t pid = Spawn(args, out_path, dir_.path + "/log/command_err");
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (output != nullptr) *output = ReadText(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CupsServer::AddRawQueue(const std::string& queue, const std::string& device_uri) const {
  return Command({"lpadmin", "-p", queue, "-E", "-v", device_uri}) == 0;
}

std::string CupsServer::ActiveJobs(const std::string& queue) const {
  std::string out;
  Command({"lpstat", "-o", queue}, &out);
  return out;
}

bool CupsServer::WaitIdle(const std::string& queue, int timeout_ms) const {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (ActiveJobs(queue).empty()) return true;
    usleep(50000);
  }
  return false;
}

void CupsServer::Pause() const {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void CupsServer::Resume() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool CupsServer::Stopped() const {
  // The state follows the command, which is in parentheses and may hold spaces.
  const std::string stat = ReadText("/proc/" + std::to_string(pid_) + "/stat");
  const std::size_t end = stat.rfind(')');
  return pid_ > 0 && end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

JobSink::JobSink() : listener_("127.0.0.1", 64) {
  thread_ = std::thread([this] { Serve(); });
}

JobSink::~JobSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

std::string JobSink::DeviceUri() const {
  return "socket://127.0.0.1:" + std::to_string(listener_.port());
}

void JobSink::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    const int peer = listener_.Accept(100);
    if (peer < 0) continue;
    Bytes job;
    std::uint8_t buffer[65536];
    pollfd p{peer, POLLIN, 0};
    // A job ends when the backend closes; one that stalls for 10 s is kept as it stands.
    while (poll(&p, 1, 10000) > 0) {
      const ssize_t got = read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      job.insert(job.end(), buffer, buffer + got);
    }
    close(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    arrived_.notify_all();
  }
}

std::vector<Bytes> JobSink::Jobs(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return jobs_.size() >= n; });
  return jobs_;
}

std::size_t JobSink::Count(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return jobs_.size() >= n; });
  return jobs_.size();
}

}  // namespace kq::test
