// kq-drawerd: serves the cash drawer to the KQ library over a Unix-domain socket.
//
// The socket is made with mode 0660, so that the drawer may be opened by the driver's user and
// by the members of the socket's group (--group NAME); its folder is made (0755) when missing. A
// socket file left by a run that crashed is replaced; one that a running driver still listens
// on is not.
//
// Clients are served from one loop that never waits on one of them: several may be connected at
// a time, their requests are answered one after another, and replies a client does not take at
// once are queued for it. What a client does wrong costs only its own connection: a partial
// request left incomplete for kIncompleteLimitMs, a queue of replies it does not read, garbage
// (refused, request by request). When every place is taken, a new client takes the place of the
// one that has been idle longest (the library connects again by itself when it finds its
// connection closed). A request whose client has already gone is not carried out: nobody waits
// for its reply, and a drawer that opens long after its till gave up on it is a drawer left
// open. SIGTERM and SIGINT stop the driver and remove its socket; SIGUSR1 closes the simulated
// drawer.
//
// Logs go to standard error with the level prefixes journald reads: errors and warnings (faults,
// refused requests, misbehaving clients) and the drawer's openings always, each connection only
// with -v.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/version.h"
#include "tools/kq-drawerd/drawerd.h"

namespace kqd {
namespace {

constexpr int kMaxClients = 32;
constexpr mode_t kSocketMode = 0660;
constexpr mode_t kFolderMode = 0755;
constexpr std::int64_t kIncompleteLimitMs = 1000;
// Replies a client may leave unread before it is dropped; the library reads each at once.
constexpr std::size_t kMaxQueuedBytes = 64 * kReplySize;
constexpr std::size_t kReadSize = 64 * kRequestSize;

// The sd-daemon level prefixes.
enum Level { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };
bool g_verbose = false;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_close_drawer = 0;

void OnSignal(int signal) {
  if (signal == SIGUSR1) {
    g_close_drawer = 1;
  } else {
    g_stop = 1;
  }
}

void Log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(Level level, const char* format, ...) {
  if (level == kDebug && !g_verbose) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), line);
}

