#include "tools/kq-drawerd/loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/kq-drawerd/listener.h"
#include "tools/kq-drawerd/log.h"

namespace kqd {
namespace {

constexpr std::int64_t kIncompleteLimitMs = 1000;
// Replies a client may leave unread before it is dropped; the library reads each at once.
constexpr std::size_t kMaxQueuedBytes = 64 * kReplySize;
constexpr std::size_t kReadSize = 64 * kRequestSize;

// Whether the peer of `fd` is still there: it has not closed its end. A till closes its
// connection when it gives up on a call, before it reports the failure.
bool StillConnected(int fd) {
  pollfd p{fd, 0, 0};
  while (poll(&p, 1, 0) < 0 && errno == EINTR) {
  }
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// The drawer as one client's requests see it: an opening is carried out only while the client
// is still connected, and looked at once more just before the drawer is fired.
class ClientsDrawer final : public Drawer {
 public:
  ClientsDrawer(Drawer& drawer, int fd, Seam& seam) : drawer_(drawer), fd_(fd), seam_(seam) {}
  bool Open() override {
    if (gone_ || !StillConnected(fd_)) {
      gone_ = true;
      return false;
    }
    seam_.At(Point::kChecked);
    const bool done = drawer_.Open();
    seam_.At(Point::kFired);
    return done;
  }
  bool ReadState(bool* open) override { return drawer_.ReadState(open); }
  bool gone() const { return gone_; }

 private:
  Drawer& drawer_;
  int fd_;
  Seam& seam_;
  bool gone_ = false;
};

}  // namespace

const char* PointName(Point point) {
  switch (point) {
    case Point::kPolled:
      return "polled";
    case Point::kRead:
      return "read";
    case Point::kChecked:
      return "checked";
    case Point::kFired:
      return "fired";
    case Point::kQueued:
      return "queued";
    case Point::kSent:
      return "sent";
  }
  return "?";
}

Loop::~Loop() {
  for (const Client& c : clients_) close(c.fd);
}

// Sends what the client will take of its queued replies; false when it has gone.
bool Loop::Flush(Client& c) {
  while (!c.queued.empty()) {
    ssize_t n = send(c.fd, c.queued.data(), c.queued.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.queued.erase(0, static_cast<std::size_t>(n));
      if (c.queued.empty()) seam_.At(Point::kSent);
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
bool Loop::Serve(Client& c, short events) {
  if ((events & POLLOUT) != 0 && !Flush(c)) return false;
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  seam_.At(Point::kPolled);
  std::uint8_t buffer[kReadSize];
  ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    if (c.stream.pending() != 0) {
      Log(kWarning, "client %d left in the middle of a request", c.id);
    } else {
      Log(kDebug, "client %d disconnected", c.id);
    }
    return false;
  }
  seam_.At(Point::kRead);
  const std::int64_t now = clock_.NowMs();
  const bool was_pending = c.stream.pending() != 0;
  const std::size_t had = c.queued.size();
  ClientsDrawer drawer(drawer_, c.fd, seam_);
  const RequestStream::Counts counts =
      c.stream.Feed(drawer, buffer, static_cast<std::size_t>(n), &c.queued);
  if (drawer.gone()) {
    Log(kWarning, "client %d left before its request was answered; not carrying it out", c.id);
    return false;
  }
  c.heard = ++order_;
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
  if (c.queued.size() != had) seam_.At(Point::kQueued);
  return Flush(c);
}

// The wait that ends at the first incomplete request to expire; null for none.
const timespec* Loop::NextExpiry(timespec* ts) {
  const std::int64_t now = clock_.NowMs();
  std::int64_t wait = -1;
  for (const Client& c : clients_) {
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

void Loop::Accept() {
  for (int taken = 0; taken < kMaxClients; ++taken) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    if (static_cast<int>(clients_.size()) >= kMaxClients) {
      auto idlest =
          std::min_element(clients_.begin(), clients_.end(),
                           [](const Client& a, const Client& b) { return a.heard < b.heard; });
      Log(kInfo, "all %d places taken: closing client %d, idle for %lld ms", kMaxClients,
          idlest->id, static_cast<long long>(clock_.NowMs() - idlest->heard_ms));
      close(idlest->fd);
      clients_.erase(idlest);
    }
    Client c;
    c.fd = fd;
    c.id = next_id_++;
    c.heard = ++order_;
    c.heard_ms = clock_.NowMs();
    clients_.push_back(std::move(c));
    Log(kDebug, "client %d connected", clients_.back().id);
  }
}

bool Loop::Step(const sigset_t* mask) {
  std::vector<pollfd> fds;
  fds.push_back({listener_, POLLIN, 0});
  for (const Client& c : clients_) {
    fds.push_back({c.fd, static_cast<short>(POLLIN | (c.queued.empty() ? 0 : POLLOUT)), 0});
  }
  timespec timeout{};
  const int r = ppoll(fds.data(), fds.size(), NextExpiry(&timeout), mask);
  if (r < 0) {
    if (errno == EINTR) return true;
    Log(kError, "poll: %s", std::strerror(errno));
    return false;
  }
  // Clients first: their indexes in `fds` are those of `clients_` before any is added.
  std::vector<Client> kept;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    bool keep = fds[i + 1].revents == 0 || Serve(c, fds[i + 1].revents);
    if (keep && c.stream.pending() != 0 &&
        clock_.NowMs() - c.request_began_ms >= kIncompleteLimitMs) {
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
  clients_ = std::move(kept);
  if ((fds[0].revents & POLLIN) != 0) Accept();
  return true;
}

}  // namespace kqd
