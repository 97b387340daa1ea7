// kq-drawerd: serves the cash drawer to the KQ library over a Unix-domain socket.
//
// The socket is made with mode 0660, so that the drawer may be opened by the driver's user and
// by the members of the socket's group (--group NAME). A socket file left by a run that crashed
// is replaced; one that a running driver still answers on is not.
//
// Clients are served from one loop: several may be connected at a time, and their requests are
// answered one after another. A client that sends a partial request, garbage or disconnects
// half-way only loses its own connection. SIGTERM and SIGINT stop the driver and remove its
// socket; SIGUSR1 closes the simulated drawer.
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
#include <unistd.h>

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

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_close_drawer = 0;

void OnSignal(int signal) {
  if (signal == SIGUSR1) {
    g_close_drawer = 1;
  } else {
    g_stop = 1;
  }
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "kq-drawerd: %s\n", line);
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

// Makes the listening socket. A file at the path is replaced only when it is a socket that
// nobody answers on.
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
  struct stat st {};
  if (lstat(o.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = o.socket + " exists and is not a socket; not replacing it";
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int probe_error = errno;
    if (probe >= 0) close(probe);
    if (live) {
      *error = "another kq-drawerd is already serving " + o.socket;
      return -1;
    }
    if (probe_error != ECONNREFUSED) {
      *error = o.socket + ": " + std::strerror(probe_error);
      return -1;
    }
    Log("replacing the stale socket %s", o.socket.c_str());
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

struct Client {
  int fd = -1;
  int id = 0;
  RequestStream stream;
};

// Sends the whole reply; false when the client has gone or stopped reading.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads what the client sent and answers it; false when the connection is to be closed.
bool Serve(Client& c, Drawer& drawer) {
  std::uint8_t buffer[256];
  ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    if (c.stream.pending() != 0) {
      Log("client %d left in the middle of a request", c.id);
    } else {
      Log("client %d disconnected", c.id);
    }
    return false;
  }
  std::string replies;
  const RequestStream::Counts counts =
      c.stream.Feed(drawer, buffer, static_cast<std::size_t>(n), &replies);
  if (counts.opened > 0) Log("client %d: drawer opened", c.id);
  if (counts.refused > 0) {
    Log("client %d: %d request(s) refused (last code 0x%08X)", c.id, counts.refused,
        counts.last_refused_code);
  }
  if (!SendAll(c.fd, replies)) {
    Log("client %d stopped reading; disconnecting it", c.id);
    return false;
  }
  return true;
}

int Run(const Options& o) {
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
      Log("%s", error.c_str());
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
    Log("%s", error.c_str());
    return 1;
  }
  if (o.simulate) {
    Log("serving a simulated drawer on %s (closes after %lld ms)", o.socket.c_str(),
        static_cast<long long>(o.close_after_ms));
  } else {
    Log("serving the drawer on %s on %s (pulse %s %d ms, open sensor %s %s)", o.serial.c_str(),
        o.socket.c_str(), LineName(o.pulse), o.pulse_ms, LineName(o.sense),
        o.open_high ? "high" : "low");
  }

  std::vector<Client> clients;
  int next_id = 1;
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const int r = ppoll(fds.data(), fds.size(), nullptr, &waiting);
    if (g_close_drawer) {
      g_close_drawer = 0;
      if (simulated != nullptr) {
        simulated->Close();
        Log("simulated drawer closed");
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      Log("poll: %s", std::strerror(errno));
      break;
    }
    // Clients first: their indexes in `fds` are those of `clients` before any is added.
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (fds[i + 1].revents != 0 && !Serve(c, *drawer)) {
        close(c.fd);
        continue;
      }
      kept.push_back(std::move(c));
    }
    clients = std::move(kept);
    if ((fds[0].revents & POLLIN) != 0) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0 && static_cast<int>(clients.size()) >= kMaxClients) {
        Log("too many clients; turning one away");
        close(fd);
      } else if (fd >= 0) {
        Client c;
        c.fd = fd;
        c.id = next_id++;
        clients.push_back(std::move(c));
        Log("client %d connected", clients.back().id);
      }
    }
  }
  for (const Client& c : clients) close(c.fd);
  close(listener);
  unlink(o.socket.c_str());
  Log("stopped");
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