// The modem lines of a serial port through the terminal ioctls. The port is opened again after
// it failed, so that a USB adapter that was pulled out and put back works again.
class TerminalLines final : public ModemLines {
 public:
  explicit TerminalLines(std::string device) : device_(std::move(device)) {}
  ~TerminalLines() override {
    if (fd_ >= 0) close(fd_);
  }
  // Opens the port and drops `idle` (the pulse line: opening a port raises DTR and RTS).
  bool Start(Line idle, std::string* error) {
    if (!Reopen()) {
      *error = device_ + ": " + std::strerror(errno);
      return false;
    }
    if (!Set(idle, false)) {
      *error = device_ + " has no modem control lines: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool Set(Line line, bool on) override {
    int bits = line == Line::kDtr ? TIOCM_DTR : TIOCM_RTS;
    return Ioctl(on ? TIOCMBIS : TIOCMBIC, &bits);
  }
  bool Get(Line line, bool* high) override {
    int bits = 0;
    if (!Ioctl(TIOCMGET, &bits)) return false;
    const int mask = line == Line::kDsr ? TIOCM_DSR : line == Line::kCts ? TIOCM_CTS : TIOCM_CAR;
    *high = (bits & mask) != 0;
    return true;
  }

 private:
  bool Reopen() {
    if (fd_ >= 0) close(fd_);
    fd_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
  }
  bool Ioctl(unsigned long request, int* bits) {
    if (fd_ < 0 && !Reopen()) return false;
    if (ioctl(fd_, request, bits) == 0) return true;
    const int error = errno;
    if (error == EIO || error == ENODEV || error == ENXIO) {
      close(fd_);
      fd_ = -1;
    }
    errno = error;
    return false;
  }
  std::string device_;
  int fd_ = -1;
};

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Makes the folders of `path` that are missing, as `mkdir -p` would, with mode 0755.
bool MakeFolders(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), kFolderMode) == 0) {
      chmod(folder.c_str(), kFolderMode);  // whatever the umask took away
      Log(kInfo, "made the folder %s", folder.c_str());
    } else if (errno != EEXIST) {
      *error = "cannot make the folder " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Makes the listening socket. A file at the path is replaced only when it is a socket that
// nobody listens on.
int Listen(const Options& o, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(o.socket, &address)) {
    *error = "socket path too long: " + o.socket;
    return -1;
  }
  gid_t gid = static_cast<gid_t>(-1);
  if (!o.group.empty()) {
    const struct group* g = getgrnam(o.group.c_str());
    if (g == nullptr) {
      *error = "no such group: " + o.group;
      return -1;
    }
    gid = g->gr_gid;
  }
  if (!MakeFolders(o.socket, error)) return -1;
  struct stat st {};
  if (lstat(o.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = o.socket + " exists and is not a socket; not replacing it";
      return -1;
    }
    // Without waiting: a driver that is stopped with its queue of connections full is alive.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    const bool live = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int probe_error = errno;
    close(probe);
    if (live) {
      *error = "another kq-drawerd is already serving " + o.socket;
      return -1;
    }
    if (probe_error == EAGAIN) {
      *error = "another kq-drawerd listens on " + o.socket + " but takes no connections";
      return -1;
    }
    if (probe_error != ECONNREFUSED) {
      *error = o.socket + " cannot be checked, not replacing it: " + std::strerror(probe_error);
      return -1;
    }
    Log(kInfo, "replacing the stale socket %s", o.socket.c_str());
    unlink(o.socket.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Made with the right mode from the start: no moment in which others could connect.
  const mode_t old_mask = umask(0777 & ~kSocketMode);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    *error = o.socket + ": " + std::strerror(bind_error);
    close(fd);
    return -1;
  }
  if (chmod(o.socket.c_str(), kSocketMode) != 0 ||
      (gid != static_cast<gid_t>(-1) &&
       chown(o.socket.c_str(), static_cast<uid_t>(-1), gid) != 0) ||
      listen(fd, kMaxClients) != 0) {
    *error = o.socket + ": " + std::strerror(errno);
    close(fd);
    unlink(o.socket.c_str());
    return -1;
  }
  return fd;
}

std::int64_t NowMs() { return SystemClock().NowMs(); }

struct Client {
  int fd = -1;
  int id = 0;
  RequestStream stream;
  std::uint64_t heard = 0;            // when last heard from, in the order of events
  std::int64_t heard_ms = 0;          // and on the clock
  std::int64_t request_began_ms = 0;  // when the incomplete part of the stream began
  std::string queued;                 // replies the client has not taken yet
};

// Sends what the client will take of its queued replies; false when it has gone.
bool Flush(Client& c) {
  while (!c.queued.empty()) {
    ssize_t n = send(c.fd, c.queued.data(), c.queued.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.queued.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      Log(kDebug, "client %d gone before it took its replies", c.id);
      return false;
    }
  }
  return true;
}

// Reads what the client sent and answers it; false when the connection is to be closed.
bool Serve(Client& c, Drawer& drawer, short events, std::uint64_t order) {
  if ((events & POLLOUT) != 0 && !Flush(c)) return false;
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  std::uint8_t buffer[kReadSize];
  ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n > 0 && (events & POLLHUP) != 0 &&
      c.stream.pending() + static_cast<std::size_t>(n) >= kRequestSize) {
    Log(kWarning, "client %d left before its request was answered; not carrying it out", c.id);
    return false;
  }
  if (n <= 0) {
    if (c.stream.pending() != 0) {
      Log(kWarning, "client %d left in the middle of a request", c.id);
    } else {
      Log(kDebug, "client %d disconnected", c.id);
    }
    return false;
  }
  const std::int64_t now = NowMs();
  const bool was_pending = c.stream.pending() != 0;
  const std::size_t had = c.queued.size();
  const RequestStream::Counts counts =
      c.stream.Feed(drawer, buffer, static_cast<std::size_t>(n), &c.queued);
  c.heard = order;
  c.heard_ms = now;
  if (c.stream.pending() != 0 && (!was_pending || c.queued.size() != had)) {
    c.request_began_ms = now;
  }
  if (counts.opened > 0) Log(kInfo, "client %d: drawer opened", c.id);
  if (counts.failed > 0) {
    Log(kError, "client %d: the drawer could not carry out %d request(s) (last code 0x%08X)", c.id,
        counts.failed, counts.last_failed_code);
  }
  if (counts.refused > 0) {
    Log(kWarning, "client %d: %d request(s) refused (last code 0x%08X)", c.id, counts.refused,
        counts.last_refused_code);
  }
  if (c.queued.size() > kMaxQueuedBytes) {
    Log(kWarning, "client %d does not read its replies; disconnecting it", c.id);
    return false;
  }
  return Flush(c);
}

// The poll timeout that ends at the first incomplete request to expire; null for none.
const timespec* NextExpiry(const std::vector<Client>& clients, std::int64_t now, timespec* ts) {
  std::int64_t wait = -1;
  for (const Client& c : clients) {
    if (c.stream.pending() == 0) continue;
    const std::int64_t left =
        std::max<std::int64_t>(0, c.request_began_ms + kIncompleteLimitMs - now);
    if (wait < 0 || left < wait) wait = left;
  }
  if (wait < 0) return nullptr;
  ts->tv_sec = static_cast<time_t>(wait / 1000);
  ts->tv_nsec = static_cast<long>(wait % 1000) * 1000000L;
  return ts;
}

int Run(const Options& o) {
  g_verbose = o.verbose;
  std::unique_ptr<Drawer> drawer;
  std::unique_ptr<TerminalLines> lines;
  SimulatedDrawer* simulated = nullptr;
  if (o.simulate) {
    auto d = std::make_unique<SimulatedDrawer>(SystemClock(), o.close_after_ms);
    simulated = d.get();
    drawer = std::move(d);
  } else {
    lines = std::make_unique<TerminalLines>(o.serial);
    std::string error;
    if (!lines->Start(o.pulse, &error)) {
      Log(kError, "%s", error.c_str());
      return 1;
    }
    drawer = std::make_unique<SerialDrawer>(*lines, SystemClock(), o.pulse, o.pulse_ms, o.sense,
                                            o.open_high);
  }

  // The signals are taken only while the loop waits, so none is lost between two waits.
  sigset_t handled, waiting;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, &waiting);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigdelset(&waiting, s);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  const int listener = Listen(o, &error);
  if (listener < 0) {
    Log(kError, "%s", error.c_str());
    return 1;
  }
  if (o.simulate) {
    Log(kInfo, "serving a simulated drawer on %s (closes after %lld ms)", o.socket.c_str(),
        static_cast<long long>(o.close_after_ms));
  } else {
    Log(kInfo, "serving the drawer on %s on %s (pulse %s %d ms, open sensor %s %s)",
        o.serial.c_str(), o.socket.c_str(), LineName(o.pulse), o.pulse_ms, LineName(o.sense),
        o.open_high ? "high" : "low");
  }

  std::vector<Client> clients;
  int next_id = 1;
  std::uint64_t order = 0;
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const Client& c : clients) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.queued.empty() ? 0 : POLLOUT)), 0});
    }
    timespec timeout{};
    const int r = ppoll(fds.data(), fds.size(), NextExpiry(clients, NowMs(), &timeout), &waiting);
    if (g_close_drawer) {
      g_close_drawer = 0;
      if (simulated != nullptr) {
        simulated->Close();
        Log(kInfo, "simulated drawer closed");
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      Log(kError, "poll: %s", std::strerror(errno));
      break;
    }
    // Clients first: their indexes in `fds` are those of `clients` before any is added.
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool keep = fds[i + 1].revents == 0 || Serve(c, *drawer, fds[i + 1].revents, ++order);
      if (keep && c.stream.pending() != 0 && NowMs() - c.request_began_ms >= kIncompleteLimitMs) {
        Log(kWarning, "client %d left a request incomplete for %lld ms; disconnecting it", c.id,
            static_cast<long long>(kIncompleteLimitMs));
        keep = false;
      }
      if (!keep) {
        close(c.fd);
        continue;
      }
      kept.push_back(std::move(c));
    }
    clients = std::move(kept);
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (int taken = 0; taken < kMaxClients; ++taken) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      if (static_cast<int>(clients.size()) >= kMaxClients) {
        auto idlest =
            std::min_element(clients.begin(), clients.end(),
                             [](const Client& a, const Client& b) { return a.heard < b.heard; });
        Log(kInfo, "all %d places taken: closing client %d, idle for %lld ms", kMaxClients,
            idlest->id, static_cast<long long>(NowMs() - idlest->heard_ms));
        close(idlest->fd);
        clients.erase(idlest);
      }
      Client c;
      c.fd = fd;
      c.id = next_id++;
      c.heard = ++order;
      c.heard_ms = NowMs();
      clients.push_back(std::move(c));
      Log(kDebug, "client %d connected", clients.back().id);
    }
  }
  for (const Client& c : clients) close(c.fd);
  close(listener);
  unlink(o.socket.c_str());
  Log(kInfo, "stopped");
  return 0;
}

}  // namespace
}  // namespace kqd

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kq-drawerd")) return 0;
  kqd::Options options;
  std::string error;
  bool help = false;
  if (!kqd::ParseOptions(argc, argv, &options, &error, &help)) {
    std::fprintf(stderr, "kq-drawerd: %s\n%s", error.c_str(), kqd::kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kqd::kUsage, stdout);
    return 0;
  }
  return kqd::Run(options);
}
